/*
 * Runs the engine's end of the control link, joining a byte transport to a packet protocol and the
 * events sink. Incoming bytes go from the transport into the protocol endpoint, whose packets are
 * offered to a list of typed handlers until one calls its sink method. Outgoing messages pass
 * through one template that logs them and hands them to the endpoint, which writes to the
 * transport. The endpoint exists only between a Connected report and the next report of another
 * state, so its presence decides whether data is accepted or sent.
 */
#include "HalvoxControl/HvcClient.h"

#include <functional>
#include <vector>

#include "ESS/Assert.h"
#include "HvProtocol/HvProto.h"
#include "Utils/Core/StringUtils.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"

namespace HalvoxControl {

namespace {

using KtLogV2::StdTags::Info;
using KtLogV2::StdTags::Warning;
using Proto = HvProtocol::HvProto<1, RequestList, RespList>;

// "HvcCmd": the records of received and sent messages.
class TagHvcCmd : public KtLogV2::UserTag
{
};

const TagHvcCmd& CmdTag()
{
    static const TagHvcCmd tag;
    return tag;
}

class Client : public iCore::MsgObject, public IHvcClient, public IHvcTranspEvents
{
public:
    Client(const KtLogV2::Log& parentLog, IHvcClientEvents* events, const TranspSettings* settings,
           const RawConfigFn& rawConfig)
        : m_log(parentLog, "Client"), m_events(events)
    {
        ESS_ASSERT(m_events != 0);
        // A request type without a line here reaches DispatchPacket's warning and is dropped. The
        // handlers are registered before the transport is made, so the list is complete when the
        // first data arrives.
        AddHandler<StreamStartData>(&IHvcClientEvents::OnStartStream);
        AddHandler<StreamStopData>(&IHvcClientEvents::OnStopStream);
        AddHandler<GlobalState>(&IHvcClientEvents::OnGlobalStateChanged);
        AddHandler<DtmfData>(&IHvcClientEvents::OnSendDtmf);
        AddHandler<DtmfPlayer>(&IHvcClientEvents::OnCreateDtmfPlayer);
        AddHandler<DtmfDetector>(&IHvcClientEvents::OnSetDtmfDetector);
        AddHandler<SetAudioDeviceRequest>(&IHvcClientEvents::OnSetAudioDevice);
        AddHandler<SetSpkDigitalLevel>(&IHvcClientEvents::OnSetSpkDigitalLevel);
        AddHandler<SetMicDigitalLevel>(&IHvcClientEvents::OnSetMicDigitalLevel);
        AddHandler<DevVolume>(&IHvcClientEvents::OnSetDevVolume);
        AddHandler<MicLevelTrackingEnable>(&IHvcClientEvents::OnMicLevelTrackingEnable);
        AddHandler<AgcCtrl>(&IHvcClientEvents::OnAgcEnable);
        AddHandler<TestAudioDev>(&IHvcClientEvents::OnPlayFile);
        AddHandler<SpkMp3Binary>(&IHvcClientEvents::OnSpkMp3);

        HvcTranspRequest req;
        req.thread = &getMsgThread();
        req.log = &m_log;
        req.events = this;
        // With null settings the request keeps its default ones.
        if (settings) req.settings = *settings;
        req.rawConfig = rawConfig;
        m_transp = CreateHvcTransp(req);
        if (!m_transp) {
            m_log.Add(Warning, "Transport is null");
            // Posted rather than called, because the caller has no client yet on which to read
            // GetTranspState.
            PutMsgToThread(iCore::MakeFunctorMsg(this, [this] { m_events->OnStateChanged(); }), false);
        }
    }

    // IHvcClient
    TranspState GetTranspState() const override
    {
        if (!m_transp) return TranspState(TranspState::FatalError, L"Transport is null");
        return m_transp->GetState();
    }

    void Disconnect() override
    {
        CheckContext();
        if (m_transp) m_transp->Disconnect(false);
    }

    void SendError(const Error& msg) override { DoSend("SendError", msg); }
    void SendClientInfo(const ClientInfo& msg) override { DoSend("SendClientInfo", msg); }
    void SendEvent(const ClientEvent& msg) override { DoSend("SendEvent", msg); }
    void SendAudioDeviceListUpdate(const AudioDeviceListUpdate& msg) override
    {
        DoSend("SendAudioDeviceListUpdate", msg);
    }
    void SendPlatformDevLevelChaned(const DevVolume& msg) override { DoSend("SendPlatformDevLevelChaned", msg); }
    void SendMicTracking(int level) override
    {
        MicLevelTracking msg;
        msg.m_level = level;
        DoSend("SendMicTracking", msg);
    }

