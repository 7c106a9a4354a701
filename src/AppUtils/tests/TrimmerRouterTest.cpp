/*
 * Checks TrimmLogMsg, which shortens a long text to a head, a marker and a tail, and
 * ResourcesRouter, which looks a name up along an ordered list of resource and file-system
 * folders. Digits supplies text in which a character reveals its position, so a misplaced cut
 * shows in the comparison. Ordinary router tests use their own objects; the process-wide instance
 * is touched in death tests, whose child processes keep its state away from the others.
 */
#include <gtest/gtest.h>

#include "AppUtils/Core/LogMsgTrimmer.h"
#include "AppUtils/Core/ResourcesRouter.h"
#include "TestDirs.h"
#include "TestSupport/Fatal.h"

using namespace AppUtils;

namespace {

std::wstring Digits(std::size_t n)
{
    std::wstring s;
    for (std::size_t i = 0; i < n; ++i) s += wchar_t(L'0' + i % 10);
    return s;
}

} // namespace

TEST(LogMsgTrimmer, Vectors)
{
    struct Case
    {
        std::uint32_t head, tail;
        std::size_t len;
        bool cut;
        // For a cut text this is len - head - tail, as in 60 - 10 - 5 = 45. A cut must save space:
        // 32 - 15 = 17 is less than the marker's 20 units, so that text stays, while removing 21
        // of 31 saves one unit.
        std::size_t removed;
    } cases[] = {
        {8800, 200, 9000, false, 0},
        {8800, 200, 10000, true, 1000},
        {10, 0, 30, false, 0},   // the marker for 20 is 20 units long: no gain, the text stays
        {10, 0, 31, true, 21},
        {10, 5, 32, false, 0},
        {10, 5, 60, true, 45},
        {0, 0, 0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.head << "/" << c.tail << " of " << c.len);
        const std::wstring in = Digits(c.len);
        std::wstring out;
        TrimmLogMsg(in, out, {c.head, c.tail});
        if (!c.cut) {
            EXPECT_EQ(out, in);
            continue;
        }
        const std::wstring marker = L"\n<-Cut " + std::to_wstring(c.removed) + L" symbols->\n";
        EXPECT_EQ(out, in.substr(0, c.head) + marker + (c.tail ? in.substr(c.len - c.tail) : L""));
    }
}

TEST(LogMsgTrimmer, InPlaceAndSurrogatePairs)
{
    std::wstring text = Digits(100);
    // Input and output are the same object, so the result must not depend on text already
    // overwritten.
    TrimmLogMsg(text, text, {10, 10});
    EXPECT_EQ(text, Digits(10) + L"\n<-Cut 80 symbols->\n" + Digits(100).substr(90));

    // U+1F600 is two UTF-16 units; a head of 10 ends between them and keeps the pair.
    const std::wstring in = Digits(9) + L"\U0001F600" + Digits(80);
    // The text has 9 + 2 + 80 = 91 units. The head grows from 10 to 11 to keep the pair, which
    // leaves 80 to cut.
    std::wstring out;
    TrimmLogMsg(in, out, {10, 0});
    EXPECT_EQ(out, Digits(9) + L"\U0001F600" + L"\n<-Cut 80 symbols->\n");
    // A tail that starts on the second half starts after the pair.
    const std::wstring in2 = Digits(80) + L"\U0001F600" + Digits(4);
    // Of 80 + 2 + 4 = 86 units the tail keeps 4 instead of 5, so 86 - 10 - 4 = 72 are cut.
    TrimmLogMsg(in2, out, {10, 5});
    EXPECT_EQ(out, Digits(10) + L"\n<-Cut 72 symbols->\n" + Digits(4));
}

TEST(ResourcesRouter, SearchOrderFiltersAndNormalising)
{
    TestDirs dirs;
    const auto app = dirs.Root() / "app";
    dirs.Write("app/brand.ini", "x");
    ResourcesRouter router(QStringList{":/brand", ":/", QString::fromStdString((app / ".").string() + "/")});
    const QString found = router.GetPath(L"brand.ini", 3);
    // The folder's "." level is kept in the result and its trailing slash is not doubled.
    EXPECT_EQ(found, QString::fromStdString((app / "." / "brand.ini").string()));
    EXPECT_TRUE(router.GetPath(L"missing.ini", 3).isEmpty());
    // Filter 1 admits resource paths, 2 file-system paths and 3 both, so the file on disk is not
    // found here.
    EXPECT_TRUE(router.GetPath(L"brand.ini", 1).isEmpty());
    const auto& pending = router.PendingMessages();
    // The list of paths comes first, then one message per lookup in call order. The assertion
    // guards the indexing below.
    ASSERT_GE(pending.size(), 4u);
    EXPECT_EQ(pending[0].text.rfind(L"ResourcesRouter paths: \n   :/brand\n   :/\n", 0), 0u);
    EXPECT_EQ(pending[1].level, 16);
    EXPECT_EQ(pending[2].text, L"GetPath \"missing.ini\" NOT FOUND, search filter 3");
    EXPECT_EQ(pending[2].level, 5);

    ResourcesRouter resourcesOnly(QStringList{":/brand", ":/"});
    EXPECT_TRUE(resourcesOnly.GetPath(L"brand.ini", 2).isEmpty());
    // Absolute names come back without an existence test, subject to the filter.
    EXPECT_EQ(resourcesOnly.GetPath(L"/no/such/file", 2), "/no/such/file");
    EXPECT_TRUE(resourcesOnly.GetPath(L"/no/such/file", 1).isEmpty());
    EXPECT_EQ(resourcesOnly.GetPath(L"qrc:///img/a.png", 1), ":/img/a.png");
    EXPECT_EQ(resourcesOnly.PendingMessages().back().text, L"GetPath \"qrc:///img/a.png\" NOT FOUND, search filter 1");

    // A file address loses its scheme and has %20 decoded, a qrc address becomes a ":/" path, and
    // a relative name is left as it is.
    EXPECT_EQ(ResourcesRouter::Normalize("file:///tmp/x%20y"), "/tmp/x y");
    EXPECT_EQ(ResourcesRouter::Normalize("qrc:///a"), ":/a");
    EXPECT_EQ(ResourcesRouter::Normalize("rel/a"), "rel/a");
}

TEST(ResourcesRouterDeath, OneProcessWideList)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Asking for the instance before Initialize has run ends the process.
    EXPECT_EXIT(ResourcesRouter::Instance(), testing::ExitedWithCode(3),
            ::TestSupport::FatalText("g_resourceRouterPtr"));
    // Repeating the same list is accepted; the third call, with a shorter list, ends the process.
    EXPECT_EXIT(
        {
            ResourcesRouter::Initialize({L":/brand", L"/a"});
            ResourcesRouter::Initialize({L":/brand", L"/a"});
            ResourcesRouter::Initialize({L":/brand"});
        },
        testing::ExitedWithCode(3),
            ::TestSupport::FatalText("0 && \"Second initialization of ResourcesRouter with different path set\""));
}
