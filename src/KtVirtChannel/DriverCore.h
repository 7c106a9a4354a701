#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "CitrixSdk/CitrixSdk.h"
#include "ESS/Exception.h"
#include "KtLogV2/KtLogNodeV2.h"
#include "Utils/Core/IBasicInterface.h"
#include "Utils/Core/Notification.h"
#include "VdiCommon/VdiCommon.h"

namespace Citrix::KtVirtChannel {

// Bytes of one arrival or send; valid only during the call that carries it.
struct DataPack
{
    const uint8_t* m_data = nullptr;
    uint32_t m_size = 0;
};

class IVirtualChannelDriver : public Utils::IBasicInterface
{
public:
    virtual unsigned GetMaxDataSize() const = 0;
    virtual VdiCommon::SendDataRes SendPacket(const DataPack& pack) = 0;
    virtual void KeepObject(std::unique_ptr<Utils::IVirtualDestroy> obj) = 0;
    virtual Utils::NotificationHandle SubscribeDataPack(const std::function<void(const DataPack&)>& fn) = 0;
    virtual int OnPoll(CitrixSdk::VD* pVd, CitrixSdk::DLLPOLL* pPoll, uint16_t* pSize) = 0;
};

// The one object per open driver that owns the channel "KtSpVCh". Arrivals are
// broadcast on the client's thread under the notification's lock; sends run on the
// caller's thread. The kept objects (the entry and its threads) end first, in the order
// they were given, while the core is whole: until their threads have ended they may
// still send through it. Then the log node and the subscriptions go.
class DriverCoreBase : public IVirtualChannelDriver
{
public:
    // A failed channel set-up step with the winstation driver's code.
    class InitializationException : public ESS::BaseExceptionT<int>
    {
    public:
        using ESS::BaseExceptionT<int>::BaseExceptionT;
    };

    struct Params
    {
        void* m_pWdData = nullptr;
        CitrixSdk::VD* m_pVd = nullptr;
        uint16_t m_channel = 0;
        void* m_procs[4] = {};
        uint16_t m_maxWriteSize = 0;
        void* m_queueProc = nullptr;
    };

    explicit DriverCoreBase(const KtLogV2::Log& parent);
    ~DriverCoreBase() override;

    unsigned GetMaxDataSize() const override { return m_params.m_maxWriteSize; }
    VdiCommon::SendDataRes SendPacket(const DataPack& pack) override { return SendPacketImpl(pack); }
    void KeepObject(std::unique_ptr<Utils::IVirtualDestroy> obj) override;
    // Deletes the kept objects in the order they were given. The owner calls it before
    // deleting the core: inside the base destructor the sending half is already gone.
    // The closing thread; not from a kept object's own thread.
    void ReleaseKeptObjects();
    Utils::NotificationHandle SubscribeDataPack(const std::function<void(const DataPack&)>& fn) override;
    // The client's signal that its output can take more (its poll), to each subscriber,
    // on the client's thread.
    Utils::NotificationHandle SubscribeSendReady(const std::function<void()>& fn);
    void OnSendReady();

    // Broadcast of one arrival, on the client's thread.
    void OnDataArrival(const DataPack& pack);
    // "DriverParameters:\nChannel id: {}\nMax data size: {}\n".
    std::string ParamsText() const;
    const Params& GetParams() const { return m_params; }

protected:
    virtual VdiCommon::SendDataRes SendPacketImpl(const DataPack& pack) = 0;
    int VdCallWd(uint16_t index, void* pArg1, void* pArg2);

    Params m_params;
    std::unique_ptr<KtLogV2::Log> m_log;

private:
    std::vector<std::unique_ptr<Utils::IVirtualDestroy>> m_kept;
    std::unique_ptr<Utils::Notification<DataPack>> m_arrivals;
    std::unique_ptr<Utils::Notification<int>> m_sendReady;
};

// The core of the process. Open and close entries only write it.
int InitiateKtVirtualChannelDriver(CitrixSdk::VD* pVd, CitrixSdk::VDOPEN* pOpen, uint16_t* pSize);
DriverCoreBase& GetKtVirtualChannelDriver();  // fatal "g_core" without one
bool KtVirtualChannelDriverIsValid();
void ReleaseKtVirtualChannelDriver();
int KtVirtChannelDriverPoll(CitrixSdk::VD* pVd, CitrixSdk::DLLPOLL* pPoll, uint16_t* pSize);
std::unique_ptr<DriverCoreBase> CreateDriverCore(const KtLogV2::Log& log, CitrixSdk::VD* pVd,
                                                 CitrixSdk::VDOPEN* pOpen, uint16_t* pSize);

// The arrival procedure the client calls. Takes every arrival; never lets an exception
// out.
void ICADataArrival(CitrixSdk::VD* pVd, uint16_t channel, const uint8_t* pBuf, uint16_t length);

// Bytes of arrivals that the low-level transport keeps for its thread while they wait
// (the user paused the delivery, or its thread lags): four of the largest session
// packets (16 MiB of data and a 32-byte header). Past them what waits is dropped with a
// log line and the user is told (OnRecvOverflow), which ends its session.
inline constexpr size_t CMaxArrivalBytes = 4 * (16u * 1024 * 1024 + 32);

// The low-level transport over the core of the process ("g_core" fatal without one).
std::unique_ptr<VdiCommon::ILowLevelTransport> CreateCitrixLowLevelTransport(const VdiCommon::LlEnvToCreate& env);

} // namespace Citrix::KtVirtChannel
