/*
 * Runs posted messages one at a time on a thread of its own and winds that thread down in a fixed
 * order. Run starts the OS thread and waits until run has published the id, the state and the
 * tasker; Body then stays in ProcessMessages until m_stop is set. The thread posts to its local
 * queue without a lock, while other threads go through the external queue under m_mutex and wake
 * the loop by a counter. Afterwards Body finishes deferred work, destroys owned objects, refuses
 * new posts, frees the queues and then releases the tasker.
 */
#include "iCore/MsgThread.h"

#include <cstdio>
#include <map>
#include <thread>

#include <boost/make_shared.hpp>
#include <fmt/format.h>

#include "ESS/Exception.h"
#include "Platform/OsTryCatch.h"
#include "Utils/Core/LockGuard.h"
#include "Utils/Core/StringUtils.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThreadFn.h"

namespace iCore {

namespace {

// Which message thread runs on which OS thread. Made on first use, never destroyed.
class Registry
{
public:
    static Registry& Instance()
    {
        // Being never destroyed, it stays usable while other statics are torn down at exit.
        static Registry* p = new Registry;
        return *p;
    }

    void Register(MsgThread& thread)
    {
        Utils::LockGuard lock(m_mutex);
        const Platform::ThreadId id = Platform::CurrentThreadId();
        // For an unknown id operator[] adds a null entry, which the next line fills; a second
        // message thread on the same OS thread would find a non-null entry and fail here.
        ICORE_ASSERT_TEXT(m_map[id] == 0, "m_map[id] == 0");
        m_map[id] = &thread;
    }

    void Unregister()
    {
        Utils::LockGuard lock(m_mutex);
        auto i = m_map.find(Platform::CurrentThreadId());
        ICORE_ASSERT_TEXT(i != m_map.end(), "i != m_map.end()");
        m_map.erase(i);
    }

    // Uses find rather than operator[], so a lookup from a foreign thread leaves no null entry
    // behind.
    MsgThread* Find()
    {
        Utils::LockGuard lock(m_mutex);
        auto i = m_map.find(Platform::CurrentThreadId());
        return i == m_map.end() ? nullptr : i->second;
    }

private:
    std::mutex m_mutex;
    std::map<Platform::ThreadId, MsgThread*> m_map;
};

// Registration of the running body; unregisters on every way out.
class Reg
{
public:
    Reg() = default;
    Reg(const Reg&) = delete;
    Reg& operator=(const Reg&) = delete;
    ~Reg()
    {
        if (m_registered) Registry::Instance().Unregister();
    }

    void Register(MsgThread& thread)
    {
        Registry::Instance().Register(thread);
        m_registered = true;
    }

private:
    bool m_registered = false;
};

std::string PointerText(Platform::ThreadId id)
{
    // Eight hex digits and the terminator fit in 16 bytes; id 4660 gives 00001234. A wider id is
    // cut to unsigned.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(id));
    return buf;
}

} // namespace

// What contexts hold instead of the thread: cleared when the thread ends, so a context
// that outlives its thread posts nothing and never touches the thread object.
struct MsgThread::ContextLink
{
    std::mutex mutex;
    MsgThread* thread = nullptr;

    void Run(const boost::function<void()>& fn, int delayMs)
    {
        ICORE_ASSERT_TEXT(fn, "fn");
        // Held across the whole post: Body clears the pointer under this mutex, so the thread
        // cannot get past that step between the test and the post.
        std::lock_guard<std::mutex> lock(mutex);
        if (!thread) return;  // ended: the function is not run
        MsgThread& t = *thread;
        // MsgThreadFnDelayed posts the making of its runner itself: one message.
        if (delayMs <= 0) MsgThreadFn(t, fn);
        else MsgThreadFnDelayed(t, fn, delayMs);
    }
};

// ---------------------------------------------------------------------------

ThreadPool::~ThreadPool()
{
    for (MsgBase* p : m_queue) delete p;
}

void ThreadPool::RemoveTasksFor(MsgObject* pObject)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The count is fixed first and the queue is rotated once, so survivors come back in their old
    // order: from A, X, B with X addressed to pObject, A and B are pushed back and the queue ends
    // as A, B.
    const size_t n = m_queue.size();
    for (size_t k = 0; k < n; ++k) {
        MsgBase* p = m_queue.front();
        m_queue.pop_front();
        ICORE_ASSERT_TEXT(p, "p");
        if (p->IsDestinationTo(pObject)) delete p;
        else m_queue.push_back(p);
    }
}

