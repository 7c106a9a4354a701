#include "KtVirtChannel/DriverCore.h"

#include <atomic>

#include <fmt/format.h>

#include "ESS/Assert.h"
#include "KtLogV2/KtLogRootV2.h"
#include "KtLogV2/KtLogTraceV2.h"

namespace Citrix::KtVirtChannel {

using namespace KtLogV2::StdTags;

namespace {

// Written by the open and close entries only; read by the client's threads.
std::atomic<DriverCoreBase*> g_core{nullptr};

} // namespace

DriverCoreBase::DriverCoreBase(const KtLogV2::Log& parent)
    : m_log(std::make_unique<KtLogV2::Log>(parent, "DriverCoreBase")),
      m_arrivals(std::make_unique<Utils::Notification<DataPack>>())
{
}

DriverCoreBase::~DriverCoreBase()
{
    // Normally empty already (ReleaseKeptObjects).
    ReleaseKeptObjects();
    m_log.reset();
    m_arrivals.reset();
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

bool DriverCoreBase::OnDataArrival(const DataPack& pack)
{
    if (m_arrivalsHeld.load()) return false;
    m_arrivals->Notify(pack);
    return true;
}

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
    ESS_ASSERT(!g_core);
    KtLogV2::RootLog().Add(Info, "InitiateKtVirtualChannelDriver entered");
    try {
        g_core = CreateDriverCore(KtLogV2::RootLog(), pVd, pOpen, pSize).release();
        return 0;
    } catch (const DriverCoreBase::InitializationException& e) {
        KtLogV2::RootLog().Add(Error, "InitiateKtVirtualChannelDriver failed, rc: {}", e.Value());
        return e.Value();
    }
}

DriverCoreBase& GetKtVirtualChannelDriver()
{
    DriverCoreBase* p = g_core;
    ESS_ASSERT(p && "g_core");
    return *p;
}

bool KtVirtualChannelDriverIsValid() { return g_core != nullptr; }

void ReleaseKtVirtualChannelDriver()
{
    DriverCoreBase* core = g_core;
    if (!core) return;
    // The entry's threads end while the core can still send and broadcast: a send made
    // by their last messages would otherwise reach a half-destroyed core.
    core->ReleaseKeptObjects();
    g_core = nullptr;
    delete core;
}

int KtVirtChannelDriverPoll(CitrixSdk::VD* pVd, CitrixSdk::DLLPOLL* pPoll, uint16_t* pSize)
{
    DriverCoreBase* core = g_core;
    if (!core) {
        KT_TRACE(true, KtLogV2::RootLog(), Error, "KtVirtChannelDriverPoll: driver is null.");
        return CitrixSdk::CLIENT_ERROR_NO_DRIVER_POLL;
    }
    return core->OnPoll(pVd, pPoll, pSize);
}

int ICADataArrival(CitrixSdk::VD* pVd, uint16_t channel, const uint8_t* pBuf, uint16_t length)
{
    // The client's thread: nothing may leave towards the client.
    try {
        auto& log = KtLogV2::RootLog();
        if (!pVd) {
            log.Add(Warning, "ICADataArrival, null pointer pVd");
            return CitrixSdk::CLIENT_STATUS_SUCCESS;
        }
        if (reinterpret_cast<uintptr_t>(pVd->pPrivate) != CitrixSdk::ChannelCookie) {
            log.Add(Warning, "ICADataArrival, incorrect pPrivate data");
            return CitrixSdk::CLIENT_STATUS_SUCCESS;
        }
        DriverCoreBase* core = g_core;
        if (!core) {
            log.Add(Warning, "ICADataArrival, DriverCore isn't initialized");
            return CitrixSdk::CLIENT_STATUS_SUCCESS;
        }
        (void)channel;
        if (!core->OnDataArrival(DataPack{pBuf, length})) return CitrixSdk::CLIENT_ERROR_NO_OUTBUF;
    } catch (const std::exception& e) {
        KT_TRACE(true, KtLogV2::RootLog(), Error, (std::string("ICADataArrival: ") + e.what()).c_str());
    } catch (...) {
        KT_TRACE(true, KtLogV2::RootLog(), Error, "ICADataArrival: unknown exception");
    }
    return CitrixSdk::CLIENT_STATUS_SUCCESS;
}

} // namespace Citrix::KtVirtChannel
