#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "Platform/Thread.h"
#include "Utils/Core/FuncRAII.h"
#include "Utils/Core/SafeRef.h"
#include "Utils/Core/ThreadContext.h"
#include "Utils/Core/ThreadSyncEvent.h"
#include "ESS/CppLocation.h"
#include "iCore/ICheckObject.h"
#include "iCore/IcoreAssert.h"
#include "iCore/MsgBase.h"
#include "iCore/MsgProcessor.h"
#include "iCore/TimerHooks.h"
#include "iCore/VirtualInvoke.h"

namespace iCore {

class AsyncTasker;
class MsgObject;

// Tasks of a thread's pool, each addressed to a message object; owned by the pool.
class ThreadPool
{
public:
    ThreadPool() = default;
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Deletes the pending tasks addressed to pObject; the others keep their order.
    void RemoveTasksFor(MsgObject* pObject);

private:
    std::mutex m_mutex;
    std::deque<MsgBase*> m_queue;
};

// The thread on which objects live and receive work as messages: a local queue that only
// the thread touches and an external queue, under one mutex, for other threads. The loop
// runs one message at a time; while other threads' messages wait, they are taken over
// after at most 4 local ones. Messages from one sender run in posting order.
// Threads: the creator (construction, Run, destruction), the thread itself (loop, lists,
// object destruction) and any thread (PutMsg, Stop, Wait, contexts, tasks).
// Posting to a thread that is not running throws ESS::Exception ("Can't execute PutMsg
// because thread <name>[<id>] is not running") and leaves the message with the poster.
// Fatal: Run twice ("m_state == StIdle"), Wait on the thread itself, destruction off the
// creating thread, and objects created but not destroyed when the body ends ("Msg object
// leak: created N != destroyed M") unless the leak check is disabled.
class MsgThread : public Platform::Thread, public ICheckGenerator, public Utils::SafeRefServer
{
public:
    enum State
    {
        StIdle = 0,
        StRunning = 1,
        StStopped = 2,
    };

    // The abstract task that RunAsyncTask runs once on the thread.
    class AsyncTask
    {
    public:
        virtual void Execute() = 0;
        virtual ~AsyncTask() = default;
    };
    using AsyncTaskPtr = boost::shared_ptr<AsyncTask>;

    // Runs an invocable once, then deletes it; deleted unrun, it deletes it too.
    // Fatal: a null invocable ("pInvoke != 0"), a second run ("m_invoke != 0").
    class VirtualInvokeTask : public AsyncTask
    {
    public:
        explicit VirtualInvokeTask(IVirtualInvoke* pInvoke);
        void Execute() override;

    private:
        std::unique_ptr<IVirtualInvoke> m_invoke;
    };

    // Holds the messages purged for a dying object and deletes them in order.
    class MsgCleanerQueue
    {
    public:
        MsgCleanerQueue() = default;
        ~MsgCleanerQueue();
        MsgCleanerQueue(const MsgCleanerQueue&) = delete;
        MsgCleanerQueue& operator=(const MsgCleanerQueue&) = delete;

        void Add(MsgBase* p);  // fatal "p" for null
        size_t Count() const { return m_fixedCount + m_more.size(); }

    private:
        static constexpr size_t FixedSize = 16;
        MsgBase* m_fixed[FixedSize] = {};
        size_t m_fixedCount = 0;
        std::vector<MsgBase*> m_more;
    };

    // priority: a Platform::Thread::Priority value; stackSize in bytes (0: default).
    MsgThread(const std::string& name, int priority = Platform::Thread::InheritPriority,
              bool autoStart = true, bool disableLeakCheck = false, int stackSize = 0);
    ~MsgThread() override;

    // Starts the thread; returns once its body runs.
    void Run();
    void PutMsg(MsgBase* msg);
    // Asks a running thread to leave its loop before its next message; queued messages
    // are then deleted unexecuted.
    void Stop();
    // Optionally stops, then waits for the thread's end without a time limit (ms unused).
    void Wait(int ms, bool stop);

    bool InCurrentThreadContext() const;
    bool IsRunning() const { return m_state.load(std::memory_order_acquire) == StRunning; }
    // Whether Stop was called: the loop leaves before its next message. Any thread.
    bool StopRequested() const { return m_stop.load(std::memory_order_acquire); }
    void AssertContext() const;
    int Generate() override;
    bool ObjectChecks() const { return m_objectChecks; }
    ITimerManager* TimerManager() const { return m_timerManager; }
    TimerThreadUser& TimerUser() { return m_timerUser; }
    MsgProcessor& Processor() { return m_processor; }

    // A context for this thread: functions posted through it run once on this thread, at
    // once (delay < 1) or after the delay; once the thread has ended they are not run.
    // The thread must have been started.
    Utils::ThreadContext CreateContext();

