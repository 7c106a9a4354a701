// Golden lines of the CSV and quick formats, and the memory store.
#include <gtest/gtest.h>

#include "KtLogV2/KtLogFormatterV2.h"
#include "LogTestFiles.h"

namespace KtLogV2 {
namespace {

using TestSupport::FixedRecord;

// Shared by the CSV and the quick test, so both formats are checked on the same text.
const std::wstring c_copyMsg = L"--- going to copy 3 records from default log config ---";

// An empty thread name leaves the bare id, "4312", and a set one gives "log-udp-sock [4312]".
// Microseconds are cut to milliseconds, so .042817 becomes .042. A continuation line starts with
// four bars, which fill the first four columns and keep its text under "data".
TEST(KtLogFormatter, CsvGoldenLines)
{
    struct Case
    {
        std::string when;
        std::wstring message;
        std::string threadName;
        std::wstring expected;
    } cases[] = {
        {"2021-07-14 09:05:03.042817", c_copyMsg, "",
         L"09:05:03.042 07/14|4312| [R] | [LogInfo] |" + c_copyMsg},
        {"2021-07-14 09:05:03.042817", c_copyMsg, "log-udp-sock",
         L"09:05:03.042 07/14|log-udp-sock [4312]| [R] | [LogInfo] |" + c_copyMsg},
        {"2022-01-01 00:00:00.000000", L"x", "", L"00:00:00.000 01/01|4312| [R] | [LogInfo] |x"},
        // The fraction is cut, never rounded up.
        {"2022-12-31 23:59:59.999999", L"x", "", L"23:59:59.999 12/31|4312| [R] | [LogInfo] |x"},
        // Every run of line breaks becomes one continuation line in the data column.
        {"2022-01-01 00:00:00.000000", L"first\r\nsecond", "",
         L"00:00:00.000 01/01|4312| [R] | [LogInfo] |first\n||||second"},
        {"2022-01-01 00:00:00.000000", L"a\r\n\r\nb\rc\n", "",
         L"00:00:00.000 01/01|4312| [R] | [LogInfo] |a\n||||b\n||||c\n||||"},
        {"2022-01-01 00:00:00.000000", L"\n", "", L"00:00:00.000 01/01|4312| [R] | [LogInfo] |\n||||"},
        {"2022-01-01 00:00:00.000000", L"Grüße ✓", "", L"00:00:00.000 01/01|4312| [R] | [LogInfo] |Grüße ✓"},
    };
    // One formatter serves all cases, so a result that depended on an earlier record would show up
    // as a mismatch.
    auto csv = CreateCsvFormatter();
    for (const auto& c : cases)
        EXPECT_EQ(csv->Format(FixedRecord(c.when, "R", "LogInfo", c.message, 4312, c.threadName)), c.expected);
    EXPECT_EQ(csv->Header(), L"time|thread|path|tag|data");
    EXPECT_EQ(csv->State(), L"");
}

TEST(KtLogFormatter, QuickGoldenLines)
{
    // The quick format leaves out the thread and pads path and tag with spaces to a minimum width:
    // "LogInfo" gets one space to fill eight columns, while "Important" with nine letters simply
    // runs over.
    auto quick = CreateQuickFormatter();
    EXPECT_EQ(quick->Format(FixedRecord("2021-07-14 09:05:03.042817", "R", "LogInfo", c_copyMsg)),
              L"09:05:03.042 07/14 [R                 ] [LogInfo ] " + c_copyMsg);
    // Long paths and tags are written whole; line breaks stay.
    EXPECT_EQ(quick->Format(FixedRecord("2022-01-01 00:00:00.000000", "R.App.SipUA.Streams", "Important",
                                        L"a\r\nb")),
              L"00:00:00.000 01/01 [R.App.SipUA.Streams] [Important] a\r\nb");
    EXPECT_EQ(quick->Header(), L"");
    EXPECT_EQ(NullFormatter().Format(FixedRecord("2022-01-01 00:00:00", "R", "Info", L"x")), L"");
}

TEST(KtLogFormatter, CollectorKeepsCopiesUpToItsLimit)
{
    // Of the five records, 0 and 1 fill the store and 2, 3 and 4 are counted as dropped, so the
    // oldest survive. Format returns an empty line in either case.
    FormatterCollector store(2);
    EXPECT_EQ(store.State(), L"stored 0 record(s)");
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(store.Format(FixedRecord("2022-01-01 00:00:00", "R", "Info", std::to_wstring(i))), L"");
    EXPECT_EQ(store.State(), L"stored 2 record(s); dropped 3");
    // Taking the records empties the store but leaves the drop count, so the loss can still be
    // reported afterwards.
    auto records = store.TakeRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, L"0");
    EXPECT_EQ(records[1].message, L"1");
    EXPECT_EQ(store.Size(), 0u);
    EXPECT_EQ(store.Dropped(), 3u);
}

} // namespace
} // namespace KtLogV2