    // IHvcTranspEvents
    void OnStateChanged() override
    {
        CheckContext();
        ESS_ASSERT(m_transp);
        const TranspState state = m_transp->GetState();
        m_log.Add(Info, L"transp state changed: {}", state.Text());
        // Each new connection gets a fresh endpoint, so no protocol state carries over from the
        // last one. A repeated Connected report keeps the current endpoint.
        if (!state.Is(TranspState::Connected)) {
            m_proto.reset();
        } else if (!m_proto) {
            CreateProto();
        }
        // Comes after the endpoint is made or dropped, so a sink that sends from this callback on
        // Connected already finds it.
        m_events->OnStateChanged();
    }

    void OnRecvData(const Utils::ByteArray& data) override
    {
        CheckContext();
        ESS_ASSERT(m_transp);
        if (!m_proto) {
            m_log.Add(Warning, "ignore data with empty protocol!");
            return;
        }
        // The endpoint stays alive through its own call even when the link drops.
        std::shared_ptr<Proto> proto = m_proto;
        try {
            proto->PutData(data);
        } catch (const HvProtocol::BrokenStream& e) {
            m_log.Put(KtLogV2::StdTags::Error, L"Broken control stream: " + e.Message(), true);
            m_transp->Abort(L"Broken control stream: " + e.Message());
        }
    }

private:
    using Handler = std::function<bool(const HvProtocol::Packet&)>;

    // Wraps a sink method in a handler that returns false when the packet doesn't convert to T,
    // which lets DispatchPacket try the next one. The message is held by a local pointer and is
    // released after the call unless the packet shares it.
    template<class T>
    void AddHandler(void (IHvcClientEvents::*slot)(const T&))
    {
        m_handlers.push_back([this, slot](const HvProtocol::Packet& p) {
            std::shared_ptr<T> msg = p.As<T>();
            if (!msg) return false;
            LogCommand(p, *msg);
            (m_events->*slot)(*msg);
            return true;
        });
    }

    void CreateProto()
    {
        m_proto = std::make_shared<Proto>(
            true, m_log,
            [this](const Utils::ByteArray& bytes) {
                ESS_ASSERT(m_transp);
                m_transp->Send(bytes);
            },
            [this](const HvProtocol::Packet& p) { return DispatchPacket(p); });
    }

    // Tries the handlers in registration order and stops at the first match: a DevVolume packet is
    // turned down by nine handlers before the tenth takes it. An unknown packet is logged and
    // still reported as handled.
    bool DispatchPacket(const HvProtocol::Packet& p)
    {
        for (const Handler& h : m_handlers)
            if (h(p)) return true;
        m_log.Add(Warning, "Unhandled packet: {}", p.ToString(false));
        return true;
    }

    void LogCommand(const HvProtocol::Packet& p, const KtMeta::ObjectBase& msg)
    {
        // Silent packets leave no record, and the text isn't built while the tag is inactive.
        if (p.Header().silent || !m_log.Active(CmdTag())) return;
        m_log.Add(CmdTag(), L"got cmd {}", LogText(msg));
    }

    template<class T>
    void DoSend(const char* name, const T& msg)
    {
        CheckContext();
        if (!m_proto) {
            m_log.Add(KtLogV2::StdTags::Error, "'{}' is ignored due to empty protocol", name);
            return;
        }
        // LogText masks SDP keys, so messages should be logged through it and not directly.
        if (m_log.Active(CmdTag())) m_log.Add(CmdTag(), L"DoSend {} Body: {}", name, LogText(msg));
        m_proto->Send(0, 0, msg);
    }

    // Declared before the transport, which is given its address, so that it is destroyed after it.
    KtLogV2::Log m_log;
    IHvcClientEvents* m_events;
    std::unique_ptr<IHvcTransp> m_transp;
    std::shared_ptr<Proto> m_proto;
    std::vector<Handler> m_handlers;
};

} // namespace

std::unique_ptr<IHvcClient> CreateHvcClient(const KtLogV2::Log& parentLog, IHvcClientEvents* events,
                                            const TranspSettings* settings, const RawConfigFn& rawConfig)
{
    return std::make_unique<Client>(parentLog, events, settings, rawConfig);
}

} // namespace HalvoxControl
