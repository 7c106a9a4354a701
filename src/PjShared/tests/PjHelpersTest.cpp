/*
 * Checks the helpers' status texts, log records and fatal paths. CoreText supplies the media
 * core's own wording, so its messages are not hard-coded here, and a capturing log root shows the
 * level and text of what PjsExecApi wrote. The death tests run their fatal statements in a child
 * process, so the test run itself goes on.
 */
#include <gtest/gtest.h>

#include "KtLogV2/tests/LogTestRoot.h"
#include "PjShared/EndptPool.h"
#include "PjShared/PjHelpers.h"
#include "Utils/Core/StringUtils.h"

using PjShared::Helpers::PjsExecApi;
using PjShared::Helpers::ResolveErrorDesc;

namespace {

std::wstring CoreText(pj_status_t status)
{
    char buf[256];
    pj_str_t s = pj_strerror(status, buf, sizeof(buf));
    return Utils::Utf8ToUnicode(std::string(s.ptr, s.slen));
}

} // namespace

TEST(PjHelpersTest, ResolveErrorDescNamesDriverCodesAndDefersTheRest)
{
    struct Case { pj_status_t status; std::wstring text; };
    const Case cases[] = {
        {170001, L"derrInternalDriverError"},
        {170002, L"derrUnknown"},
        {170003, L"derrUnsuportedBitPerSample"},
        {170004, L"derrUnsuportedClockRate"},
        {PJ_EINVAL, CoreText(PJ_EINVAL)},
        {PJ_SUCCESS, CoreText(PJ_SUCCESS)},
    };
    for (const Case& c : cases) EXPECT_EQ(ResolveErrorDesc(c.status), c.text) << c.status;
    EXPECT_FALSE(CoreText(PJ_EINVAL).empty());
    // Guards the table above: if the core gave one text for both statuses, its last two cases
    // would prove little.
    EXPECT_NE(CoreText(PJ_EINVAL), CoreText(PJ_SUCCESS));
}

TEST(PjHelpersTest, ExecApiLogsSuccessUnderUserTagAndFailureAsWarning)
{
    KtLogV2::TestSupport::CapturingRoot root;
    KtLogV2::Log log(root.R(), "PjMedia");
    log.SetLevel(0xFFFFFFFFu, false);
    // Clearing after the level is set leaves just the records of the two calls below, which the
    // count of 2 and the indexes 0 and 1 rely on.
    root.Clear();

    EXPECT_TRUE(PjsExecApi(log, [] { return 0; }, L"good_call", false));
    PjShared::Helpers::ApiErrorDetails details;
    EXPECT_FALSE(PjsExecApi(log, [] { return PJ_EINVAL; }, L"bad_call", false, &details));

    const std::string expected = "PJ call 'bad_call' failed: " + Utils::UnicodeToUtf8(CoreText(PJ_EINVAL));
    ASSERT_EQ(root.Lines().size(), 2u);
    EXPECT_EQ(root.Records()[0].level, 16);
    EXPECT_NE(root.Lines()[0].find("|PJ call 'good_call' OK"), std::string::npos);
    EXPECT_EQ(root.Records()[1].level, 5);
    // The bar before the expected text ties the match to the start of the message, whatever the
    // line carries ahead of it.
    EXPECT_NE(root.Lines()[1].find("|" + expected), std::string::npos) << root.Lines()[1];
    EXPECT_EQ(details.m_status, PJ_EINVAL);
    EXPECT_EQ(Utils::UnicodeToUtf8(details.m_message), expected);
}

TEST(PjHelpersDeathTest, ExecApiWithAssertOnFailEndsTheProcess)
{
    KtLogV2::TestSupport::CapturingRoot root;
    KtLogV2::Log log(root.R(), "PjMedia");
    EXPECT_DEATH(PjsExecApi(log, [] { return PJ_EINVAL; }, L"bad_call", true), "PJ call 'bad_call' failed");
    // assertOnFail is false here, yet the process must end: the check for an empty function does
    // not depend on it.
    EXPECT_DEATH(PjsExecApi(log, boost::function<int()>(), L"empty", false), "fn");
}

TEST(PjHelpersDeathTest, PjstrPoolRefusesEmptyText)
{
    PjShared::PjstrPool pool;
    pj_str_t s = pool.Make("opus");
    EXPECT_EQ(std::string(s.ptr, s.slen), "opus");
    // The pattern is a regular expression, so the parentheses are escaped to match the assertion
    // text literally.
    EXPECT_DEATH(pool.Make(""), "!s.empty\\(\\)");
}
