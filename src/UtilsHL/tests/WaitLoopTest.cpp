#include <gtest/gtest.h>

#include <atomic>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Platform/Linux/Handles.h"
#include "Platform/Thread.h"
#include "Platform/ThreadId.h"
#include "Utils/MutexedQueue.h"
#include "Utils/StringUtils.h"
#include "UtilsHL/iCoreWaitLoop.h"
#include "iCore/MsgThread.h"
#include "TestSupport/MsgThread.h"
#include "TestSupport/Fatal.h"
#include "TestSupport/ThreadsafeDeathTests.h"

extern char** environ;

namespace {

constexpr unsigned Patience = 10000;  // ms; only a hang reaches it

pid_t Spawn(const char* path, std::vector<const char*> argv)
{
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int r = posix_spawn(&pid, path, nullptr, nullptr, const_cast<char**>(argv.data()), environ);
    return r == 0 ? pid : -1;
}

using TestSupport::Exec;

// A message thread with a wait loop made and destroyed on it.
struct LoopThread
{
    iCore::MsgThread thread{"Engine"};
    UtilsHL::iCoreWaitLoop* loop = nullptr;
    Platform::ThreadId id = 0;
    Utils::MutexedQueue<Platform::ThreadId> calls;  // where each callback ran

    LoopThread()
    {
        Exec(thread, [this] {
            id = Platform::CurrentThreadId();
            loop = new UtilsHL::iCoreWaitLoop();
        });
    }
    ~LoopThread() { DeleteLoop(); }
    void DeleteLoop()
    {
        Exec(thread, [this] {
            delete loop;
            loop = nullptr;
        });
    }
    void Wait(std::unique_ptr<Platform::IBreakingWaitable> w)
    {
        Exec(thread, [&] { loop->Wait(std::move(w), [this] { calls.Put(Platform::CurrentThreadId()); }); });
    }
};

// A breakable waitable over an eventfd that also tells on which thread it is waited on.
class ProbeWaitable : public Platform::IBreakingWaitable
{
public:
    ProbeWaitable(int fd, std::atomic<Platform::ThreadId>& waiter)
        : m_inner(Linux::FdHandle(::dup(fd))), m_waiter(waiter)
    {
    }
    bool Wait(int ms) override
    {
        m_waiter = Platform::CurrentThreadId();
        return m_inner.Wait(ms);
    }
    void Break() override { m_inner.Break(); }
    bool CanBreak() const override { return true; }

private:
    Linux::Waitable m_inner;
    std::atomic<Platform::ThreadId>& m_waiter;
};

} // namespace

TEST(iCoreWaitLoop, ChildEndRunsTheCallbackOnceOnTheLoopThread)
{
    LoopThread lt;
    const pid_t child = Spawn("/bin/sleep", {"sleep", "0.2"});
    ASSERT_GT(child, 0);
    auto r = Linux::OpenProcessWaitable(child);
    ASSERT_TRUE(r.waitable) << Utils::UnicodeToUtf8(r.error);
    lt.Wait(std::move(r.waitable));

    const auto ranOn = lt.calls.Get(Patience);
    ASSERT_TRUE(ranOn);
    EXPECT_EQ(lt.id, *ranOn);
    int status = 0;
    EXPECT_EQ(child, waitpid(child, &status, 0));
    Exec(lt.thread, [] {});  // anything else posted by then has run
    EXPECT_FALSE(lt.calls.Get(0));
}

TEST(iCoreWaitLoop, DestructionEndsAnEndlessWait)
{
    LoopThread lt;
    auto self = Linux::OpenProcessWaitable(getpid());  // never ends while we wait on it
    ASSERT_TRUE(self.waitable);
    lt.Wait(std::move(self.waitable));
    lt.DeleteLoop();  // breaks the wait and joins its worker
    Exec(lt.thread, [] {});
    EXPECT_FALSE(lt.calls.Get(0));
}

TEST(iCoreWaitLoop, CallbackPendingAtDestructionIsDropped)
{
    LoopThread lt;
    const int fd = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::atomic<Platform::ThreadId> worker{0};
    lt.Wait(std::make_unique<ProbeWaitable>(fd, worker));

    Exec(lt.thread, [&] {
        // The worker posts while the loop thread is busy here; then the loop goes.
        const uint64_t one = 1;
        ASSERT_EQ(ssize_t(sizeof one), ::write(fd, &one, sizeof one));
        while (worker.load() == 0) std::this_thread::yield();
        // Its callback is posted once the worker has ended; a worker already gone by now
        // (Error: no such thread) has ended too.
        ASSERT_NE(Platform::ThreadWaitResult::Timeout, Platform::WaitThread(worker.load(), Patience));
        delete lt.loop;
        lt.loop = nullptr;
    });
    Exec(lt.thread, [] {});
    EXPECT_FALSE(lt.calls.Get(0));
    ::close(fd);
}

TEST(iCoreWaitLoop, AbsentProcessGivesNoWaitableAndAReason)
{
    const pid_t gone = Spawn("/bin/true", {"true"});
    ASSERT_GT(gone, 0);
    int status = 0;
    ASSERT_EQ(gone, waitpid(gone, &status, 0));  // reaped: the id names no process now

    auto r = Linux::OpenProcessWaitable(gone);
    EXPECT_FALSE(r.waitable);
    EXPECT_NE(std::wstring::npos, r.error.find(L"Can't open process " + std::to_wstring(gone)))
        << Utils::UnicodeToUtf8(r.error);

    // Handing such a result to the loop is a programming error, not a silent no-op.
    EXPECT_EXIT(
        {
            LoopThread lt;
            lt.Wait(std::move(r.waitable));
        },
        testing::ExitedWithCode(3), ::TestSupport::FatalText("m_waitable"));
}

TEST(iCoreWaitLoopDeathTest, LoopNeedsAMessageThread)
{
    EXPECT_EXIT(UtilsHL::iCoreWaitLoop(), testing::ExitedWithCode(3), ::TestSupport::FatalText("p"));
}
