#pragma once
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>

namespace Utils {

namespace details {
// Runs an unlock step; an exception escaping it is a fatal halt tagged "Utils::LockGuard".
void RunGuardedUnlock(const boost::function<void()>& unlock) noexcept;
}

// Locks any mutex with lock()/unlock() (QMutex, std::mutex, Platform::Mutex...) for the
// scope and keeps the unlock step, so one guard type serves every mutex. Owner's
// thread only; the mutex must outlive the guard.
class LockGuard : boost::noncopyable
{
public:
    template<class TMutex>
    explicit LockGuard(TMutex& mutex)
    {
        mutex.lock();
        m_unlock = [&mutex] { mutex.unlock(); };
    }

    ~LockGuard()
    {
        if (m_unlock.empty()) return;
        details::RunGuardedUnlock(m_unlock);
        m_unlock.clear();
    }

private:
    boost::function<void()> m_unlock;
};

} // namespace Utils
