/*
 * Serves readable descriptors and one-shot timers on a single worker thread built on epoll. Init
 * has to succeed before Start or any registration, because readers and wake-ups go through the
 * descriptors it makes. Run finds each due entry under m_mutex, notes its id in m_running, and
 * calls it with the mutex released. Remove and CancelTimer take the entry out and then wait on
 * m_idle until m_running is no longer that id. Stop sets m_stop and writes to the eventfd, so a
 * blocked epoll_wait returns and the thread can be joined.
 */
#include "PjMediaCore/EventLoop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "KtLogV2/RealTimeHandOff.h"

int64_t PjMonotonicUs()
{
    timespec ts;
    // The monotonic clock does not follow changes of the wall time, so timers neither jump nor
    // stall with them.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t PjMonotonicMs() { return PjMonotonicUs() / 1000; }

pj_ioqueue_t::~pj_ioqueue_t()
{
    // The worker uses both descriptors, so it has to end before they are closed. A value of -1
    // marks one that Init did not get to.
    Stop();
    if (m_epoll >= 0) close(m_epoll);
    if (m_wake >= 0) close(m_wake);
}

pj_status_t pj_ioqueue_t::Init()
{
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll < 0) return pj_get_os_error();
    // Non-blocking, so the loop in Run that empties it ends instead of hanging once the counter is
    // zero.
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0) return pj_get_os_error();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;  // id 0 is the wake-up descriptor
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &ev) != 0) return pj_get_os_error();
    return PJ_SUCCESS;
}

pj_status_t pj_ioqueue_t::Start(const char* name)
{
    if (m_thread.joinable()) return PJ_EINVALIDOP;
    // Cleared so that the loop can be started again after a Stop.
    m_stop = false;
    std::string n = name ? name : "pjmedia";
    try {
        m_thread = std::thread([this, n] {
            // Linux takes 15 bytes plus the terminator; a longer name would be refused and the
            // thread left without it.
            pthread_setname_np(pthread_self(), n.substr(0, 15).c_str());
            const KtLogV2::RealTimeThreadScope realTime;  // media packets: logs are handed off
            // Set by the worker itself before Run, so OnWorker already holds in the first
            // callback.
            m_workerId = std::this_thread::get_id();
            Run();
        });
    } catch (const std::system_error& e) {
        return PJ_STATUS_FROM_OS(e.code().value());
    }
    return PJ_SUCCESS;
}

void pj_ioqueue_t::Stop()
{
    if (!m_thread.joinable()) return;
    // The flag goes up before the wake-up; the other way round the worker could use up the
    // wake-up, still see false and block again.
    m_stop = true;
    Wake();
    m_thread.join();
    m_workerId = std::thread::id();
}

void pj_ioqueue_t::Wake()
{
    uint64_t one = 1;
    ssize_t r = write(m_wake, &one, sizeof(one));
    (void)r;  // a full counter already wakes the loop
}

uint64_t pj_ioqueue_t::AddReader(int fd, Callback onReadable)
{
    // Held over both steps: an event that arrives at once makes the worker wait for the lock, and
    // it then finds the reader in the map.
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint64_t id = m_nextId++;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
    m_readers[id] = std::make_shared<Reader>(Reader{fd, std::move(onReadable)});
    return id;
}

void pj_ioqueue_t::WaitIdle(std::unique_lock<std::mutex>& lock, uint64_t id)
{
    // On the worker the running callback is the caller itself, so waiting would never end.
    if (OnWorker()) return;
    m_idle.wait(lock, [&] { return m_running != id; });
}

void pj_ioqueue_t::Remove(uint64_t id)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    auto it = m_readers.find(id);
    if (it == m_readers.end()) return;
    // The descriptor must still be open here, so callers remove the reader before they close it.
    epoll_ctl(m_epoll, EPOLL_CTL_DEL, it->second->fd, nullptr);
    m_readers.erase(it);
    WaitIdle(lock, id);
}

uint64_t pj_ioqueue_t::AddTimer(uint32_t delayMs, Callback fn)
{
    uint64_t id;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        id = m_nextId++;
        const int64_t due = PjMonotonicMs() + delayMs;
        // Several timers may be due in the same millisecond, hence a multimap; m_timerDue leads
        // from an id back to its key.
        m_timers.emplace(due, Timer{id, std::move(fn)});
        m_timerDue[id] = due;
    }
    // The worker may be asleep with a timeout worked out before this timer existed.
    Wake();
    return id;
}

void pj_ioqueue_t::CancelTimer(uint64_t id)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    auto d = m_timerDue.find(id);
    if (d != m_timerDue.end()) {
        auto range = m_timers.equal_range(d->second);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second.id == id) {
                m_timers.erase(it);
                break;
            }
        }
        m_timerDue.erase(d);
    }
    // Waits even when the id was not found: Run takes a timer out of both maps before calling it,
    // so it may be running right now.
    WaitIdle(lock, id);
}

void pj_ioqueue_t::Run()
{
    epoll_event events[16];
    while (!m_stop) {
        int timeout = -1;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_timers.empty()) {
                const int64_t wait = m_timers.begin()->first - PjMonotonicMs();
                // No timer means no timeout, an overdue one gives 0, and a distant one is capped:
                // a timer 5000 ms away is looked at again after 1000.
                timeout = wait < 0 ? 0 : (wait > 1000 ? 1000 : static_cast<int>(wait));
            }
        }
        const int n = epoll_wait(m_epoll, events, 16, timeout);
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < n && !m_stop; ++i) {
            const uint64_t id = events[i].data.u64;
            if (id == 0) {
                uint64_t v;
                // One read resets the counter and the next fails, which ends the loop. Left
                // unread, the level-triggered descriptor would wake epoll_wait over and over.
                while (read(m_wake, &v, sizeof(v)) > 0) {
                }
                continue;
            }
            std::shared_ptr<Reader> r;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                auto it = m_readers.find(id);
                // A callback earlier in this batch, or another thread, may have removed the reader
                // after epoll reported it.
                if (it == m_readers.end()) continue;
                // The shared copy keeps the callback alive while it runs, even if it removes
                // itself from the map.
                r = it->second;
                // Set under the same lock as the lookup, so a Remove either comes first and the
                // lookup fails, or sees the id and waits.
                m_running = id;
            }
            r->cb();
            ++m_dispatched;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_running = 0;
            }
            m_idle.notify_all();
        }
        // Due timers, one at a time so that a cancel in between is honoured.
        for (;;) {
            Timer t;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_stop || m_timers.empty() || m_timers.begin()->first > PjMonotonicMs()) break;
                // Taken out of both maps before the call, so the callback can add timers freely.
                t = std::move(m_timers.begin()->second);
                m_timers.erase(m_timers.begin());
                m_timerDue.erase(t.id);
                m_running = t.id;
            }
            t.cb();
            ++m_dispatched;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_running = 0;
            }
            m_idle.notify_all();
        }
    }
}
