#include <gtest/gtest.h>

#include <atomic>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Platform/Linux/Handles.h"
#include "Platform/Thread.h"
#include "Platform/Base/ThreadId.h"
#include "Utils/Core/MutexedQueue.h"
#include "Utils/Core/StringUtils.h"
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

// True once the thread has ended. A thread that ended before the first look is reported
// as absent (Error), which means ended as well.
bool AwaitThreadEnd(Platform::ThreadId id)
{
    return Platform::WaitThread(id, Patience) != Platform::ThreadWaitResult::Timeout;
}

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
        ASSERT_TRUE(AwaitThreadEnd(worker.load()));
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

namespace {

// A loop owned the way the engine owns it: by an object that the message thread deletes
// (on itself) when its loop has ended, so a loop whose break stops the thread is still
// destroyed on its own thread.
struct Owner : iCore::MsgObject
{
    explicit Owner(const UtilsHL::iCoreWaitLoop::Settings& s)
        : iCore::MsgObject(iCore::MsgObject::OwnedByThread), loop(std::make_unique<UtilsHL::iCoreWaitLoop>(s))
    {
    }
    std::unique_ptr<UtilsHL::iCoreWaitLoop> loop;
};

struct BreakingThread
{
    iCore::MsgThread thread{"Engine"};
    Owner* owner = nullptr;
    Utils::MutexedQueue<std::string> lines;     // the loop's log lines
    Utils::MutexedQueue<std::string> breaks;    // the break callback's event names

    explicit BreakingThread(bool withCallback)
    {
        UtilsHL::iCoreWaitLoop::Settings s;
        s.log = [this](const std::string& t) { lines.Put(t); };
        s.breakThread = true;
        if (withCallback) s.onBreak = [this](const UtilsHL::WaitEventType& t) { breaks.Put(t.ToString()); };
        Exec(thread, [this, s] { owner = new Owner(s); });
    }
    UtilsHL::iCoreWaitLoop& Loop() { return *owner->loop; }
    void AwaitEnd() { thread.Wait(0, false); }
    std::vector<std::string> AllLines()
    {
        std::vector<std::string> out;
        while (auto l = lines.Get(0)) out.push_back(*l);
        return out;
    }
};

} // namespace

TEST(iCoreWaitLoop, ParentEndBreaksAndStopsTheThread)
{
    BreakingThread bt(false);
    const pid_t child = Spawn("/bin/sleep", {"sleep", "0.2"});
    ASSERT_GT(child, 0);
    auto r = Linux::OpenProcessWaitable(child);
    ASSERT_TRUE(r.waitable);
    Exec(bt.thread, [&] {
        std::vector<UtilsHL::WaitItem> items(1);
        items[0].type = UtilsHL::WaitEventType(UtilsHL::WaitEventType::Parent);
        items[0].m_wait = std::move(r.waitable);
        bt.Loop().Wait(items);
        EXPECT_FALSE(items[0].m_wait);  // taken over by the loop
    });
    bt.AwaitEnd();  // only the break ends the thread
    int status = 0;
    EXPECT_EQ(child, waitpid(child, &status, 0));
    EXPECT_EQ((std::vector<std::string>{
                  "Start waiting iCoreWaitLoop, breakThread 'true' callback 'empty', Items: Parent",
                  "Break by 'Parent' event"}),
              bt.AllLines());
}

TEST(iCoreWaitLoop, DirectBreakWithoutWaitsCallsBackAndStops)
{
    BreakingThread bt(true);
    iCore::MsgThreadFn(bt.thread, [&] { bt.Loop().Break(UtilsHL::WaitEventType(UtilsHL::WaitEventType::RequestExit)); });
    bt.AwaitEnd();
    EXPECT_EQ(std::vector<std::string>{"Break by 'RequestExit' event"}, bt.AllLines());
    EXPECT_EQ("RequestExit", bt.breaks.Get(0).value_or(""));
    EXPECT_FALSE(bt.breaks.Get(0));
}

TEST(iCoreWaitLoop, SecondQueuedBreakIsNotRun)
{
    BreakingThread bt(true);
    int fds[2] = {::eventfd(0, EFD_CLOEXEC), ::eventfd(0, EFD_CLOEXEC)};
    ASSERT_GE(fds[0], 0);
    ASSERT_GE(fds[1], 0);
    std::atomic<Platform::ThreadId> workers[2] = {0, 0};
    iCore::MsgThreadFn(bt.thread, [&] {
        std::vector<UtilsHL::WaitItem> items(2);
        items[0].type = UtilsHL::WaitEventType(UtilsHL::WaitEventType::Mutex);
        items[0].m_wait = std::make_unique<ProbeWaitable>(fds[0], workers[0]);
        items[1].type = UtilsHL::WaitEventType(UtilsHL::WaitEventType::Keyboard);
        items[1].m_wait = std::make_unique<ProbeWaitable>(fds[1], workers[1]);
        bt.Loop().Wait(items);
        // Both workers post while this thread is busy: two breaks end up queued.
        const uint64_t one = 1;
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(ssize_t(sizeof one), ::write(fds[i], &one, sizeof one));
            while (workers[i].load() == 0) std::this_thread::yield();
            ASSERT_TRUE(AwaitThreadEnd(workers[i].load()));
        }
    });
    bt.AwaitEnd();
    const auto lines = bt.AllLines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("Start waiting iCoreWaitLoop, breakThread 'true' callback 'not empty', Items: Mutex,Keyboard", lines[0]);
    EXPECT_EQ("Break by 'Mutex' event", lines[1]);
    EXPECT_EQ("Mutex", bt.breaks.Get(0).value_or(""));
    EXPECT_FALSE(bt.breaks.Get(0));
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(iCoreWaitLoopDeathTest, EventTypeOutsideTheTable)
{
    UtilsHL::WaitEventType t;
    EXPECT_EQ("Keyboard", t.ToString());
    EXPECT_EXIT(t.SetValueIndex(4), testing::ExitedWithCode(3), "RawInfo\\(\\)\\.IsValidIndex\\(val\\)");
}