MsgThread::VirtualInvokeTask::VirtualInvokeTask(IVirtualInvoke* pInvoke) : m_invoke(pInvoke)
{
    ICORE_ASSERT_TEXT(pInvoke != 0, "pInvoke != 0");
}

void MsgThread::VirtualInvokeTask::Execute()
{
    ICORE_ASSERT_TEXT(m_invoke != 0, "m_invoke != 0");
    m_invoke->Invoke();
    m_invoke.reset();
}

MsgThread::MsgCleanerQueue::~MsgCleanerQueue()
{
    for (size_t i = 0; i < m_fixedCount; ++i) delete m_fixed[i];
    for (MsgBase* p : m_more) delete p;
}

void MsgThread::MsgCleanerQueue::Add(MsgBase* p)
{
    ICORE_ASSERT_TEXT(p, "p");
    // The first 16 messages need no heap allocation; the 17th starts the vector.
    if (m_fixedCount < FixedSize) m_fixed[m_fixedCount++] = p;
    else m_more.push_back(p);
}

// ---------------------------------------------------------------------------

MsgThread::MsgThread(const std::string& name, int priority, bool autoStart, bool disableLeakCheck,
                     int stackSize)
    : Platform::Thread(name, static_cast<unsigned>(stackSize)),
      m_timerUser(0),
      m_ownerThreadId(Platform::CurrentThreadId()),
      m_priority(priority),
      m_timerManager(&m_timerUser.Manager()),
      m_objectChecks(!disableLeakCheck),
      m_contextLink(boost::make_shared<ContextLink>())
{
    if (autoStart) Run();
}

MsgThread::~MsgThread()
{
    ICORE_ASSERT_TEXT(m_ownerThreadId == Platform::Thread::GetCurrentThreadID(),
                      "m_ownerThreadId == Platform::Thread::GetCurrentThreadID()");
    // The 10000 does not act as a limit: Wait stops the thread and joins it however long the
    // current message takes.
    if (IsRunning()) Wait(10000, true);
    Join();  // the body may still be leaving after it set StStopped

    m_startEvent.reset();
    while (!m_asyncDelList.empty()) {
        auto list = std::move(m_asyncDelList);
        m_asyncDelList.clear();
        for (auto& e : list) e.reset();
    }
    TearDownLists();
    m_asyncTasker.reset();
}

void MsgThread::Run()
{
    ICORE_ASSERT_TEXT(m_state.load() == StIdle, "m_state == StIdle");
    m_startEvent = boost::make_shared<Utils::ThreadSyncEvent>(true);
    start(static_cast<Platform::Thread::Priority>(m_priority));
    m_startEvent->Wait(Utils::ThreadSyncEvent::Infinite);
    ICORE_ASSERT_TEXT(m_state.load() != StIdle, "m_state != StIdle");
}

void MsgThread::run()
{
    // Stored before the state becomes StRunning, so whoever sees the thread running can already
    // tell by id whether it is on it.
    m_threadId.store(Platform::CurrentThreadId(), std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(m_contextLink->mutex);
        m_contextLink->thread = this;
    }
    m_state.store(StRunning, std::memory_order_release);
    {
        // Published before the start event, so a creator returning from Run finds it when it posts
        // a task. Other threads read the atomic copy; the shared pointer keeps the object alive.
        boost::shared_ptr<AsyncTasker> tasker(new AsyncTasker(*this));
        std::lock_guard<std::mutex> lock(m_mutex);
        m_asyncTasker = tasker;
        m_taskerPtr.store(tasker.get(), std::memory_order_seq_cst);
    }
    Utils::ReadyEvent(m_startEvent);

    auto info = Platform::OsTryCatchFn([this] { Body(); }, Platform::enOsTCTRegular);
    if (info) ESS::HaltOnUnexpected(*info, L"MsgThread::run");
    m_state.store(StStopped, std::memory_order_release);
}

