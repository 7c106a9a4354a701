#pragma once
#include <mutex>

#include <boost/noncopyable.hpp>

namespace Platform {

// The program's recursive mutex: the thread that holds it may lock it again (and must
// unlock it as often). lock()/unlock()/try_lock(), so it fits std::lock_guard.
class MutexRecursive : boost::noncopyable
{
public:
    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }
    bool try_lock() { return m_mutex.try_lock(); }

private:
    std::recursive_mutex m_mutex;
};

} // namespace Platform
