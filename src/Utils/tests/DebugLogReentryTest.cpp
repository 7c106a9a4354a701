#include <gtest/gtest.h>

#include <unistd.h>

#include "TestSupport/TempDir.h"
#include "Utils/Core/DebugLogFile.h"

// A redirect whose own work writes to the debug log again on the same thread (a log
// output that fails and reports it) must neither hang nor go round for ever: the inner
// line lands in the file. The child is given a watchdog, so a hang fails the test.
TEST(DebugLogReentry, ALineWrittenFromInsideTheRedirectGoesToTheFile)
{
    // A child from a fresh image (a forked one would inherit a log file that another test
    // of this process opened), in this test's private folder.
    TestSupport::TempDir tmp(TestSupport::TempDir::AsTmpDirForFreshChild);
    EXPECT_EXIT(
        {
            ::alarm(20);
            std::wstring got;
            Utils::DebugLogFile::SetRedirect([&](const std::wstring& t) {
                got += t + L"|";
                Utils::DebugLogFile::Write(L"inner " + t, false);
            });
            Utils::DebugLogFile::Write(L"outer", true);
            std::exit(got == L"outer|" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    const std::string text = TestSupport::ReadFile(Utils::DebugLogFile::DefaultPath().string());
    EXPECT_NE(std::string::npos, text.find("inner outer\n")) << text;
}
