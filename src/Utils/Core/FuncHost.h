#pragma once
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/make_shared.hpp>

#include "ESS/Assert.h"
#include "Utils/Core/LockGuard.h"

namespace Utils {

// Makes callbacks that turn into no-operations (returning the result type's default
// value) once the host is gone. Made functions may be called from any thread; calls
// are serialised by the host's mutex (non-recursive: a made function must not call
// another made function of the same host), and the destructor waits for a running call.
template<class TMutex>
class FuncHostT : boost::noncopyable
{
    struct State
    {
        TMutex mutex;
        bool alive = true;
    };

public:
    FuncHostT() : m_state(boost::make_shared<State>()) {}

    ~FuncHostT()
    {
        LockGuard lock(m_state->mutex);
        m_state->alive = false;
    }

    template<class Sig, bool TFlag = false, class F>
    boost::function<Sig> DoMake(const F& callable)
    {
        static_assert(!TFlag, "only plain functions are made");
        boost::function<Sig> f(callable);
        ESS_ASSERT(f);
        return Wrapper<Sig>::Make(f, m_state);
    }

private:
    template<class Sig> struct Wrapper;

    template<class R, class... Args>
    struct Wrapper<R(Args...)>
    {
        static boost::function<R(Args...)> Make(const boost::function<R(Args...)>& f,
                                                const boost::shared_ptr<State>& state)
        {
            return [f, state](Args... args) -> R {
                LockGuard lock(state->mutex);
                if (!state->alive) return R();
                return f(std::forward<Args>(args)...);
            };
        }
    };

    boost::shared_ptr<State> m_state;
};

} // namespace Utils