void MsgThread::Body()
{
    Reg reg;
    reg.Register(*this);

    ProcessMessages();
    // Destructions requested by other threads go first, while the thread still counts as
    // running, so they purge the messages of their objects as on any other pass.
    RunBetweenWork(true);

    // The list is moved out on each pass because destroying an entry may add new ones; the loop
    // ends when none were added. A functor still queued for this list is deleted later without
    // running.
    while (!m_asyncDelList.empty()) {
        auto list = std::move(m_asyncDelList);
        m_asyncDelList.clear();
        for (auto& e : list) e.reset();
    }
    // Runs while the state is still StRunning, because RemoveObjectFromDestroyList asserts that
    // and owned objects may call it from their destructors.
    TearDownLists();
    TimerHooks::RemoveThreadTimers(this);

    {
        // Contexts stop posting before the state says so; a post in flight finishes first.
        std::lock_guard<std::mutex> lock(m_contextLink->mutex);
        m_contextLink->thread = nullptr;
    }
    // Comes before the queues are freed: PutMsg tests the state under m_mutex, so a message from
    // another thread is either queued in time to be freed by the next call or refused with an
    // exception.
    m_state.store(StStopped, std::memory_order_release);
    FreeAllMessagesInQueue();

    boost::shared_ptr<AsyncTasker> tasker;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        tasker.swap(m_asyncTasker);
    }
    // The pointer is cleared before the user count is read, while a poster raises the count before
    // it reads the pointer. So either the poster gets null or its count is seen and waited for.
    m_taskerPtr.store(nullptr, std::memory_order_seq_cst);
    // Posters that saw the thread running may still be building their message.
    while (m_taskerUsers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    // The tasker is itself a message object of this thread, so it goes before the object counts
    // are compared below.
    tasker.reset();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bodyEnded = true;
    }
    m_endCond.notify_all();

    const int created = m_createdObjects.load();
    const int destroyed = m_destroyedObjects.load();
    if (m_objectChecks && created != destroyed)
        ESS_HALT(Utils::Utf8ToUnicode(fmt::format("Msg object leak: created {} != destroyed {}", created, destroyed)));
}

void MsgThread::TearDownLists()
{
    // While set, RemoveObjectFromDestroyList does nothing, so a destructor that deregisters its
    // object cannot erase from the vector being walked.
    m_destroyingList = true;
    // The size is read anew on each step, so objects added by a destructor are destroyed too. A
    // slot is emptied before its object dies.
    for (size_t i = 0; i < m_destroyList.size(); ++i) {
        std::unique_ptr<Utils::IVirtualDestroy> p(m_destroyList[i].release());
        p.reset();
    }
    m_destroyList.clear();
    m_destroyingList = false;
}

// Alternates between draining the local queue without a lock and taking over the external queue
// under m_mutex. With ten local messages and two external ones waiting, four local ones run, the
// two join behind the remaining six, and the loop goes on.
void MsgThread::ProcessMessages()
{
    if (m_stop.load(std::memory_order_acquire)) return;
    for (;;) {
        if (m_betweenPending.load(std::memory_order_acquire)) RunBetweenWork(false);
        int pass = 0;
        while (!m_localQueue.empty()) {
            if (m_stop.load(std::memory_order_acquire)) break;
            if (m_betweenPending.load(std::memory_order_acquire)) {
                RunBetweenWork(false);
                // The work may have destroyed objects and purged their messages, leaving nothing
                // to take from the front.
                if (m_localQueue.empty()) break;
            }
            MsgBase* msg = m_localQueue.front();
            // Removed before it runs, so a purge started by the message itself neither finds nor
            // deletes it.
            m_localQueue.pop_front();
            if (msg->DestinationDying()) {
                // Its destination is being destroyed by another thread, whose step on
                // this thread is queued: the message goes as the purge would take it.
                delete msg;
                continue;
            }
            m_timerUser.MsgBegin(msg);
            m_processor.DoProcessMsg(msg);
            m_timerUser.MsgEnd();
            ++pass;
            if (pass >= 4 && m_externalPending.load(std::memory_order_acquire)) break;
        }

        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_stop.load(std::memory_order_relaxed)) {
                if (!m_externalQueue.empty()) {
                    if (m_localQueue.empty()) {
                        m_localQueue.swap(m_externalQueue);
                    } else {
                        m_localQueue.insert(m_localQueue.end(), m_externalQueue.begin(), m_externalQueue.end());
                        m_externalQueue.clear();
                    }
                    m_externalPending.store(false, std::memory_order_relaxed);
                } else if (m_localQueue.empty() && !m_betweenPending.load(std::memory_order_relaxed)) {
                    m_timerUser.Idle();
                    m_waiting = true;  // cleared by the waker
                    // Read before the unlock: if a poster wakes the loop before it sleeps, the
                    // count has already risen, say from 7 to 8, and the wait for a change from 7
                    // returns at once.
                    const std::uint32_t seen = m_wakeSeq.load(std::memory_order_relaxed);
                    lock.unlock();
                    WaitForWake(seen);
                }
            }
        }
        if (m_stop.load(std::memory_order_acquire)) return;
    }
}

