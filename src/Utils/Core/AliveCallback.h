#pragma once
#include <utility>

#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "ESS/Assert.h"
#include "Utils/Core/ThreadContextChecker.h"

namespace Utils {

namespace details {

// The alive flag is a plain bool touched only on the owner thread, each access checked.
struct AliveCallbackStrategyThreadUnsafe
{
};

} // namespace details

// Wraps completion handlers so that they run only while their owner lives. The owner
// (the constructing thread) renews or destroys it; every handler wrapped before that
// becomes a no-op at once. Wrapped handlers may be copied, posted and dropped on any
// thread but must be called on the owner thread (fatal "Current()", even for a dead
// owner). The last release of the shared checker must happen on the owner thread too.
template<class Strategy = details::AliveCallbackStrategyThreadUnsafe>
class AliveCallback
{
public:
    using CheckerPtr = boost::shared_ptr<ThreadContextChecker>;

    // The shared token of one generation of handlers.
    class Proxy
    {
    public:
        explicit Proxy(const CheckerPtr& checker) : m_checker(checker) {}

        // Sig is void(Args...): no argument, one or two.
        template<class Sig>
        boost::function<Sig> MakeCallback(const boost::shared_ptr<Proxy>& ptr, const boost::function<Sig>& fn) const
        {
            ESS_ASSERT(ptr.get() == this);
            return Wrap<Sig>::Make(ptr, fn);
        }

        void Kill()
        {
            m_checker->Assert();
            m_alive = false;
        }
        const CheckerPtr& Checker() const { return m_checker; }
        bool Alive() const { return m_alive; }

    private:
        template<class Sig>
        struct Wrap;
        template<class... Args>
        struct Wrap<void(Args...)>
        {
            static boost::function<void(Args...)> Make(const boost::shared_ptr<Proxy>& ptr,
                                                       const boost::function<void(Args...)>& fn)
            {
                const Proxy* self = ptr.get();
                return [self, ptr, fn](Args... args) {
                    // The thread first: a dead owner's handler on a wrong thread still asserts.
                    self->m_checker->Assert();
                    if (!self->m_alive) return;
                    fn(args...);
                };
            }
        };

        bool m_alive = true;
        CheckerPtr m_checker;
    };
    using ProxyPtr = boost::shared_ptr<Proxy>;

    AliveCallback()
        : m_checker(boost::make_shared<ThreadContextChecker>(true)),
          m_proxy(boost::make_shared<Proxy>(m_checker))
    {
    }
    ~AliveCallback()
    {
        ESS_ASSERT(m_proxy);
        m_proxy->Kill();
    }
    AliveCallback(const AliveCallback&) = delete;
    AliveCallback& operator=(const AliveCallback&) = delete;

    // Any thread (the locked form makes that safe against a concurrent Reset).
    template<class Sig>
    boost::function<Sig> MakeCallback(const boost::function<Sig>& fn) const
    {
        ESS_ASSERT(m_proxy);
        return m_proxy->MakeCallback(m_proxy, fn);
    }

    // Cuts every handler made so far; later ones are live. Owner thread.
    void Reset()
    {
        m_proxy->Kill();
        m_proxy = boost::make_shared<Proxy>(m_checker);
    }

    const ProxyPtr& CurrentProxy() const { return m_proxy; }

private:
    CheckerPtr m_checker;
    ProxyPtr m_proxy;
};

} // namespace Utils
