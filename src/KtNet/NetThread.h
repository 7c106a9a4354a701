#pragma once
#include <atomic>
#include <memory>
#include <mutex>

#include <boost/function.hpp>
#include <boost/make_shared.hpp>

#include "ESS/Assert.h"
#include "KtNet/Asio.h"
#include "Platform/Thread.h"
#include "Utils/Core/SafeRef.h"
#include "Utils/Core/ThreadSyncEvent.h"

namespace KtLogV2 { class Log; }

namespace KtNet {

// The one network thread of the process: runs one asio io_context on which every socket
// operation starts and every completion handler runs. Created on first use (Instance),
// named "NetThread/<name of the first caller>"; users hold SafeRefs to it while they use
// it. It ends only through Shutdown, which the program calls explicitly after the
// outputs and sockets that use it are gone; without that call it simply dies with the
// process (no static destructor joins it). An exception that escapes a handler is fatal
// ("Type=<type> <what>").
class NetThread : public Platform::Thread, public virtual Utils::SafeRefServer
{
public:
    ~NetThread() override;

    // Creates the thread once per process; returns when its io_context runs. Fatal after
    // Shutdown ("g_service && \"Get NetThread instance after destroy\"").
    static Utils::SafeRef<NetThread> Instance();

    // Stops and joins the thread. Fatal while references remain (the SafeRefServer
    // report) or on the network thread itself. A no-op when it never existed.
    static void Shutdown();
    // Shutdown, and with allowRecreate a later Instance makes a new thread; without it
    // the thread is gone for the process's life. Every reference must be gone first.
    static void Destroy(bool allowRecreate);

    // The running io_context; fatal "m_pIoService" when not running. Any thread.
    boost::asio::io_context& GetIoService();
    // Whether the caller runs on this thread.
    bool IsCurrent() const;

private:
    NetThread();
    void run() override;
    void OnStarted(boost::asio::io_context* io);

    boost::asio::io_context* m_pIoService = nullptr;  // under m_mutex
    Utils::ThreadSyncEventPtr m_startEvent;
    std::unique_ptr<KtLogV2::Log> m_log;
    std::mutex m_mutex;
    std::atomic<Platform::ThreadId> m_threadId{0};
};

namespace details {

[[noreturn]] void HaltSyncCallOnNetThread();

template<class R>
struct SyncResult
{
    R value{};
};

} // namespace details

// Runs fn on the network thread and waits, without a time-out, for its result. Calling
// it on the network thread would wait for itself: fatal with a clear text instead.
template<class R>
R ExecOnNetThreadSync(const Utils::SafeRef<NetThread>& thread, const boost::function<R()>& fn)
{
    if (thread->IsCurrent()) details::HaltSyncCallOnNetThread();
    auto event = boost::make_shared<Utils::ThreadSyncEvent>(true);
    auto result = std::make_shared<details::SyncResult<R>>();
    boost::asio::post(thread->GetIoService(), [event, fn, result] {
        result->value = fn();
        Utils::ReadyEvent(event);
    });
    event->Wait(Utils::ThreadSyncEvent::Infinite);
    return result->value;
}

inline void ExecOnNetThreadSync(const Utils::SafeRef<NetThread>& thread, const boost::function<void()>& fn)
{
    if (thread->IsCurrent()) details::HaltSyncCallOnNetThread();
    auto event = boost::make_shared<Utils::ThreadSyncEvent>(true);
    boost::asio::post(thread->GetIoService(), [event, fn] {
        fn();
        Utils::ReadyEvent(event);
    });
    event->Wait(Utils::ThreadSyncEvent::Infinite);
}

// Owns one T that is created and deleted on the network thread while the owner waits.
// Owner's thread only; never the network thread (fatal, see ExecOnNetThreadSync).
template<class T>
class BlockedCreate
{
public:
    BlockedCreate() : m_thread(NetThread::Instance()) {}
    ~BlockedCreate() { Destroy(); }
    BlockedCreate(const BlockedCreate&) = delete;
    BlockedCreate& operator=(const BlockedCreate&) = delete;

    // Deletes the current object (if any), then creates the next one with create; a
    // null result is fatal ("m_pObj != 0").
    void Reset(const boost::function<T*()>& create)
    {
        Destroy();
        m_pObj = ExecOnNetThreadSync<T*>(m_thread, create);
        ESS_ASSERT(m_pObj != 0);
    }

    T& operator*() const
    {
        ESS_ASSERT(m_pObj != 0);
        return *m_pObj;
    }
    T* operator->() const
    {
        ESS_ASSERT(m_pObj != 0);
        return m_pObj;
    }
    bool IsEmpty() const { return m_pObj == nullptr; }
    const Utils::SafeRef<NetThread>& Thread() const { return m_thread; }

private:
    void Destroy()
    {
        T* p = m_pObj;
        m_pObj = nullptr;
        if (p) ExecOnNetThreadSync(m_thread, boost::function<void()>([p] { delete p; }));
    }

    Utils::SafeRef<NetThread> m_thread;
    T* m_pObj = nullptr;
};

} // namespace KtNet