void MsgThread::FreeAllMessagesInQueue()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_localQueue.insert(m_localQueue.end(), m_externalQueue.begin(), m_externalQueue.end());
    m_externalQueue.clear();
    m_externalPending.store(false, std::memory_order_relaxed);
    while (!m_localQueue.empty()) {
        MsgBase* p = m_localQueue.front();
        m_localQueue.pop_front();
        ICORE_ASSERT_TEXT(p, "p");
        delete p;
    }
}

void MsgThread::RunBetweenWork(bool close)
{
    std::vector<boost::function<void()>> work;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Taken out under the lock but run without it, because the functions may call
        // RunBetweenMessages, which locks the same mutex.
        work.swap(m_between);
        m_betweenPending.store(false, std::memory_order_relaxed);
        if (close) m_betweenClosed = true;
    }
    for (auto& fn : work) fn();  // may queue more work: it runs on the next pass
}

bool MsgThread::RunBetweenMessages(const boost::function<void()>& fn)
{
    ICORE_ASSERT_TEXT(fn, "fn");
    std::unique_lock<std::mutex> lock(m_mutex);
    // Tested under the mutex that also covers closing, so no function is accepted after the last
    // batch was taken.
    if (m_betweenClosed) return false;
    m_between.push_back(fn);
    m_betweenPending.store(true, std::memory_order_release);
    const bool wake = m_waiting;
    m_waiting = false;
    lock.unlock();
    if (wake) WakeLoop();
    return true;
}

void MsgThread::WaitBodyEnd()
{
    if (InCurrentThreadContext()) return;
    std::unique_lock<std::mutex> lock(m_mutex);
    // StStopped would be too early to wait for, as messages and the tasker are freed after it.
    m_endCond.wait(lock, [this] { return m_bodyEnded || m_state.load() == StIdle; });
}

void MsgThread::ThrowNotRunning(const ESS::CppLocation& where) const
{
    const std::string text = "Can't execute PutMsg because thread " + Name() + "[" +
                             PointerText(m_threadId.load()) + "] is not running";
    ESS::Throw(ESS::Exception(Utils::Utf8ToUnicode(text), where));
}

bool MsgThread::PushExternalLocked(MsgBase* msg)
{
    m_externalQueue.push_back(msg);
    m_externalPending.store(true, std::memory_order_release);
    const bool wake = m_waiting;
    m_waiting = false;
    return wake;
}

void MsgThread::PutMsg(MsgBase* msg)
{
    if (InCurrentThreadContext()) {
        if (!IsRunning()) ThrowNotRunning(ESS_HERE);
        m_localQueue.push_back(msg);
        return;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!IsRunning()) {
        lock.unlock();
        ThrowNotRunning(ESS_HERE);
    }
    const bool wake = PushExternalLocked(msg);
    lock.unlock();
    // Signalled after the unlock, so the woken thread does not block on the mutex; it
    // cannot miss the signal because it read the wake count under the mutex.
    if (wake) WakeLoop();
}

