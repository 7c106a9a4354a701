#include "KtLogV2/KtLogTraceV2.h"
#include "KtVirtChannel/DriverCore.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"

namespace Citrix::KtVirtChannel {

namespace {

// Copies each arrival off the client's thread and posts it to its own thread; sends
// through the core on the caller's thread.
class LowLevelTransport : public iCore::MsgObject, public VdiCommon::ILowLevelTransport
{
public:
    explicit LowLevelTransport(const VdiCommon::LlEnvToCreate& env)
        : iCore::MsgObject(*env.m_thread), m_core(GetKtVirtualChannelDriver()),
          m_log(*env.m_log, "Client"), m_events(env.m_events)
    {
        m_sub = m_core.SubscribeDataPack([this](const DataPack& p) { OnArrival(p); });
    }
    ~LowLevelTransport() override { m_sub.reset(); }

    void Send(const Utils::ByteArray& data, const std::function<void(const VdiCommon::SendDataRes&)>& done) override
    {
        data.AssertIsNotNull();
        const VdiCommon::SendDataRes res = m_core.SendPacket(DataPack{data.Data(), data.Size()});
        if (done) done(res);
    }

    void Start() override
    {
        const unsigned max = m_core.GetMaxDataSize();
        PutMsgToThread(iCore::MakeFunctorMsg(this, [this, max] { m_events->OnEvent(true, max); }), false);
    }

private:
    // The client's thread, inside the core's broadcast: no exception may leave.
    void OnArrival(const DataPack& p)
    {
        try {
            Utils::ByteArray copy(p.m_data ? p.m_data : reinterpret_cast<const uint8_t*>(""), p.m_size);
            PutMsgToThread(iCore::MakeFunctorMsg(this, [this, copy] { m_events->OnDataRecv(copy); }), true);
        } catch (...) {
            // The owner's thread has stopped: the arrival has nowhere to go.
            KT_TRACE(true, m_log, KtLogV2::StdTags::Warning, "Arrival dropped: the transport's thread does not run");
        }
    }

    DriverCoreBase& m_core;
    KtLogV2::Log m_log;
    VdiCommon::ILowLevelTransportEvents* m_events;
    Utils::NotificationHandle m_sub;
};

} // namespace

std::unique_ptr<VdiCommon::ILowLevelTransport> CreateCitrixLowLevelTransport(const VdiCommon::LlEnvToCreate& env)
{
    return std::make_unique<LowLevelTransport>(env);
}

} // namespace Citrix::KtVirtChannel
