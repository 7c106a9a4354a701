/*
 * Runs queued functions one after another on a worker thread of its own. Exec only puts a function
 * in the queue, while ExecSync also waits on an event that the queued wrapper signals. Stopping is
 * itself a queued item, so it takes its turn behind earlier work.
 */
#include "Utils/BackgroundThread.h"

#include <boost/optional.hpp>

#include "ESS/Assert.h"
#include "Platform/Base/ThreadId.h"
#include "Utils/Core/FuncRAII.h"
#include "Utils/Core/MutexedQueue.h"
#include "Utils/Core/StringUtils.h"
#include "Utils/ThreadRunFn.h"
#include "Utils/Core/ThreadSyncEvent.h"

namespace Utils {

namespace {

class Bt : public IWorkerThread
{
public:
    explicit Bt(const std::string& name) : m_name(name)
    {
        m_thread = ThreadRunFn([this] { Loop(); }, name);
        // Waits for the worker's first item, by which time Loop has set m_id. ExecSync can't be
        // used here, as it asserts m_id first.
        ExecSyncImpl([] {}, ThreadSyncEvent::Infinite);
        ESS_ASSERT(m_id);
    }

    ~Bt() override
    {
        if (m_id && Platform::CurrentThreadId() == *m_id)
            ESS_HALT(L"Background thread \"" + Utf8ToUnicode(m_name) +
                     L"\" destroyed on its own worker thread: it would join itself");
        // With A and B waiting, the worker runs A, B, then this item, and leaves Loop. It must be
        // queued before the join below, which would otherwise never end.
        Exec([this] { m_stop = true; });
        m_thread.reset();
    }

    void Exec(const boost::function<void()>& f) override
    {
        ESS_ASSERT(f);
        m_queue.Put(f);
    }

    bool ExecSync(const boost::function<void()>& f, unsigned timeoutMs) override
    {
        ESS_ASSERT(m_id);
        ESS_ASSERT(f);
        // A worker waiting for itself would block, so f runs here, ahead of items still queued.
        if (Platform::CurrentThreadId() == *m_id) {
            f();
            return true;
        }
        return ExecSyncImpl(f, timeoutMs);
    }

private:
    bool ExecSyncImpl(const boost::function<void()>& fn, unsigned timeoutMs)
    {
        ESS_ASSERT(fn);
        // The queued item holds the event too, so it can still signal after the caller has timed
        // out.
        ThreadSyncEventPtr event(new ThreadSyncEvent(true));
        Exec([fn, event] {
            FuncRAII ready([event] { ReadyEvent(event); });
            fn();
        });
        return event->Wait(timeoutMs);
    }

    void Loop()
    {
        m_id = Platform::CurrentThreadId();
        while (!m_stop) {
            boost::optional<boost::function<void()>> item = m_queue.Get(MutexedQueue<int>::Infinite);
            ESS_ASSERT(item);
            (*item)();
        }
    }

    const std::string m_name;
    bool m_stop = false;  // worker thread only
    MutexedQueue<boost::function<void()>> m_queue;
    boost::optional<Platform::ThreadId> m_id;  // written by the worker before its first item
    std::unique_ptr<IVirtualDestroy> m_thread;
};

} // namespace

std::unique_ptr<IWorkerThread> CreateBackgroundThread(const std::string& name)
{
    return std::make_unique<Bt>(name);
}

} // namespace Utils
