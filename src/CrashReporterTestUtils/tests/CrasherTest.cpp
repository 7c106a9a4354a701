/*
 * Checks the crash type table, the fatal misuse assertions of Crasher and the exact layout of its
 * help text. Misuse is run in death tests, because a failed assertion ends the process.
 */
#include <gtest/gtest.h>

#include "CrashReporterTestUtils/Crasher.h"
#include "Platform/Base/FatalExit.h"
#include "TestSupport/FatalAssertion.h"

namespace {

using CrashReporterTestUtils::CrashType;
using CrashReporterTestUtils::Crasher;

TEST(CrashType, NamesAreExactAndInValueOrder)
{
    const KtMeta::EnumRawInfo& t = CrashType::Table();
    ASSERT_EQ(10u, t.count);
    // Requires value and index to agree, so a reordered or skipped entry in either array of the
    // table shows up here.
    for (unsigned i = 0; i < t.count; ++i) EXPECT_EQ(int(i), t.values[i]);
    CrashType type;
    EXPECT_TRUE(type.FromString("std", false));
    EXPECT_EQ(CrashType::Std, type.CastToInt());
    EXPECT_FALSE(type.FromString("Std", false)) << "names are case-sensitive";
    try {
        type.FromString("assert", true);
        ADD_FAILURE() << "no conversion error";
    } catch (const KtMeta::SmartEnum::ConvertionException& e) {
        EXPECT_NE(std::string::npos,
                  std::string(e.what()).find("Enum (CrashReporterTestUtils::CrashType) does not have value of assert"))
            << e.what();
    }
}

TEST(CrasherDeathTest, Misuse)
{
    // This style starts the test program afresh for each death test instead of only forking, which
    // matters because AddMsgThread starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs the function directly on the calling thread, so Add gets a usable context without a
    // real thread.
    const auto context = [] { return Utils::ThreadContext([](const boost::function<void()>& fn, int) { fn(); }, true); };
    EXPECT_EXIT(
        {
            Crasher c;
            c.Add("a", context());
            c.Add("a", context());
        },
        testing::ExitedWithCode(Platform::FatalExitCode),
        ::TestSupport::FatalAssertion("m_threads.find(name) == m_threads.end()", "Crasher.cpp", "Add"));
    EXPECT_EXIT(
        {
            Crasher c;
            c.AddMsgThread();
            c.AddMsgThread();
        },
        testing::ExitedWithCode(Platform::FatalExitCode),
        ::TestSupport::FatalAssertion("m_thread == 0", "Crasher.cpp", "AddMsgThread"));
    // The lookup fails before the AV crash is attempted, so the process ends with the fatal exit
    // code and not by a signal.
    EXPECT_EXIT(Crasher().Crash("unknown", CrashType(CrashType::AV)), testing::ExitedWithCode(Platform::FatalExitCode),
                ::TestSupport::FatalAssertion("i != m_threads.end()", "Crasher.cpp", "Crash"));
}

TEST(Crasher, HelpListsTheThreadsAndTheTypes)
{
    Crasher c;
    c.AddMsgThread();
    const std::string help = c.HelpText();
    EXPECT_EQ(0u, help.find("threads:\n  ''   -- for current thread\n"));
    EXPECT_NE(std::string::npos, help.find("  '+r' -- for start new raw thread (QThread)\n  'iCore'\n\ncrash types:\n"));
    // The last match starting exactly one line length before the end proves that this line closes
    // the text.
    EXPECT_EQ(help.size() - std::string("  DoubleOutOfMem\n").size(), help.rfind("  DoubleOutOfMem\n"));
}

} // namespace