    // Thread-owned objects, deleted in list order when the thread ends. Thread only.
    void AddObjectToDestroyList(Utils::IVirtualDestroy* p);
    void RemoveObjectFromDestroyList(Utils::IVirtualDestroy* p);
    // Runs f later on this thread (f must not be empty: "f"). Thread only.
    void AddToAsyncDelList(const boost::function<void()>& f);
    template<class T>
    void AsyncDelete(T* p)
    {
        ICORE_ASSERT_TEXT(p != 0, "p != 0");
        AddToAsyncDelList([p] { delete p; });
    }

    // Any thread. Fatal on an empty task ("task.get() != 0") or when the thread has no
    // tasker any more ("m_asyncTasker.get() != 0").
    void RunAsyncTask(const AsyncTaskPtr& task);
    void AsyncVirtualInvoke(IVirtualInvoke* pInvoke);

    // Runs fn on this thread between two messages, before the next one; while the thread
    // stops, at the end of its loop, before its own objects go. Any thread; never waits.
    // False, with fn left unrun, once the thread is past that point.
    bool RunBetweenMessages(const boost::function<void()>& fn);
    // Returns once the body has freed its last message (nothing of this thread touches
    // its objects any more); at once on the thread itself or before it was started.
    void WaitBodyEnd();

    // The thread's bookkeeping for a bound object that dies (on this thread).
    void MsgObjectDestroyed(MsgObject* pObject);
    static void MoveToCleaner(MsgObject* pObject, std::deque<MsgBase*>& queue, MsgCleanerQueue& cleaner);

    void IncCreatedObjects() { m_createdObjects.fetch_add(1, std::memory_order_relaxed); }
    int CreatedObjects() const { return m_createdObjects.load(); }
    int DestroyedObjects() const { return m_destroyedObjects.load(); }

    // Process-wide lookup of the message thread on which the caller runs; null if none.
    static MsgThread* FindCurrent();

private:
    struct ContextLink;

    void run() override;
    void Body();
    void ProcessMessages();
    void FreeAllMessagesInQueue();
    // Runs the queued between-messages work; close: refuse any later work.
    void RunBetweenWork(bool close);
    void TearDownLists();
    // Queues under m_mutex; true when the thread must be woken (after the unlock).
    bool PushExternalLocked(MsgBase* msg);
    // Wakes the idle loop; sleeps until a wake-up after `seen` (the count read under
    // m_mutex when it decided to wait).
    void WakeLoop();
    void WaitForWake(std::uint32_t seen);
    [[noreturn]] void ThrowNotRunning(const ESS::CppLocation& where) const;

    TimerThreadUser m_timerUser;
    ThreadMsgCounterChecker m_counterChecker;
    std::deque<MsgBase*> m_localQueue;
    std::deque<MsgBase*> m_externalQueue;
    std::atomic<Platform::ThreadId> m_threadId{0};
    Platform::ThreadId m_ownerThreadId;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_externalPending{false};
    std::atomic<int> m_state{StIdle};
    std::mutex m_mutex;
    std::atomic<std::uint32_t> m_wakeSeq{0};  // wake-ups so far: the idle loop sleeps on it
    int m_priority;
    std::atomic<int> m_destroyedObjects{0};
    std::atomic<int> m_createdObjects{0};
    std::atomic<std::uint32_t> m_randomSeed{1};
    ITimerManager* m_timerManager;
    MsgProcessor m_processor;
    ThreadPool m_threadPool;
    boost::shared_ptr<AsyncTasker> m_asyncTasker;  // written under m_mutex
    std::atomic<AsyncTasker*> m_taskerPtr{nullptr};  // the same, for posters of other threads
    std::atomic<int> m_taskerUsers{0};                // posters of other threads using it now
    bool m_waiting = false;                           // the loop sleeps on m_wakeSeq; under m_mutex
    std::vector<boost::function<void()>> m_between;   // under m_mutex
    bool m_betweenClosed = false;                     // under m_mutex
    std::atomic<bool> m_betweenPending{false};        // m_between is not empty
    bool m_bodyEnded = false;                         // under m_mutex
    std::condition_variable m_endCond;                // signals m_bodyEnded
    std::vector<std::unique_ptr<Utils::IVirtualDestroy>> m_destroyList;
    bool m_destroyingList = false;
    std::vector<std::unique_ptr<Utils::FuncRAII>> m_asyncDelList;
    bool m_objectChecks;
    boost::shared_ptr<Utils::ThreadSyncEvent> m_startEvent;
    boost::shared_ptr<ContextLink> m_contextLink;
};

// The message thread of the calling thread; fatal "p" when the caller is none.
MsgThread& CurrentMsgThread();

} // namespace iCore
