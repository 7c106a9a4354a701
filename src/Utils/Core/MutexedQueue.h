#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>

#include "ESS/Assert.h"

namespace Utils {

// First-in first-out queue guarded by a mutex. Any number of threads may Put and Get;
// each Put wakes at most one waiting Get. Items left at destruction are destroyed
// without being returned.
template<class T>
class MutexedQueue : boost::noncopyable
{
public:
    static constexpr unsigned Infinite = 0xFFFFFFFFu;

    void Put(const T& item)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.push_back(item);
        }
        m_cond.notify_one();
    }

    // The front item, or none when nothing arrived within timeoutMs (0 never waits,
    // Infinite waits without limit). The wait never exceeds timeoutMs in total, also
    // across wake-ups that find the queue empty.
    boost::optional<T> Get(unsigned timeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        auto hasItem = [this] { return !m_queue.empty(); };
        if (timeoutMs == Infinite) {
            m_cond.wait(lock, hasItem);
        } else if (!m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), hasItem)) {
            return boost::none;
        }
        ESS_ASSERT(!m_queue.empty());
        boost::optional<T> item(std::move(m_queue.front()));
        m_queue.pop_front();
        return item;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<T> m_queue;
};

} // namespace Utils
