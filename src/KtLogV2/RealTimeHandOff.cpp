/*
 * Moves log records from threads that must not wait to a writer thread that may. Push copies a
 * record into a fixed ring under a short lock, and Run takes records out and calls the callbacks
 * with the lock released. Running totals of pushed, delivered, dropped and reported records let
 * Flush know when its share is done. A thread-local flag, set by a scope object, tells whether the
 * current thread counts as real-time.
 */
#include "KtLogV2/RealTimeHandOff.h"

#include <pthread.h>

#include <utility>

#include "ESS/Assert.h"

namespace KtLogV2 {

namespace {
thread_local bool t_realTime = false;
} // namespace

// Saving the previous value makes scopes nest: leaving an inner one keeps the thread marked until
// the outermost ends.
RealTimeThreadScope::RealTimeThreadScope() : m_previous(t_realTime) { t_realTime = true; }
RealTimeThreadScope::~RealTimeThreadScope() { t_realTime = m_previous; }
bool IsRealTimeThread() { return t_realTime; }

RecordHandOff::RecordHandOff(DeliverFn deliver, DroppedFn dropped)
    : m_deliver(std::move(deliver)), m_droppedFn(std::move(dropped))
{
    ESS_ASSERT(m_deliver && m_droppedFn);
}

RecordHandOff::~RecordHandOff()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex, so the writer cannot miss the wake-up between testing its condition
        // and going to sleep.
        m_quit = true;
    }
    m_wake.notify_all();
    if (m_writer.joinable()) m_writer.join();
}

bool RecordHandOff::Push(const LogRecord& record)
{
    // The writer and the queue come with the first record: a process without
    // real-time threads (the plug-in) has neither.
    std::call_once(m_startOnce, [this] {
        // Holding the mutex makes the new thread wait in Run until m_writer is assigned, which
        // Flush reads under the same lock.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ring.resize(c_capacity);
        m_writer = std::thread([this] { Run(); });
    });
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_count == m_ring.size()) {
            ++m_dropped;
            return false;
        }
        // The free slot follows the newest record and wraps: with head 1000 and count 30 it is
        // 1030 % 1024 = 6.
        m_ring[(m_head + m_count) % m_ring.size()] = record;
        ++m_count;
        ++m_pushed;
    }
    m_wake.notify_one();
    return true;
}

void RecordHandOff::Flush()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The writer would wait for its own progress and never wake.
    ESS_ASSERT(!m_writer.joinable() || std::this_thread::get_id() != m_writer.get_id());
    // Totals are fixed at entry, so records pushed during the wait do not prolong it.
    const std::uint64_t target = m_pushed;
    const std::uint64_t dropped = m_dropped;
    m_progress.wait(lock, [&] { return m_delivered >= target && m_droppedReported >= dropped; });
}

std::uint64_t RecordHandOff::Dropped() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dropped;
}

namespace {
// An output that throws loses that record, never the writer.
template<class F>
void Guarded(F&& f)
{
    try {
        f();
    } catch (...) {
    }
}
} // namespace

void RecordHandOff::Run()
{
    pthread_setname_np(pthread_self(), "log-handoff");
    LogRecord record;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] { return m_quit || m_count > 0 || m_droppedReported != m_dropped; });
        if (m_count > 0) {
            // Swapped out, so the slot keeps the buffers of an earlier record for reuse.
            std::swap(record, m_ring[m_head]);
            m_head = (m_head + 1) % m_ring.size();
            --m_count;
            lock.unlock();
            Guarded([&] { m_deliver(record); });
            lock.lock();
            // Counted after delivery, and also when the callback threw; otherwise Flush would wait
            // for ever.
            ++m_delivered;
        } else if (m_droppedReported != m_dropped) {
            // Reached with an empty ring, so queued records go out before the report. Drops that
            // occur during the callback stay above upTo and get a report of their own.
            const std::uint64_t upTo = m_dropped;
            const std::uint64_t dropped = upTo - m_droppedReported;
            lock.unlock();
            Guarded([&] { m_droppedFn(dropped); });
            lock.lock();
            m_droppedReported = upTo;  // after the report, for Flush
        } else {
            return;  // quit with nothing left
        }
        m_progress.notify_all();
    }
}

} // namespace KtLogV2
