// The log root trimming with the configuration's trimmer: ordinary tags are cut as the
// trimmer says, no-trim tags pass whole.
#include <gtest/gtest.h>

#include "AppUtils/Core/LogMsgTrimmer.h"
#include "KtLogV2/KtLogTagV2.h"
#include "KtLogV2/tests/LogTestRoot.h"
#include "TestSupport/FatalAssertion.h"

TEST(LogTrimming, RootTrimsOrdinaryTagsWithTrimmLogMsg)
{
    KtLogV2::TestSupport::CapturingRoot t;
    KtLogV2::Log log(t.R(), "App");
    const KtLogV2::Tag plain(7, std::string("Plain"));
    // The third argument makes this a no-trim tag; the level equals that of the plain one, so the
    // flag is the sole difference in behaviour.
    const KtLogV2::Tag whole(7, std::string("Whole"), true);
    std::wstring text;
    for (int i = 0; i < 10000; ++i) text += wchar_t(L'a' + i % 26);

    AppUtils::SetLogTrimming(t.root, true, AppUtils::TrimmLogMsgParam{8800, 200});
    // Drops what was recorded so far, so that index 0 below is the first message put here.
    t.Clear();
    log.Put(plain, text, true);
    log.Put(whole, text, true);
    log.Put(plain, text.substr(0, 9000), true);   // head + tail covers it
    // Switching off needs no parameters, whereas switching on without them is fatal.
    AppUtils::SetLogTrimming(t.root, false, std::nullopt);
    log.Put(plain, text, true);

    const auto& r = t.Records();
    ASSERT_EQ(4u, r.size());
    EXPECT_EQ(text.substr(0, 8800) + L"\n<-Cut 1000 symbols->\n" + text.substr(9800), r[0].message);
    // Head 8800 and tail 200 leave 1000 of the 10000 characters to cut, and the marker with its
    // two line breaks is 22 long.
    EXPECT_EQ(8800u + 22u + 200u, r[0].message.size());
    EXPECT_EQ(text, r[1].message);
    EXPECT_EQ(text.substr(0, 9000), r[2].message);
    EXPECT_EQ(text, r[3].message);
}

TEST(LogTrimmingDeath, OnWithoutParametersIsFatal)
{
    KtLogV2::TestSupport::CapturingRoot t;
    EXPECT_EXIT(AppUtils::SetLogTrimming(t.root, true, std::nullopt), testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion("this->is_initialized()", "KtLogRootV2.cpp", "SetTrimming"));
}
