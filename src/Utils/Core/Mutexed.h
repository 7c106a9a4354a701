#pragma once
#include <utility>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ESS/Assert.h"

namespace Utils {

// One value of T behind its own mutex M. The body is shared (boost::shared_ptr<Mutexed>)
// by every party that uses the value; access only through a Ptr, which holds the lock
// for its lifetime. With a recursive M the thread that holds a Ptr may make another.
// Fatal "m_p != 0": a Ptr on an empty body, a move from or a use of an empty Ptr.
template<class T, class M>
class Mutexed : boost::noncopyable
{
public:
    template<class... Args>
    explicit Mutexed(Args&&... args) : m_value(std::forward<Args>(args)...) {}

    class Ptr : boost::noncopyable
    {
    public:
        explicit Ptr(Mutexed* p) : m_p(p)
        {
            ESS_ASSERT(m_p != 0);
            m_p->m_mutex.lock();
        }
        explicit Ptr(const boost::shared_ptr<Mutexed>& body) : Ptr(body.get()) {}
        Ptr(Ptr&& other) : m_p(other.m_p)
        {
            ESS_ASSERT(m_p != 0);
            other.m_p = nullptr;
        }
        ~Ptr()
        {
            if (m_p) m_p->m_mutex.unlock();
        }

        T* operator->() const { return &Get(); }
        T& operator*() const { return Get(); }
        T& Get() const
        {
            ESS_ASSERT(m_p != 0);
            return m_p->m_value;
        }

    private:
        Mutexed* m_p;
    };

private:
    M m_mutex;
    T m_value;
};

} // namespace Utils
