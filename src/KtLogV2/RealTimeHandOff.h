#pragma once
// Log records of real-time threads (audio devices, the media network loop). Such a
// thread must never wait for the log root's mutex, an output or a disk: its records go
// to a bounded queue that a writer thread of the root delivers. When the queue is full
// a record is dropped and counted; the writer reports the count once it has room.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "KtLogV2/KtLogRecordV2.h"

namespace KtLogV2 {

// Marks the calling thread real-time for the scope's life (nestable). Its records are
// handed off in every log root.
class RealTimeThreadScope
{
public:
    RealTimeThreadScope();
    ~RealTimeThreadScope();
    RealTimeThreadScope(const RealTimeThreadScope&) = delete;
    RealTimeThreadScope& operator=(const RealTimeThreadScope&) = delete;

private:
    bool m_previous;
};
bool IsRealTimeThread();

// The queue and its writer thread. Push from any thread (never blocks beyond a short
// queue lock, and allocates only while a record's strings outgrow those of the slot it
// reuses); deliver runs on the writer thread with the records in push order, then with
// the number of records dropped since the last report (0: none).
class RecordHandOff
{
public:
    using DeliverFn = std::function<void(const LogRecord& record)>;
    using DroppedFn = std::function<void(std::uint64_t dropped)>;

    static constexpr std::size_t c_capacity = 1024;

    // Nothing runs until the first Push.
    RecordHandOff(DeliverFn deliver, DroppedFn dropped);
    // Delivers what is queued, then joins the writer.
    ~RecordHandOff();
    RecordHandOff(const RecordHandOff&) = delete;
    RecordHandOff& operator=(const RecordHandOff&) = delete;

    // False when the queue was full (the record is counted as dropped).
    bool Push(const LogRecord& record);
    // Waits until every record pushed before the call has been delivered. Not on the
    // writer thread; not on a real-time thread.
    void Flush();
    std::uint64_t Dropped() const;

private:
    void Run();

    DeliverFn m_deliver;
    DroppedFn m_droppedFn;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;      // the writer: records or quit
    std::condition_variable m_progress;  // Flush: delivered moved on
    std::vector<LogRecord> m_ring;       // slots reused: strings keep their capacity
    std::size_t m_head = 0;              // m_mutex
    std::size_t m_count = 0;             // m_mutex
    std::uint64_t m_pushed = 0;          // m_mutex
    std::uint64_t m_delivered = 0;       // m_mutex
    std::uint64_t m_dropped = 0;         // m_mutex
    std::uint64_t m_droppedReported = 0; // m_mutex
    bool m_quit = false;                 // m_mutex
    std::once_flag m_startOnce;
    std::thread m_writer;                // started with the first record
};

} // namespace KtLogV2
