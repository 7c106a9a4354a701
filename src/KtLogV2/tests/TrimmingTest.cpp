// The root's message-trimming switch: on and off, no-trim tags, the fatal switch without
// parameters, and switching while other threads write (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "KtLogV2/KtLogRootV2.h"
#include "KtLogV2/KtLogTagV2.h"
#include "LogTestRoot.h"
#include "TestSupport/FatalAssertion.h"

namespace KtLogV2 {
namespace {

using TestSupport::CapturingRoot;

// Keeps the head and appends "|<tail>" as a visible mark of which parameters were used.
void CutToHead(const std::wstring& in, std::wstring& out, const TrimmLogMsgParam& p)
{
    if (in.size() <= p.head) {
        if (&in != &out) out = in;
        return;
    }
    out = in.substr(0, p.head) + L"|" + std::to_wstring(p.tail);
}

const Tag g_plain(7, std::string("Plain"));
const Tag g_whole(7, std::string("Whole"), true);

} // namespace

TEST(KtLogRootTrimming, SwitchAndNoTrimTags)
{
    CapturingRoot t;
    Log log(t.R(), "App");
    t.Clear();
    log.Put("0123456789", g_plain);                 // off at the start
    t.root.SetTrimming(true, TrimmLogMsgParam{4, 7}, &CutToHead);
    log.Put("0123456789", g_plain);
    log.Put("0123456789", g_whole);                 // the tag asks for the whole text
    log.Put("012", g_plain);                        // short enough
    t.root.SetTrimming(false, std::nullopt, nullptr);
    log.Put("0123456789", g_plain);
    EXPECT_EQ((std::vector<std::string>{"Plain|R.App|0123456789", "Plain|R.App|0123|7", "Whole|R.App|0123456789",
                                        "Plain|R.App|012", "Plain|R.App|0123456789"}),
              t.Lines());
}

TEST(KtLogRootTrimmingDeath, OnWithoutParametersIsFatal)
{
    CapturingRoot t;
    EXPECT_EXIT(t.root.SetTrimming(true, std::nullopt, &CutToHead), testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion("this->is_initialized()", "KtLogRootV2.cpp", "SetTrimming"));
    EXPECT_EXIT(t.root.SetTrimming(true, TrimmLogMsgParam{1, 1}, nullptr), testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion("fn", "KtLogRootV2.cpp", "SetTrimming"));
}

TEST(KtLogRootTrimming, SwitchingWhileOtherThreadsWrite)
{
    CapturingRoot t;
    Log log(t.R(), "App");
    const std::wstring text(64, L'x');
    const std::wstring cut = std::wstring(8, L'x') + L"|";
    std::atomic<int> started{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int i = 0; i < 3; ++i)
        writers.emplace_back([&] {
            ++started;
            while (!stop) log.Put(g_plain, text, true);
        });
    while (started < 3) std::this_thread::yield();
    for (std::uint32_t i = 0; i < 300; ++i)
        t.root.SetTrimming(i % 2 == 0, i % 2 == 0 ? std::optional(TrimmLogMsgParam{8, i}) : std::nullopt, &CutToHead);
    stop = true;
    for (auto& w : writers) w.join();

    // Every record is whole or cut with one switch's parameters, never a mix.
    ASSERT_FALSE(t.Records().empty());
    for (const LogRecord& r : t.Records()) {
        if (r.tag != "Plain" || r.message == text) continue;
        ASSERT_EQ(0u, r.message.rfind(cut, 0)) << Utils::UnicodeToUtf8(r.message);
        const std::uint32_t tail = std::stoul(r.message.substr(cut.size()));
        EXPECT_EQ(0u, tail % 2);
        EXPECT_LT(tail, 300u);
    }
}

} // namespace KtLogV2
