/*
 * Exercises the library loader on real system libraries and the process list on both the live
 * system and a made-up process folder. The live test can check just its own process and a child it
 * starts; the fixture supplies the odd names and broken entries that a real system seldom shows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/Linux/DllLoader.h"
#include "Platform/Linux/ProcessList.h"
#include "Utils/Core/StringUtils.h"

// POSIX leaves the declaration of environ to the program.
extern char** environ;

TEST(DllLoader, LoadsBindsAndReplaces)
{
    Linux::DllLoader l;
    EXPECT_FALSE(l.IsLoaded());
    EXPECT_EQ(nullptr, l.Symbol("cos"));

    ASSERT_TRUE(l.Load(L"libm.so.6")) << Utils::UnicodeToUtf8(l.Error());
    EXPECT_EQ(L"libm.so.6", l.Path());
    // Nothing checks this signature against the library, so it has to match the real cos().
    auto cosFn = l.Function<double (*)(double)>("cos");
    ASSERT_NE(nullptr, cosFn);
    EXPECT_DOUBLE_EQ(1.0, cosFn(0.0));
    EXPECT_EQ(nullptr, l.Symbol("no_such_symbol_here"));

    // cosFn points into the library released here and must not be called from now on.
    ASSERT_TRUE(l.Load(L"libz.so.1"));  // the first library is released
    EXPECT_EQ(L"libz.so.1", l.Path());
    EXPECT_NE(nullptr, l.Symbol("crc32"));

    // A failed load does not bring back the earlier library: the loader ends up empty, with the
    // reason in Error().
    EXPECT_FALSE(l.Load(L"/no/such/library.so"));
    EXPECT_FALSE(l.IsLoaded());
    EXPECT_TRUE(l.Path().empty());
    EXPECT_NE(std::wstring::npos, l.Error().find(L"/no/such/library.so")) << Utils::UnicodeToUtf8(l.Error());
}

TEST(ProcessList, ShowsThisProcessAndItsChild)
{
    pid_t child = -1;
    const char* argv[] = {"sleep", "5", nullptr};
    ASSERT_EQ(0, posix_spawn(&child, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), environ));

    // The list is taken while the child still sleeps. Ending and reaping the child before the
    // checks means that a failed ASSERT leaves no process behind.
    auto list = Linux::ListProcesses();
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    auto find = [&](pid_t pid) {
        return std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.pid == pid; });
    };
    auto self = find(getpid());
    ASSERT_NE(list.end(), self);
    EXPECT_EQ(getppid(), self->parentPid);
    EXPECT_EQ(L"test_Platform", self->exeFile);
    EXPECT_GE(self->threadCount, 1);
    auto c = find(child);
    ASSERT_NE(list.end(), c);
    EXPECT_EQ(getpid(), c->parentPid);
    EXPECT_EQ(L"sleep", c->exeFile);
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](auto& a, auto& b) { return a.pid < b.pid; }));
}

TEST(ProcessList, OddNamesAndBrokenEntries)
{
    namespace fs = std::filesystem;
    // The process id keeps parallel runs apart, and the removal below clears what an earlier run
    // with the same id may have left.
    fs::path root = fs::temp_directory_path() / ("proc-fixture-" + std::to_string(getpid()));
    fs::remove_all(root);
    auto entry = [&](const std::string& dir, const std::string& stat) {
        fs::create_directories(root / dir);
        std::ofstream(root / dir / "stat") << stat;
    };
    // utime ... priority 20, nice 0, num_threads 7
    const std::string tail = " 0 0 0 0 0 0 0 0 0 0 0 0 0 20 0 7 0 0";
    // The name itself holds brackets and spaces, so it ends at the last ')' and not the first;
    // stopping at the first would give "we" and shift the fields behind it.
    entry("12", "12 (we) (i rd) S 3" + tail);
    entry("7", "7 (short) S 1 0");        // truncated: left out
    entry("notapid", "1 (x) S 1" + tail);  // not a process folder
    entry("9", "9 (plain) R 1" + tail);

    auto list = Linux::ListProcesses(root.string());
    fs::remove_all(root);
    ASSERT_EQ(2u, list.size());
    // The order is numeric: 9 comes before 12, although "12" sorts first as text.
    EXPECT_EQ(9, list[0].pid);
    EXPECT_EQ(L"plain", list[0].exeFile);
    EXPECT_EQ(12, list[1].pid);
    EXPECT_EQ(3, list[1].parentPid);
    EXPECT_EQ(7, list[1].threadCount);
    EXPECT_EQ(L"we) (i rd", list[1].exeFile);

    // A folder that cannot be read is an error and not an empty list.
    EXPECT_THROW(Linux::ListProcesses("/no/such/proc"), Linux::ProcessListException);
}
