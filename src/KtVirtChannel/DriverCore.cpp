#include "KtVirtChannel/DriverCore.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "ESS/Assert.h"
#include "KtLogV2/KtLogRootV2.h"
#include "KtLogV2/KtLogTraceV2.h"

namespace Citrix::KtVirtChannel {

using namespace KtLogV2::StdTags;

namespace {

// The core of the process and the client's calls inside it. Open and close write it;
// the arrival and poll calls pass through it, so that close can stop new calls and wait
// for the ones in flight before the core goes.
class CoreGate
{
public:
    // The core with one call counted in, or null.
    DriverCoreBase* Enter()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_core) ++m_inFlight;
        return m_core;
    }
    void Leave()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (--m_inFlight == 0) m_idle.notify_all();
    }
    DriverCoreBase* Peek()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_core;
    }
    void Set(DriverCoreBase* core)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_core = core;
    }
    // Closes the gate and returns the core once no call is inside it. Not from inside
    // a call through the gate (it would wait for itself).
    DriverCoreBase* Take()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        DriverCoreBase* core = std::exchange(m_core, nullptr);
        m_idle.wait(lock, [this] { return m_inFlight == 0; });
        return core;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_idle;
    DriverCoreBase* m_core = nullptr;
    int m_inFlight = 0;
};

// Never destroyed: a client's thread may still call in while the process ends.
CoreGate& Gate()
{
    static CoreGate* gate = new CoreGate();
    return *gate;
}

// One call through the gate.
class GateCall
{
public:
    GateCall() : m_core(Gate().Enter()) {}
    ~GateCall()
    {
        if (m_core) Gate().Leave();
    }
    GateCall(const GateCall&) = delete;
    GateCall& operator=(const GateCall&) = delete;
    DriverCoreBase* Core() const { return m_core; }

private:
    DriverCoreBase* m_core;
};

} // namespace

DriverCoreBase::DriverCoreBase(const KtLogV2::Log& parent)
    : m_log(std::make_unique<KtLogV2::Log>(parent, "DriverCoreBase")),
      m_arrivals(std::make_unique<Utils::Notification<DataPack>>()),
      m_sendReady(std::make_unique<Utils::Notification<int>>())
{
}

DriverCoreBase::~DriverCoreBase()
{
    // Normally empty already (ReleaseKeptObjects).
    ReleaseKeptObjects();
    m_log.reset();
    m_arrivals.reset();
    m_sendReady.reset();
}

void DriverCoreBase::ReleaseKeptObjects()
{
    for (auto& obj : m_kept) obj.reset();
    m_kept.clear();
}

void DriverCoreBase::KeepObject(std::unique_ptr<Utils::IVirtualDestroy> obj)
{
    if (obj) m_kept.push_back(std::move(obj));
}

Utils::NotificationHandle DriverCoreBase::SubscribeDataPack(const std::function<void(const DataPack&)>& fn)
{
    return m_arrivals->CreateHandle([fn](DataPack p) { fn(p); });
}

Utils::NotificationHandle DriverCoreBase::SubscribeSendReady(const std::function<void()>& fn)
{
    return m_sendReady->CreateHandle([fn](int) { fn(); });
}

void DriverCoreBase::OnSendReady() { m_sendReady->Notify(0); }

void DriverCoreBase::OnDataArrival(const DataPack& pack) { m_arrivals->Notify(pack); }

std::string DriverCoreBase::ParamsText() const
{
    return fmt::format("DriverParameters:\nChannel id: {}\nMax data size: {}\n", m_params.m_channel,
                       m_params.m_maxWriteSize);
}

int DriverCoreBase::VdCallWd(uint16_t index, void* pArg1, void* pArg2)
{
    ESS_ASSERT(m_params.m_pVd);
    return CitrixSdk::VdCallWd(m_params.m_pVd, index, pArg1, pArg2);
}

int InitiateKtVirtualChannelDriver(CitrixSdk::VD* pVd, CitrixSdk::VDOPEN* pOpen, uint16_t* pSize)
{
    ESS_ASSERT(pVd && pSize);
    KtLogV2::RootLog().Add(Info, "InitiateKtVirtualChannelDriver entered");
    // A host may open twice without a close in between: the second open is refused.
    if (Gate().Peek()) {
        KtLogV2::RootLog().Add(Error, "InitiateKtVirtualChannelDriver: the driver is open already");
        return CitrixSdk::CLIENT_ERROR_DRIVER_BAD_CONFIG;
    }
    try {
        std::unique_ptr<DriverCoreBase> core = CreateDriverCore(KtLogV2::RootLog(), pVd, pOpen, pSize);
        // The cookie is in place before the first arrival can pass the gate.
        pVd->pPrivate = reinterpret_cast<void*>(CitrixSdk::ChannelCookie);
        Gate().Set(core.release());
        return 0;
    } catch (const DriverCoreBase::InitializationException& e) {
        KtLogV2::RootLog().Add(Error, "InitiateKtVirtualChannelDriver failed, rc: {}", e.Value());
        return e.Value();
    }
}

DriverCoreBase& GetKtVirtualChannelDriver()
{
    DriverCoreBase* p = Gate().Peek();
    ESS_ASSERT(p && "g_core");
    return *p;
}

bool KtVirtualChannelDriverIsValid() { return Gate().Peek() != nullptr; }

void ReleaseKtVirtualChannelDriver()
{
    // No new arrival or poll reaches the core from here on, and those in flight have
    // left it when Take returns.
    DriverCoreBase* core = Gate().Take();
    if (!core) return;
    // The entry's threads end while the core can still send: a send made by their last
    // messages would otherwise reach a half-destroyed core.
    core->ReleaseKeptObjects();
    delete core;
}

int KtVirtChannelDriverPoll(CitrixSdk::VD* pVd, CitrixSdk::DLLPOLL* pPoll, uint16_t* pSize)
{
    GateCall call;
    if (!call.Core()) {
        KT_TRACE(true, KtLogV2::RootLog(), Error, "KtVirtChannelDriverPoll: driver is null.");
        return CitrixSdk::CLIENT_ERROR_NO_DRIVER_POLL;
    }
    return call.Core()->OnPoll(pVd, pPoll, pSize);
}

void ICADataArrival(CitrixSdk::VD* pVd, uint16_t channel, const uint8_t* pBuf, uint16_t length)
{
    // The client's thread: nothing may leave towards the client.
    try {
        auto& log = KtLogV2::RootLog();
        if (!pVd) {
            log.Add(Warning, "ICADataArrival, null pointer pVd");
            return;
        }
        // Through the gate first: without an open driver the host's VD may be rewritten
        // by a new open at this moment and is not read.
        GateCall call;
        if (!call.Core()) {
            log.Add(Warning, "ICADataArrival, DriverCore isn't initialized");
            return;
        }
        if (reinterpret_cast<uintptr_t>(pVd->pPrivate) != CitrixSdk::ChannelCookie) {
            log.Add(Warning, "ICADataArrival, incorrect pPrivate data");
            return;
        }
        (void)channel;
        call.Core()->OnDataArrival(DataPack{pBuf, length});
    } catch (const std::exception& e) {
        KT_TRACE(true, KtLogV2::RootLog(), Error, (std::string("ICADataArrival: ") + e.what()).c_str());
    } catch (...) {
        KT_TRACE(true, KtLogV2::RootLog(), Error, "ICADataArrival: unknown exception");
    }
}

} // namespace Citrix::KtVirtChannel
