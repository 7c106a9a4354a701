#pragma once
#include <memory>
#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ESS/Assert.h"
#include "Utils/Core/FuncRAII.h"
#include "Utils/Core/IBasicInterface.h"

namespace Utils {

// The subscriber's side of a notification: the listener stays subscribed while any
// copy of the handle lives. Drop every handle before the notification dies.
using NotificationHandle = boost::shared_ptr<IVirtualDestroy>;

namespace details {

// Serialises subscription, removal and broadcast; recursive, so a listener may touch
// other notifications on the same thread.
class NotificationStrategyThreadSafe
{
public:
    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }
private:
    std::recursive_mutex m_mutex;
};

// No lock: the notification is used by one thread at a time.
class NotificationStrategyThreadUnsafe
{
public:
    void lock() {}
    void unlock() {}
};

// Removes every occurrence of value, keeping the order of the rest; returns the count.
template<class TList, class TValue>
size_t RemoveAllByValue(TList& list, const TValue& value)
{
    auto it = std::remove(list.begin(), list.end(), value);
    size_t removed = size_t(list.end() - it);
    list.erase(it, list.end());
    return removed;
}

} // namespace details

// A list of listeners that receive values of type T (a value type or a constant
// reference), called in subscription order on the broadcasting thread. Misuse is fatal:
// subscribing, dropping a handle or broadcasting again during a broadcast of the same
// notification. The count-changed callback runs under the lock after each change.
template<class T, class Strategy = details::NotificationStrategyThreadSafe>
class Notification : boost::noncopyable
{
public:
    using Listener = boost::function<void(T)>;
    using CountChanged = boost::function<void(unsigned)>;

    class HandleImpl : public IVirtualDestroy, boost::noncopyable
    {
    public:
        HandleImpl(const Listener& fn, const boost::function<void(HandleImpl*)>& remove)
            : m_fn(fn), m_remove(remove) {}
        ~HandleImpl() override { m_remove(this); }
        void Call(const T& value) const { m_fn(value); }
    private:
        Listener m_fn;
        boost::function<void(HandleImpl*)> m_remove;
    };

    explicit Notification(const CountChanged& countChanged = CountChanged())
        : m_countChanged(countChanged) {}

    NotificationHandle CreateHandle(const Listener& fn)
    {
        std::lock_guard<Strategy> lock(m_strategy);
        ESS_ASSERT(!m_readOnlyMode);
        ESS_ASSERT(fn);
        // A handle that outlives the notification no longer touches it.
        std::weak_ptr<int> life = m_life;
        NotificationHandle h(new HandleImpl(fn, [this, life](HandleImpl* p) {
            if (life.lock()) Remove(p);
        }));
        m_list.push_back(static_cast<HandleImpl*>(h.get()));
        if (m_countChanged) m_countChanged(unsigned(m_list.size()));
        return h;
    }

    void ForeachItem(const boost::function<void(HandleImpl*)>& fn) const
    {
        std::lock_guard<Strategy> lock(m_strategy);
        ESS_ASSERT(!m_readOnlyMode);
        m_readOnlyMode = true;
        FuncRAII clear([this] { m_readOnlyMode = false; });
        for (HandleImpl* p : m_list) fn(p);
    }

    // Each listener gets its own copy of a value type.
    void Notify(const T& value) const
    {
        ForeachItem([&value](HandleImpl* p) { p->Call(value); });
    }

    unsigned Count() const
    {
        std::lock_guard<Strategy> lock(m_strategy);
        return unsigned(m_list.size());
    }

private:
    void Remove(HandleImpl* p)
    {
        std::lock_guard<Strategy> lock(m_strategy);
        if (m_readOnlyMode) ESS_HALT(L"Read only mode");
        using details::RemoveAllByValue;
        ESS_ASSERT(RemoveAllByValue( m_list, p ) == 1);
        if (m_countChanged) m_countChanged(unsigned(m_list.size()));
    }

    mutable Strategy m_strategy;
    std::vector<HandleImpl*> m_list;
    std::shared_ptr<int> m_life = std::make_shared<int>(0);  // expires with the notification
    CountChanged m_countChanged;
    mutable bool m_readOnlyMode = false;
};

} // namespace Utils
