/*
 * Runs one io_context on a dedicated thread and hands out references to the single object that
 * owns it. Instance creates that object under a global lock, and its constructor returns only
 * after the loop has run its first handler, which publishes the io_context pointer. Shutdown
 * detaches the object, then deletes it, which stops the loop and joins the thread.
 */
#include "KtNet/NetThread.h"

#include <boost/make_shared.hpp>

#include "ESS/Assert.h"
#include "KtLogV2/KtLogNodeV2.h"
#include "KtLogV2/KtLogRootV2.h"
#include "Platform/Base/TypeName.h"
#include "Utils/Core/StringUtils.h"

namespace KtNet {

namespace {

std::mutex g_instanceMutex;
NetThread* g_service = nullptr;  // under g_instanceMutex
bool g_created = false;          // never cleared: the thread is made once per process

} // namespace

namespace details {

void HaltSyncCallOnNetThread()
{
    ESS_HALT(L"Synchronous call onto the network thread made from the network thread itself "
             L"(it would wait for itself)");
}

} // namespace details

NetThread::NetThread()
    : Platform::Thread("NetThread"),
      m_startEvent(boost::make_shared<Utils::ThreadSyncEvent>(true)),
      m_log(std::make_unique<KtLogV2::Log>(KtLogV2::RootLog(), "NetThread"))
{
    start(InheritPriority);
    // Waits for OnStarted, which run posts as the first handler, so GetIoService already works
    // when the constructor returns.
    m_startEvent->Wait(Utils::ThreadSyncEvent::Infinite);
    std::lock_guard<std::mutex> lock(m_mutex);
    ESS_ASSERT(m_pIoService != 0);
}

NetThread::~NetThread()
{
    {
        // Holding the mutex across stop keeps the io_context alive: run must take the same mutex
        // to clear the pointer before its local io dies.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_pIoService) m_pIoService->stop();
    }
    Join();
}

Utils::SafeRef<NetThread> NetThread::Instance()
{
    NetThread* p = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_instanceMutex);
        // After Shutdown g_service is null but g_created is still true, so nothing is made and the
        // assertion below fires.
        if (!g_service && !g_created) {
            g_service = new NetThread();
            g_created = true;
        }
        p = g_service;
    }
    ESS_ASSERT(p && "Get NetThread instance after destroy");
    return Utils::SafeRef<NetThread>(p);
}

void NetThread::Shutdown()
{
    NetThread* p = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_instanceMutex);
        p = g_service;
        g_service = nullptr;
    }
    // Deleting outside the lock matters: a handler calling Instance during the join would
    // otherwise block on the mutex and the join would never end.
    if (!p) return;
    if (p->IsCurrent()) ESS_HALT(L"NetThread::Shutdown called on the network thread");
    delete p;  // stops and joins; the SafeRefServer base reports remaining users
}

void NetThread::Destroy(bool allowRecreate)
{
    Shutdown();
    if (allowRecreate) {
        std::lock_guard<std::mutex> lock(g_instanceMutex);
        g_created = false;
    }
}

boost::asio::io_context& NetThread::GetIoService()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ESS_ASSERT(m_pIoService);
    return *m_pIoService;
}

bool NetThread::IsCurrent() const { return m_threadId.load() == Platform::CurrentThreadId(); }

void NetThread::OnStarted(boost::asio::io_context* io)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pIoService = io;
    }
    Utils::ReadyEvent(m_startEvent);
}

void NetThread::run()
{
    // Set before the loop runs, so IsCurrent is already right in the first handler.
    m_threadId = Platform::CurrentThreadId();
    boost::asio::io_context io;
    // Without this guard run would return as soon as no handler was pending.
    auto work = boost::asio::make_work_guard(io);
    boost::asio::post(io, [this, &io] { OnStarted(&io); });
    // Halted inside the io_context's life: other threads may still be posting to it.
    try {
        boost::system::error_code ec;
        io.run(ec);
        if (ec) throw boost::system::system_error(ec);
    } catch (const std::exception& e) {
        ESS_HALT(L"Type=" + Utils::Utf8ToUnicode(Platform::CleanTypeName(typeid(e).name())) + L" " +
                 Utils::LocaleStringToUnicode(e.what()));
    } catch (...) {
        ESS_HALT(L"Unknown exception");
    }
    work.reset();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pIoService = nullptr;
    }
    // io dies here: handlers still queued are destroyed without being run.
}

} // namespace KtNet
