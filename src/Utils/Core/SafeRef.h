#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <type_traits>

#include "ESS/Assert.h"
#include "Utils/Core/IBasicInterface.h"

namespace Utils {

// Base of every safe reference.
class BaseSafeRef
{
public:
    virtual std::string Describe() const = 0;
    virtual ~BaseSafeRef() = default;
};

// The target side: counts the references held on it. Any thread. IncSafeRef returns
// the count itself, which the reference drops again directly: the last references may
// go on another thread while the target's destructors have begun (an object of a
// message thread waits for them in its destructor), when a call through the target's
// virtual table would race with the destructors rewriting it.
class ISafeRefOwner : public IBasicInterface
{
public:
    virtual std::atomic<int>* IncSafeRef(BaseSafeRef* ref) = 0;
    virtual void DecSafeRef(BaseSafeRef* ref) const = 0;
};

// Drops one reference from a count that IncSafeRef returned; more drops than
// references is fatal ("prevVal > 0").
inline void DropSafeRef(std::atomic<int>& count)
{
    const int prevVal = count.fetch_sub(1);
    ESS_ASSERT(prevVal > 0);
}

// A counted non-owning reference. The target never waits for its references: if it
// dies while any is left the process stops with a report naming the target's type and
// the count (see SafeRefServer). Made, copied and dropped on any thread; using a null
// reference is fatal ("m_pIntf").
template<class T>
class SafeRef : public BaseSafeRef
{
public:
    SafeRef(T* p = nullptr) : m_pIntf(p) { Attach(); }
    SafeRef(const SafeRef& other) : m_pIntf(other.m_pIntf) { Attach(); }
    SafeRef& operator=(const SafeRef& other)
    {
        if (this == &other) return *this;
        Detach();
        m_pIntf = other.m_pIntf;
        Attach();
        return *this;
    }
    ~SafeRef() override { Detach(); }

    T* operator->() const
    {
        ESS_ASSERT(m_pIntf);
        return m_pIntf;
    }
    T& operator*() const
    {
        ESS_ASSERT(m_pIntf);
        return *m_pIntf;
    }

    std::string Describe() const override { return "<unsupported>"; }

private:
    void Attach()
    {
        m_pCount = nullptr;
        if (!m_pIntf) return;
        ISafeRefOwner* owner = const_cast<std::remove_const_t<T>*>(m_pIntf);
        m_pCount = owner->IncSafeRef(this);
    }
    void Detach()
    {
        if (m_pCount) DropSafeRef(*m_pCount);
        m_pCount = nullptr;
    }

    std::atomic<int>* m_pCount = nullptr;
    T* m_pIntf;
};

// Base of a safe-reference target. Its destructor checks that no reference is left;
// otherwise it ends the process with "~SafeRefServer <count> TYPE {<type>}", where type
// is the most-derived type of the target when the first reference was made.
// Dropping more references than were made is fatal ("prevVal > 0").
class SafeRefServer : public virtual ISafeRefOwner
{
public:
    SafeRefServer() = default;
    ~SafeRefServer() override;

    std::atomic<int>* IncSafeRef(BaseSafeRef* ref) override;
    void DecSafeRef(BaseSafeRef* ref) const override;

    int SafeRefCount() const { return m_count.load(); }

private:
    mutable std::atomic<int> m_count{0};
    std::once_flag m_typeOnce;
    std::string m_typeText;
};

} // namespace Utils
