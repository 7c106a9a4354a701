#pragma once
// The endpoint's event loop (internal to the media core): readable sockets and
// one-shot timers, dispatched on one worker thread.
//
// Contract: Remove and CancelTimer are synchronous. After they return, the
// callback is neither running nor will it run, unless they are called from
// that very callback (on the worker thread), where they only unregister.
// Callbacks run without any lock of the loop held, so they may add, remove and
// re-arm. The loop has no knowledge of what it serves.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "PjMediaCore/pjlib.h"

struct pj_ioqueue_t {
public:
    using Callback = std::function<void()>;

    pj_ioqueue_t() = default;
    ~pj_ioqueue_t();
    pj_ioqueue_t(const pj_ioqueue_t&) = delete;
    pj_ioqueue_t& operator=(const pj_ioqueue_t&) = delete;

    // Creates the epoll and wake-up descriptors (close-on-exec).
    pj_status_t Init();
    // Starts the worker thread named name (cut to 15 bytes).
    pj_status_t Start(const char* name);
    // Stops and joins the worker; idempotent. Not from the worker itself.
    void Stop();

    // Calls onReadable on the worker while fd is readable (level-triggered).
    // Returns an id > 0, or 0 when the descriptor cannot be watched.
    uint64_t AddReader(int fd, Callback onReadable);
    void Remove(uint64_t id);

    // Calls fn once on the worker after delayMs; returns its id (> 0).
    uint64_t AddTimer(uint32_t delayMs, Callback fn);
    void CancelTimer(uint64_t id);

    bool OnWorker() const { return std::this_thread::get_id() == m_workerId.load(); }
    uint64_t Dispatched() const { return m_dispatched.load(); }

private:
    struct Reader {
        int fd;
        Callback cb;
    };
    struct Timer {
        uint64_t id;
        Callback cb;
    };
    void Run();
    void Wake();
    // Waits under lock until the worker is not running id (unless on the worker).
    void WaitIdle(std::unique_lock<std::mutex>& lock, uint64_t id);

    int m_epoll = -1;
    int m_wake = -1;
    std::thread m_thread;
    std::atomic<std::thread::id> m_workerId{};
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_dispatched{0};

    std::mutex m_mutex;
    std::condition_variable m_idle;
    uint64_t m_nextId = 1;         // guarded by m_mutex
    uint64_t m_running = 0;        // id being dispatched; guarded by m_mutex
    std::map<uint64_t, std::shared_ptr<Reader>> m_readers;          // guarded by m_mutex
    std::multimap<int64_t, Timer> m_timers;                         // due (ms, monotonic) -> timer; guarded
    std::map<uint64_t, int64_t> m_timerDue;                         // id -> due; guarded
};

// Milliseconds and microseconds of CLOCK_MONOTONIC.
int64_t PjMonotonicMs();
int64_t PjMonotonicUs();