// The loop sleeps on an atomic wake count rather than a condition variable: waking from a
// condition variable re-takes the mutex as contended, so each wake-up paid one more system
// call to release it.
void MsgThread::WakeLoop()
{
    m_wakeSeq.fetch_add(1, std::memory_order_release);
    m_wakeSeq.notify_one();
}

void MsgThread::WaitForWake(std::uint32_t seen)
{
    m_wakeSeq.wait(seen, std::memory_order_acquire);
}

void MsgThread::Stop()
{
    // A thread that was not started yet ignores the request, so a later Run proceeds normally.
    if (!IsRunning()) return;
    // Held so that m_stop cannot change between the loop's test of it and its reading of the wake
    // count; the wake-up is sent whatever m_waiting says.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop.store(true, std::memory_order_release);
    if (!InCurrentThreadContext()) WakeLoop();
}

void MsgThread::Wait(int, bool stop)
{
    ICORE_ASSERT_TEXT(!InCurrentThreadContext(), "!InCurrentThreadContext()");
    if (stop) Stop();
    Join();
}

bool MsgThread::InCurrentThreadContext() const
{
    return m_threadId.load(std::memory_order_acquire) == Platform::CurrentThreadId();
}

void MsgThread::AssertContext() const
{
    ICORE_ASSERT_TEXT(InCurrentThreadContext(), "false && \"Not in thread context\"");
}

int MsgThread::Generate()
{
    std::uint32_t seed = m_randomSeed.load(std::memory_order_relaxed);
    std::uint32_t next;
    do {
        // Advances the seed by one step with 32-bit wraparound; when another thread was faster,
        // the exchange reloads seed and the step is computed again.
        next = seed * 134775813u + 1u;
    } while (!m_randomSeed.compare_exchange_weak(seed, next, std::memory_order_relaxed));
    // Multiplying by 2^32 - 1 and keeping the upper half gives next - 1, or 0 for 0: seed 1 makes
    // next 134775814 and the result 134775813. Values above 2147483647 come out negative.
    return static_cast<int>(static_cast<std::uint32_t>((std::uint64_t(next) * 0xFFFFFFFFull) >> 32));
}

Utils::ThreadContext MsgThread::CreateContext()
{
    const Platform::ThreadId id = getID();  // fatal before the thread was started
    boost::shared_ptr<ContextLink> link = m_contextLink;
    Utils::ThreadContext::RunInThreadFn fn = [link](const boost::function<void()>& f, int delayMs) {
        link->Run(f, delayMs);
    };
    return Utils::ThreadContext(fn, InCurrentThreadContext(), id);
}

void MsgThread::AddObjectToDestroyList(Utils::IVirtualDestroy* p)
{
    ICORE_ASSERT_TEXT(InCurrentThreadContext(), "InCurrentThreadContext()");
    ICORE_ASSERT_TEXT(IsRunning(), "IsRunning()");
    ICORE_ASSERT_TEXT(p != 0, "p != 0");
    m_destroyList.emplace_back(p);
}

void MsgThread::RemoveObjectFromDestroyList(Utils::IVirtualDestroy* p)
{
    ICORE_ASSERT_TEXT(InCurrentThreadContext(), "InCurrentThreadContext()");
    ICORE_ASSERT_TEXT(IsRunning(), "IsRunning()");
    ICORE_ASSERT_TEXT(p != 0, "p != 0");
    if (m_destroyingList) return;
    auto i = m_destroyList.begin();
    while (i != m_destroyList.end() && i->get() != p) ++i;
    ICORE_ASSERT_TEXT(i != m_destroyList.end(), "i != m_destroyList.end()");
    // Gives ownership back to the caller; erasing the slot without this would delete the object.
    i->release();
    m_destroyList.erase(i);
}

void MsgThread::AddToAsyncDelList(const boost::function<void()>& f)
{
    ICORE_ASSERT_TEXT(f, "f");
    m_asyncDelList.emplace_back(new Utils::FuncRAII(f));
    // One functor is posted per call, and the first to run empties the whole list; later ones find
    // it empty. If the thread stops before that, Body drains the list.
    AsyncVirtualInvoke(new VIFunctor([this] {
        auto list = std::move(m_asyncDelList);
        m_asyncDelList.clear();
        for (auto& e : list) e.reset();
    }));
}

