/*
 * Runs work on a chosen thread, either posted or waited for, and checks that calls come from the
 * expected thread. RunSync calls directly when already on the target; otherwise RunSyncImpl
 * records the wait in the process-wide detector, posts through RunAsync and blocks on an event.
 * The posted work removes the record and sets the event when it ends. Each context shares an alive
 * flag with the work it posted, and work that starts after the flag is cleared does nothing.
 */
#include "Utils/Core/ThreadContext.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "ESS/Assert.h"
#include "Utils/Core/StringUtils.h"
#include "Utils/Core/ThreadContextChecker.h"
#include "Utils/Core/ThreadNames.h"
#include "Utils/Core/ThreadSyncEvent.h"

namespace Utils {

namespace {

// Who waits synchronously on whom right now. Only direct waits between two threads are
// seen; longer cycles end in the waiters' time-outs.
class DeadlockDetector
{
public:
    using Pair = std::pair<Platform::ThreadId, Platform::ThreadId>;  // waiter, target

    // Records a wait and returns the function that removes it. That function runs on the target
    // thread, not on the waiter.
    boost::function<void()> RegisterBlock(Platform::ThreadId waiter, Platform::ThreadId target)
    {
        const Pair p(waiter, target);
        {
            // Both tests and the insertion share one lock, so of two threads starting opposite
            // waits the second always sees the first: with A -> B recorded, B -> A halts.
            std::lock_guard<std::mutex> lock(m_mutex);
            if (Contains(p)) Fail("duplicate", p);
            if (Contains(Pair(target, waiter))) Fail("Deadlock detected", p);
            m_blocks.push_back(p);
        }
        return [this, p] { Remove(p); };
    }

    [[noreturn]] static void Fail(const std::string& text, const Pair& p)
    {
        ESS_HALT(Utf8ToUnicode(text + "; " + ThreadText(p.first) + " -> " + ThreadText(p.second)));
    }

private:
    bool Contains(const Pair& p) const
    {
        return std::find(m_blocks.begin(), m_blocks.end(), p) != m_blocks.end();
    }

    void Remove(const Pair& p)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto i = std::find(m_blocks.begin(), m_blocks.end(), p);
        ESS_ASSERT(i != m_blocks.end());
        m_blocks.erase(i);
    }

    std::mutex m_mutex;
    std::vector<Pair> m_blocks;
};

DeadlockDetector g_detector;

} // namespace

ThreadContext::ThreadContext(const RunInThreadFn& runInThreadFn, bool currentThread,
                             boost::optional<Platform::ThreadId> id)
    : m_alive(new std::atomic<bool>(true)), m_runInThreadFn(runInThreadFn)
{
    ESS_ASSERT(runInThreadFn);
    if (id) {
        m_id = id;
    } else if (currentThread) {
        m_id = Platform::CurrentThreadId();
    } else {
        Platform::ThreadId learnt = 0;  // written on the target, read after the wait
        // Goes straight to RunSyncImpl because RunSync would ask IsCurrent, which needs the id.
        // With no id yet, this wait is not recorded in the detector.
        RunSyncImpl([&learnt] { learnt = Platform::CurrentThreadId(); }, Infinite);
        m_id = learnt;
    }
}

ThreadContext::ThreadContext(const ThreadContext& other)
    : m_alive(new std::atomic<bool>(true)), m_runInThreadFn(other.m_runInThreadFn), m_id(other.m_id)
{
}

ThreadContext& ThreadContext::operator=(const ThreadContext& other)
{
    // The old flag is released, not cleared: work posted before still runs.
    m_alive.reset(new std::atomic<bool>(true));
    m_runInThreadFn = other.m_runInThreadFn;
    m_id = other.m_id;
    return *this;
}

ThreadContext::~ThreadContext()
{
    // Stops only work that has not started; a function already past its check runs to its end.
    m_alive->store(false);
    m_runInThreadFn.clear();
}

bool ThreadContext::IsCurrent() const
{
    ESS_ASSERT(m_id);
    return Platform::CurrentThreadId() == *m_id;
}

void ThreadContext::RunAsync(const boost::function<void()>& fn, int delayMs) const
{
    ESS_ASSERT(fn);
    boost::shared_ptr<std::atomic<bool>> alive(m_alive);
    // Holds the flag and fn by value and not the context, so it can still run its check after the
    // context is gone.
    boost::function<void()> wrapper = [alive, fn] {
        ESS_ASSERT(alive.get() != 0);
        if (!alive->load()) return;
        fn();
    };
    m_runInThreadFn(wrapper, delayMs);  // empty: boost::bad_function_call
}

void ThreadContext::RunSync(const boost::function<void()>& fn, unsigned timeoutMs) const
{
    ESS_ASSERT(fn);
    // Posting to the own thread and then waiting would block the very thread that has to run fn.
    if (IsCurrent()) {
        fn();
        return;
    }
    RunSyncImpl(fn, timeoutMs);
}

void ThreadContext::RunSyncImpl(const boost::function<void()>& fn, unsigned timeoutMs) const
{
    ESS_ASSERT(fn);
    boost::function<void()> guard;
    if (m_id) guard = g_detector.RegisterBlock(Platform::CurrentThreadId(), *m_id);

    ThreadSyncEventPtr event(new ThreadSyncEvent(true));
    RunAsync([fn, event, guard] {
        // Also when fn throws: drop the record first, then wake the waiter.
        struct Finish
        {
            const boost::function<void()>& guard;
            const ThreadSyncEventPtr& event;
            ~Finish()
            {
                // The order matters: a waiter woken first could start its next call while the old
                // pair is still recorded, and would halt with "duplicate".
                if (guard) guard();
                ReadyEvent(event);
            }
        } finish{guard, event};
        fn();
    }, 0);

    const unsigned timeout = timeoutMs;
    // Returns only once fn has ended, since a time-out is fatal. That is why fn may refer to the
    // caller's locals, as the constructor does with learnt.
    ESS_ASSERT(event->Wait(timeout));
}

ThreadContextChecker::ThreadContextChecker(bool checkOnDestroy)
    : m_empty(false), m_owner(Platform::CurrentThreadId()), m_checkOnDestroy(checkOnDestroy)
{
}

ThreadContextChecker ThreadContextChecker::MakeEmpty()
{
    // Built with checkOnDestroy off, so an empty checker can be destroyed on any thread.
    ThreadContextChecker c(false);
    c.m_empty = true;
    c.m_owner = 0;
    return c;
}

ThreadContextChecker::~ThreadContextChecker()
{
    if (m_checkOnDestroy) Assert();
}

bool ThreadContextChecker::Current() const
{
    ESS_ASSERT(!m_empty);
    return Platform::CurrentThreadId() == m_owner;
}

void ThreadContextChecker::Assert() const
{
    // Has to come first, because Current is fatal on an empty checker.
    if (m_empty) return;
    ESS_ASSERT(Current());
}

} // namespace Utils
