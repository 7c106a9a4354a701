#include <ctime>
#include <memory>

#include <gtest/gtest.h>

#include "AppUtils/Core/CleanFiles.h"
#include "KtLogV2/KtLogDirectionsV2.h"
#include "KtLogV2/KtLogFormatterV2.h"
#include "KtLogV2/KtLogNodeV2.h"
#include "KtLogV2/KtLogOutputV2.h"
#include "KtLogV2/KtLogRecordV2.h"
#include "KtLogV2/KtLogRootV2.h"
#include "TestDirs.h"
#include "Utils/Core/StringUtils.h"

namespace fs = boost::filesystem;

namespace {

// Runs an action when the clean-up announces a removal: the moment between its check
// and its deletion, where another process could swap a folder for a link.
class OnRemoval : public KtLogV2::IFormatter
{
public:
    explicit OnRemoval(std::function<void()> fn) : m_fn(std::move(fn)) {}
    std::wstring Format(const KtLogV2::LogRecord& r) override
    {
        if (m_fn && r.message.rfind(L"Removing by cnt: ", 0) == 0) {
            auto fn = std::move(m_fn);
            m_fn = nullptr;
            fn();
        }
        return {};
    }

private:
    std::function<void()> m_fn;
};

// A folder of the tree swapped for a link to a folder outside after the scan: the
// deletion still happens in the folder that was scanned, never through the link.
TEST(CleanFilesSwap, AFolderSwappedForALinkIsNotFollowed)
{
    TestDirs dirs;
    const fs::path tree = dirs.Root() / "tree", sub = tree / "sub", outside = dirs.Root() / "outside";
    const std::time_t now = std::time(nullptr);
    dirs.Write("tree/new.log", "n");
    fs::last_write_time(tree / "new.log", now - 60);
    dirs.Write("tree/sub/old.log", "o");
    fs::last_write_time(sub / "old.log", now - 120);
    dirs.Write("outside/old.log", "precious");

    KtLogV2::Log& root = KtLogV2::RootLog();
    std::uint32_t before = 0;
    for (int level = 1; level <= 32; ++level) before |= root.Active(std::int16_t(level)) ? 1u << (level - 1) : 0u;
    root.SetLevel(0xFFFFFFFFu, true);
    auto hook = std::make_shared<OnRemoval>([&] {
        fs::rename(sub, tree / "scanned");
        fs::create_directory_symlink(outside, sub);
    });
    KtLogV2::GetLogRoot().ChangeDirections(
        [&](KtLogV2::LogDirections& d) { d.Add({"swap-hook", hook, std::make_shared<KtLogV2::DevNull>()}); });

    AppUtils::CleanFilesRule rule;
    rule.path = tree.wstring();
    rule.maxCount = 1;
    rule.mask = AppUtils::CleanFilesPattern("\\.log$");
    const int deleted = AppUtils::CleanFiles(rule);

    KtLogV2::GetLogRoot().ChangeDirections([](KtLogV2::LogDirections& d) { d.m_items.erase(d.Find("swap-hook")); });
    root.SetLevel(before, true);

    EXPECT_TRUE(fs::is_symlink(sub));  // the swap did happen
    EXPECT_TRUE(fs::exists(outside / "old.log"));
    EXPECT_FALSE(fs::exists(tree / "scanned" / "old.log"));
    EXPECT_TRUE(fs::exists(tree / "new.log"));
    EXPECT_EQ(1, deleted);
}

} // namespace