void MsgThread::RunAsyncTask(const AsyncTaskPtr& task)
{
    ICORE_ASSERT_TEXT(task.get() != 0, "task.get() != 0");
    if (InCurrentThreadContext()) {
        ICORE_ASSERT_TEXT(m_asyncTasker.get() != 0, "m_asyncTasker.get() != 0");
        m_asyncTasker->Post(task);
        return;
    }
    // From another thread: the thread releases its tasker only when no poster is inside
    // this block (the counter and the state are seen in opposite orders on both sides).
    struct Use
    {
        std::atomic<int>& users;
        explicit Use(std::atomic<int>& u) : users(u) { users.fetch_add(1, std::memory_order_seq_cst); }
        ~Use() { users.fetch_sub(1, std::memory_order_release); }
    } use(m_taskerUsers);
    AsyncTasker* tasker = m_taskerPtr.load(std::memory_order_seq_cst);
    if (m_state.load(std::memory_order_seq_cst) != StRunning) {
        ICORE_ASSERT_TEXT(tasker != 0, "m_asyncTasker.get() != 0");
        ThrowNotRunning(ESS_HERE);
    }
    ICORE_ASSERT_TEXT(tasker != 0, "m_asyncTasker.get() != 0");
    std::unique_ptr<MsgBase> msg(tasker->MakeTaskMsg(task));
    // If PutMsg throws, msg still owns the message and deletes it. After success the thread may
    // have deleted it already, so the pointer is just released, not used.
    PutMsg(msg.get());
    msg.release();
}

void MsgThread::AsyncVirtualInvoke(IVirtualInvoke* pInvoke)
{
    ICORE_ASSERT_TEXT(pInvoke != 0, "pInvoke != 0");
    // The task owns pInvoke from here, so it is deleted even when the post throws.
    RunAsyncTask(AsyncTaskPtr(new VirtualInvokeTask(pInvoke)));
}

void MsgThread::MsgObjectDestroyed(MsgObject* pObject)
{
    ICORE_ASSERT_TEXT(InCurrentThreadContext(), "false && \"Not in thread context\"");
    if (MsgBase* p = m_processor.RunningMsg())
        ICORE_ASSERT_TEXT(!p->IsDestinationTo(pObject), "!p->IsDestinationTo(pObject) && \"Delete self!\"");
    m_destroyedObjects.fetch_add(1, std::memory_order_relaxed);

    MsgCleanerQueue cleaner;  // deletes after the lock is gone
    if (m_state.load(std::memory_order_acquire) != StStopped) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Takes the external messages over first, so a single pass over the local queue purges
        // both kinds.
        m_localQueue.insert(m_localQueue.end(), m_externalQueue.begin(), m_externalQueue.end());
        m_externalQueue.clear();
        m_externalPending.store(false, std::memory_order_relaxed);
    }
    MoveToCleaner(pObject, m_localQueue, cleaner);

    TimerHooks::NotifyMsgObjectDestroyed(pObject);
    m_threadPool.RemoveTasksFor(pObject);
}

void MsgThread::MoveToCleaner(MsgObject* pObject, std::deque<MsgBase*>& queue, MsgCleanerQueue& cleaner)
{
    const size_t n = queue.size();
    for (size_t k = 0; k < n; ++k) {
        MsgBase* pMsg = queue.front();
        queue.pop_front();
        ICORE_ASSERT_TEXT(pMsg, "pMsg");
        if (pMsg->IsDestinationTo(pObject)) cleaner.Add(pMsg);
        else queue.push_back(pMsg);
    }
}

MsgThread* MsgThread::FindCurrent() { return Registry::Instance().Find(); }

MsgThread& CurrentMsgThread()
{
    MsgThread* p = MsgThread::FindCurrent();
    ICORE_ASSERT_TEXT(p, "p");
    return *p;
}

} // namespace iCore
