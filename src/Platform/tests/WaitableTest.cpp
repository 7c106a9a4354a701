#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Platform/Linux/Handles.h"
#include "Platform/Base/ThreadId.h"
#include "Utils/Core/StringUtils.h"
#include "TestSupport/Fatal.h"

extern char** environ;

namespace {

pid_t Spawn(const char* path, std::vector<const char*> argv)
{
    argv.push_back(nullptr);
    pid_t pid = -1;
    int r = posix_spawn(&pid, path, nullptr, nullptr, const_cast<char**>(argv.data()), environ);
    return r == 0 ? pid : -1;
}

} // namespace

// The waitable on its own, from a plain thread; the asynchronous wrapper that posts the
// callback to a host thread builds on exactly this.
TEST(ProcessWaitable, ChildEndEndsTheWaitOnce)
{
    pid_t child = Spawn("/bin/sleep", {"sleep", "0.2"});
    ASSERT_GT(child, 0);
    auto r = Linux::OpenProcessWaitable(child);
    ASSERT_TRUE(r.waitable) << Utils::UnicodeToUtf8(r.error);
    EXPECT_TRUE(r.error.empty());
    EXPECT_TRUE(r.waitable->CanBreak());
    EXPECT_FALSE(r.waitable->Wait(0));  // still running

    std::atomic<int> calls{0};
    std::atomic<Platform::ThreadId> callbackThread{0};
    Platform::ThreadId waiterThread = 0;
    std::thread waiter([&] {
        waiterThread = Platform::CurrentThreadId();
        if (r.waitable->Wait(Platform::WaitInfinite)) {
            ++calls;
            callbackThread = Platform::CurrentThreadId();
        }
    });
    waiter.join();
    EXPECT_EQ(1, calls.load());
    EXPECT_EQ(waiterThread, callbackThread.load());

    // An ended process stays signalled, whether or not it was reaped.
    EXPECT_TRUE(r.waitable->Wait(0));
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(r.waitable->Wait(0));
    EXPECT_TRUE(r.waitable->Wait(Platform::WaitInfinite));
}

TEST(ProcessWaitable, BreakEndsAnEndlessWaitForGood)
{
    auto r = Linux::OpenProcessWaitable(getpid());  // never ends while we wait
    ASSERT_TRUE(r.waitable);
    EXPECT_FALSE(r.waitable->Wait(30));

    std::atomic<bool> ended{false};
    std::thread waiter([&] {
        ended = r.waitable->Wait(Platform::WaitInfinite);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(ended.load());
    r.waitable->Break();
    waiter.join();
    EXPECT_TRUE(ended.load());
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(r.waitable->Wait(0));
        EXPECT_TRUE(r.waitable->Wait(Platform::WaitInfinite));
    }
}

TEST(ProcessWaitable, AbsentProcessGivesNullAndReason)
{
    int pidMax = 0;
    std::ifstream("/proc/sys/kernel/pid_max") >> pidMax;
    ASSERT_GT(pidMax, 0);  // process ids stay below pid_max
    for (pid_t pid : {static_cast<pid_t>(pidMax), 0, -5}) {
        auto r = Linux::OpenProcessWaitable(pid);
        EXPECT_FALSE(r.waitable) << pid;
        EXPECT_EQ(0u, r.error.find(L"Can't open process " + std::to_wstring(pid) + L": ")) << pid;
        EXPECT_GT(r.error.size(), 22u);
    }
    auto r = Linux::OpenProcessWaitable(pidMax);
    EXPECT_EQ(L"Can't open process " + std::to_wstring(pidMax) + L": No such process", r.error);
}

TEST(Handles, FdHandleOwnsAndClosesOnce)
{
    int p[2];
    ASSERT_EQ(0, pipe(p));
    {
        Linux::FdHandle r(p[0]);
        Linux::FdHandle w(p[1]);
        EXPECT_TRUE(r.Valid());
        Linux::FdHandle moved(std::move(w));
        EXPECT_FALSE(w.Valid());
        EXPECT_EQ(p[1], moved.Get());
        EXPECT_TRUE(moved.Close());
        EXPECT_FALSE(moved.Valid());
        EXPECT_FALSE(moved.Close());
    }
    EXPECT_EQ(-1, fcntl(p[0], F_GETFD));  // closed by the destructor
    EXPECT_EQ(EBADF, errno);

    Linux::FdHandle empty;
    EXPECT_FALSE(empty.Valid());
    EXPECT_FALSE(empty.Close());
    EXPECT_FALSE(Linux::CloseFdLogged(-1, L"test"));  // a failing close is reported, not thrown
}

TEST(HandlesDeathTest, EmptyFdHandleIsFatalToUse)
{
    Linux::FdHandle empty;
    EXPECT_EXIT(empty.Get(), testing::ExitedWithCode(3), ::TestSupport::FatalText("Valid\\(\\) && \"Invalid fd\""));
}

TEST(Handles, EventStaysSet)
{
    Linux::Event e;
    EXPECT_FALSE(e.IsSet());
    e.Set();
    e.Set();
    EXPECT_TRUE(e.IsSet());
    EXPECT_TRUE(e.IsSet());
}

// A process held by its descriptor runs until it ends: a zombie or a reaped process no
// longer runs, whatever process comes to use its pid later.
TEST(ProcessHandle, RunsUntilTheProcessEndsEvenBeforeItIsReaped)
{
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(go[1]);
        char b;
        (void)!::read(go[0], &b, 1);
        ::_exit(0);
    }
    ::close(go[0]);
    const auto h = Linux::ProcessHandle::Open(child);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->Pid(), child);
    EXPECT_TRUE(h->Runs());
    ::close(go[1]);  // the child ends; not reaped yet
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(h->Runs());  // a zombie
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(h->Runs());
    EXPECT_FALSE(Linux::ProcessHandle::Open(0));
}
