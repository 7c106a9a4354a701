#pragma once
#include <list>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ESS/Assert.h"
#include "Utils/Core/IBasicInterface.h"
#include "Utils/Core/ThreadContextChecker.h"

namespace Utils {

namespace detail {

// One side of a host/reference binding; Delete: the other side is going away.
class IWeakRef : public IBasicInterface
{
public:
    virtual void Delete(const IWeakRef* sender) = 0;
};

} // namespace detail

template<class T> class WeakRef;

// Hands out weak references to values; when the host dies every reference it made
// turns invalid. The host, and every creation and release of its references while it
// lives, belong to the thread that created the host (fatal otherwise, "Current()").
class WeakRefHost : public detail::IWeakRef, boost::noncopyable
{
public:
    WeakRefHost() = default;
    ~WeakRefHost() override;

    template<class T>
    WeakRef<T> Create(const T& value);

    // A reference made by this host is going away; fatal when it is not bound.
    void Delete(const detail::IWeakRef* ref) override;

private:
    ThreadContextChecker m_checker{true};
    std::list<detail::IWeakRef*> m_binds;
};

// A copyable weak reference; copies share one binding, released with the last copy.
// Reading the value of an invalid reference is fatal ("Valid()"), so test Valid first.
template<class T>
class WeakRef
{
public:
    WeakRef() = default;

    bool Valid() const { return m_body && m_body->m_pOwner; }

    const T& Value() const
    {
        ESS_ASSERT(m_body != 0);
        ESS_ASSERT(Valid());
        return m_body->m_value;
    }

private:
    friend class WeakRefHost;

    class Body : public detail::IWeakRef, boost::noncopyable
    {
    public:
        Body(WeakRefHost* owner, const T& value) : m_pOwner(owner), m_value(value) {}
        ~Body() override
        {
            if (m_pOwner) m_pOwner->Delete(this);
        }
        void Delete(const detail::IWeakRef* pSender) override
        {
            ESS_ASSERT(m_pOwner == pSender);
            m_pOwner = nullptr;
        }

        WeakRefHost* m_pOwner;
        T m_value;
    };

    explicit WeakRef(Body* body) : m_body(body) {}

    boost::shared_ptr<Body> m_body;
};

template<class T>
WeakRef<T> WeakRefHost::Create(const T& value)
{
    m_checker.Assert();
    auto* pBody = new typename WeakRef<T>::Body(this, value);
    ESS_ASSERT(pBody != 0);
    m_binds.push_back(pBody);
    return WeakRef<T>(pBody);
}

} // namespace Utils
