#pragma once
#include <memory>
#include <utility>

#include "iCore/IcoreAssert.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/ThreadRunnerFunc.h"

namespace iCore {

// A handle on one object that lives on a runner's message thread. Owner's thread; the
// handle's destruction deletes the object on its thread and waits for that.
template<class T>
class IMsgProxyObj
{
public:
    virtual ~IMsgProxyObj() = default;
    virtual T& Object() = 0;  // fatal "m_p != 0" when the object is gone
};

// A thread runner that hosts objects made on its message thread and used from elsewhere.
// The objects must be gone (their handles destroyed) before the host.
class ThreadRunnerHost
{
public:
    explicit ThreadRunnerHost(const ThreadRunnerFuncProfile& profile)
        : m_runner(profile, [this](MsgThread& thread) { m_pThread = &thread; })
    {
    }

    // Constructs T(thread, args...) on the runner's message thread and waits for it. Any
    // thread but the runner's own. Fatal "m_pThread != 0" without a thread.
    template<class T, class... Args>
    std::unique_ptr<IMsgProxyObj<T>> CreateObject(Args&&... args)
    {
        ICORE_ASSERT_TEXT(m_pThread != 0, "m_pThread != 0");
        MsgThread& thread = *m_pThread;
        Handler<T>* res = nullptr;
        MsgThreadFnBlocked(thread, [&] { res = new Handler<T>(thread, new T(thread, std::forward<Args>(args)...)); });
        ICORE_ASSERT_TEXT(res != 0, "res != 0");
        return std::unique_ptr<IMsgProxyObj<T>>(res);
    }

private:
    template<class T>
    class Handler : public IMsgProxyObj<T>
    {
    public:
        Handler(MsgThread& thread, T* p) : m_thread(thread), m_p(p) {}
        ~Handler() override
        {
            T* p = m_p;
            m_p = nullptr;
            MsgThreadFnBlocked(m_thread, [p] { delete p; });
        }
        T& Object() override
        {
            ICORE_ASSERT_TEXT(m_p != 0, "m_p != 0");
            return *m_p;
        }

    private:
        MsgThread& m_thread;
        T* m_p;
    };

    MsgThread* m_pThread = nullptr;  // written on the message thread before the creation report
    ThreadRunnerFunc m_runner;
};

} // namespace iCore
