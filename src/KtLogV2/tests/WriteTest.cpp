/*
 * The tests write through a Log node called App below a capturing root, then compare what was
 * captured, either as "tag|path|message" lines or record by record. They follow a message from the
 * level check through formatting and text conversion to the finished record, for direct writes and
 * for streams. A level change can write a record of its own, which is why tests clear the capture
 * after SetLevel before they write what they want to compare.
 */
#include <gtest/gtest.h>

#include <thread>

#include <boost/format.hpp>

#include "KtLogV2/tests/LogTestRoot.h"
#include "Platform/Base/ThreadId.h"
#include "TestSupport/Fatal.h"

namespace KtLogV2 {
namespace {

using TestSupport::CapturingRoot;

struct WriteTest : ::testing::Test
{
    // Has to stay above the log member, whose initialiser takes the root from it.
    CapturingRoot t;
    Log log{t.R(), "App"};
    // Runs after the log node is constructed, so the expected lines start with the test's own
    // first write.
    void SetUp() override { t.Clear(); }
};

TEST_F(WriteTest, FormattedAndVerbatimMessages)
{
    std::string s = "str";
    std::wstring ws = L"wide";
    // With no arguments the text isn't treated as a format string, so both "{}" and the doubled
    // braces come out unchanged.
    log.Add(StdTags::Info, "plain {} and {{}}");
    log.Add(StdTags::Info, "n={} u={} b={} s={}", -5, 7u, true, s);
    // The first field is padded on the right to six characters, giving "str" and three spaces; 255
    // in hexadecimal is ff.
    log.Add(StdTags::Info, "{:<6}|{:x}", s, 255);
    log.Add(StdTags::Info, "{1} {0}", "a", "b");
    log.Add(StdTags::Info, L"w {}");
    log.Add(StdTags::Info, L"{} {} {} {}", 1, ws, L"lit", s);
    log.Add(StdTags::Info, L"p={}", static_cast<const void*>(reinterpret_cast<void*>(0x1f)));
    log.Put("raw {}", StdTags::Warning);
    std::vector<std::string> expected = {
        "Info|R.App|plain {} and {{}}",
        "Info|R.App|n=-5 u=7 b=true s=str",
        "Info|R.App|str   |ff",
        "Info|R.App|b a",
        "Info|R.App|w {}",
        "Info|R.App|1 wide lit str",
        "Info|R.App|p=0x1f",
        "Warning|R.App|raw {}",
    };
    EXPECT_EQ(t.Lines(), expected);
}

TEST_F(WriteTest, FormatFailureWritesLogErrorInstead)
{
    // A failed format doesn't throw to the caller. The record is replaced by a LogError one that
    // quotes the format string and the number of arguments, 1 here although the string asks for
    // two.
    log.Add(StdTags::Info, "two {} {}", 1);
    log.Add(StdTags::Info, "bad {", 1, 2);
    log.Add(StdTags::Info, L"two {} {}", std::string("x"));
    log.Add(StdTags::Info, "{:d}", std::string("x"));
    std::vector<std::string> expected = {
        "LogError|R.App|Unable to format string 'two {} {}' for 1 args",
        "LogError|R.App|Unable to format string 'bad {' for 2 args",
        "LogError|R.App|Unable to format string 'two {} {}' for 1 args",
        "LogError|R.App|Unable to format string '{:d}' for 1 args",
    };
    EXPECT_EQ(t.Lines(), expected);

    // Without LogError on the node the failure is silent; the caller goes on.
    t.Clear();
    // Clears the bit 0x4 from the mask, which switches off the replacement record.
    log.SetLevel(LevelMaskFromLevel(7) & ~0x4u, false);
    t.Clear();
    log.Add(StdTags::Info, "two {} {}", 1);
    EXPECT_TRUE(t.Records().empty());
}

TEST_F(WriteTest, InactiveLevelFormatsNothing)
{
    log.SetLevel(0x3, false);
    t.Clear();
    // The level check has to come before formatting: otherwise this text would produce a LogError
    // record and the capture would not be empty.
    log.Add(StdTags::Info, "bad {", 1);    // would fail to format
    log.Add(StdTags::Warning, L"{}", 2);
    log.Put("x", StdTags::Info);
    // The callback is skipped as well, so callers can put costly text building inside it.
    log.PutWith(StdTags::Info, [](Stream&) { ADD_FAILURE() << "called while inactive"; });
    EXPECT_TRUE(t.Records().empty());
    log.Add(StdTags::Error, "e {}", 1);
    EXPECT_EQ(t.Lines(), std::vector<std::string>{"Error|R.App|e 1"});
}

TEST_F(WriteTest, NarrowTextIsUtf8)
{
    const std::string valid = "caf\xc3\xa9 \xe2\x82\xac";      // café €
    // The literal is split because "b" is a hexadecimal digit: written in one piece, the escape
    // would run on and take it in.
    const std::string invalid = "a\xff" "b\xc3";              // stray byte, cut sequence
    log.Add(StdTags::Info, "{}", valid);
    log.Add(StdTags::Info, valid.c_str());
    log.Add(StdTags::Info, L"[{}]", valid);
    log.Add(StdTags::Info, L"[{}]", invalid);
    log.Add(StdTags::Info, L"[{}|{}]", invalid.c_str(), std::string("ascii ~"));
    ASSERT_EQ(t.Records().size(), 5u);
    EXPECT_EQ(t.Records()[0].message, L"caf\u00e9 \u20ac");
    EXPECT_EQ(t.Records()[1].message, L"caf\u00e9 \u20ac");
    EXPECT_EQ(t.Records()[2].message, L"[caf\u00e9 \u20ac]");
    // Each broken piece becomes one U+FFFD and the valid text around it is kept: the stray byte
    // before "b" and the unfinished sequence after it.
    EXPECT_EQ(t.Records()[3].message, L"[a\ufffdb\ufffd]");
    EXPECT_EQ(t.Records()[4].message, L"[a\ufffdb\ufffd|ascii ~]");
}

TEST_F(WriteTest, RecordFields)
{
    UserTag user;
    // The two clock readings enclose the write, so the record's time can be checked without
    // knowing its exact value.
    const auto before = boost::posix_time::microsec_clock::local_time();
    log.Add(user, "u");
    const auto after = boost::posix_time::microsec_clock::local_time();
    std::uint32_t otherId = 0;
    // The join makes the new thread's record the second one, and makes otherId readable here
    // without further locking.
    std::thread([&] {
        otherId = std::uint32_t(Platform::CurrentThreadId());
        log.Add(StdTags::Info, "from thread");
    }).join();
    ASSERT_EQ(t.Records().size(), 2u);
    const LogRecord r = t.Records()[0];
    EXPECT_EQ(r.level, 16);
    EXPECT_EQ(r.tag, "User");
    EXPECT_EQ(r.path, "R.App");
    EXPECT_EQ(r.threadId, std::uint32_t(Platform::CurrentThreadId()));
    // Local time with microseconds, taken while the record was written.
    EXPECT_LE(before, r.time);
    EXPECT_LE(r.time, after);
    EXPECT_EQ(t.Records()[1].threadId, otherId);
    EXPECT_NE(otherId, r.threadId);
    EXPECT_EQ(t.Records()[1].threadName, "");
}

TEST_F(WriteTest, Streams)
{
    {
        // Copies of a stream share one text, and the record is written when the last copy is gone.
        // Here b adds "1-2" and ends, then a adds 1.5, so a single record ends in "1-21.5".
        Stream a = log.MakeStream(StdTags::Info);
        a << "n=" << 42 << L" w" << std::string(" s") << std::wstring(L" W") << ' ';
        {
            Stream b = a;
            b << boost::format("%1%-%2%") % 1 % 2;
        }
        EXPECT_TRUE(t.Records().empty());   // a copy is still alive
        a << 1.5;
    }
    EXPECT_EQ(t.Lines(), std::vector<std::string>{"Info|R.App|n=42 w s W 1-21.5"});

    t.Clear();
    log.PutWith(StdTags::Warning, [](Stream& s) { s << "with " << 1; });
    EXPECT_EQ(t.Lines(), std::vector<std::string>{"Warning|R.App|with 1"});
    // The null pointer becomes an empty std::function, and calling it throws
    // std::bad_function_call. Warning is active here, so the call is really attempted.
    EXPECT_THROW(log.PutWith(StdTags::Warning, nullptr), std::bad_function_call);
}

TEST_F(WriteTest, StreamActivityIsFixedAtCreation)
{
    log.SetLevel(0x3, false);
    t.Clear();
    {
        // Created while Info is off, the stream gets no body. Raising the level later doesn't give
        // it one, so "lost" is dropped.
        Stream inactive = log.MakeStream(StdTags::Info);
        EXPECT_FALSE(inactive.HasBody());
        log.SetLevel(0xFF, false);
        inactive << "lost";
    }
    // Drops the record that the level change inside the block may have written.
    t.Clear();
    {
        Stream active = log.MakeStream(StdTags::Info);
        log.SetLevel(0x3, false);
        active << "kept";
    }
    // The level record comes first although the stream is older, because the stream's record is
    // written only when the stream ends, after the change.
    EXPECT_EQ(t.Lines(), (std::vector<std::string>{"LogInfo|R.App|Set level 'Error]'",
                                                    "Info|R.App|kept"}));
}

using KtLogWriteDeathTest = WriteTest;

// The suite name ends in DeathTest, which makes GoogleTest run these tests ahead of the ordinary
// ones.
TEST_F(KtLogWriteDeathTest, NullTextsAndDanglingStreams)
{
    EXPECT_EXIT(log.Add(StdTags::Info, static_cast<const char*>(nullptr)), testing::ExitedWithCode(3),
                ::TestSupport::FatalText("pMsg != nullptr"));
    EXPECT_EXIT(log.Add(StdTags::Info, static_cast<const wchar_t*>(nullptr), 1),
                testing::ExitedWithCode(3), ::TestSupport::FatalText("pMsg != nullptr"));
    EXPECT_EXIT(log.Put(nullptr, StdTags::Info), testing::ExitedWithCode(3), ::TestSupport::FatalText("pData != 0"));
    // With all levels off the streams below are inactive, which shows that a null text is fatal
    // even when nothing would be written.
    log.SetLevel(0, false);
    EXPECT_EXIT(log.MakeStream(StdTags::Info) << static_cast<const char*>(nullptr),
                testing::ExitedWithCode(3), ::TestSupport::FatalText("p != 0"));
    EXPECT_EXIT(log.MakeStream(StdTags::Info) << static_cast<const wchar_t*>(nullptr),
                testing::ExitedWithCode(3), ::TestSupport::FatalText("p != 0"));
    log.SetLevel(0xFF, false);
    // A stream refers to the node that made it. Destroying the node while the stream is alive ends
    // the process with a message that names the node's path, so streams must go first.
    EXPECT_EXIT(
        {
            auto node = std::make_unique<Log>(log, "Short");
            Stream s = node->MakeStream(StdTags::Info);
            node.reset();
        },
        testing::ExitedWithCode(3),
            ::TestSupport::FatalText("~SafeRefServer 1 TYPE \\{KtLogV2::Log::Impl\\} NAME R.App.Short"));
}

} // namespace
} // namespace KtLogV2
