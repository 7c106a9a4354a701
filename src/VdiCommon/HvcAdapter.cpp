#include "VdiCommon/HvcAdapter.h"

#include <chrono>
#include <deque>
#include <thread>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "ESS/Assert.h"
#include "SessTranspLayer/StlConnection.h"
#include "SessTranspLayer/StlPacket.h"
#include "Utils/Core/IntToString.h"
#include "Utils/Core/StringUtils.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgTimerEx.h"

namespace VdiCommon {

namespace {

using namespace KtLogV2::StdTags;
using HalvoxControl::TranspState;

std::string StatText(const Utils::IntStatistic& s)
{
    if (s.Empty()) return "N/A";
    return fmt::format("count {}, total {}bytes, avg {}bytes", s.Count(), s.Sum(), s.Sum() / int64_t(s.Count()));
}

// The two interfaces name their send alike: each side gets its own name here.
class HvcSide : public HalvoxControl::IHvcTransp
{
public:
    void Send(const Utils::ByteArray& data) final { HvcSend(data); }
    virtual void HvcSend(const Utils::ByteArray& data) = 0;
};

class StlSide : public SessTranspLayer::IStlTransport
{
public:
    void Send(const Utils::ByteArray& data) final { StlSend(data); }
    virtual void StlSend(const Utils::ByteArray& data) = 0;
};

// The events target of an adapter that is going: nothing is passed on.
class SilentEvents : public HalvoxControl::IHvcTranspEvents
{
public:
    void OnStateChanged() override {}
    void OnRecvData(const Utils::ByteArray&) override {}
};

class HvcAdapter : public iCore::MsgObject,
                   public HvcSide,
                   public SessTranspLayer::IStl2Owner,
                   public StlSide,
                   public ILowLevelTransportEvents
{
public:
    explicit HvcAdapter(const HvcAdapterEnv& env)
        : iCore::MsgObject(*env.m_thread), m_log(*env.m_log, "HvcAdapter"), m_env(env), m_events(env.m_events),
          m_retryTimer(*env.m_thread), m_probeTimer(*env.m_thread), m_retryMs(env.m_retryFirstMs),
          m_probeMs(env.m_probeFirstMs)
    {
        CheckContext();
        ESS_ASSERT(env.m_createFn && "env.m_createFn");
        m_ll = env.m_createFn(LlEnvToCreate{env.m_thread, env.m_log, this});
        if (m_ll) {
            m_log.Add(Info, "Starting low level transport");
            m_ll->Start();
        } else {
            m_log.Add(Info, "Cannot create low level transport");
            SetState(TranspState::FatalError);
        }
    }

    ~HvcAdapter() override
    {
        // A session still up (or whose connect is out: the peer may have opened it) ends
        // with its disconnect request: the peer closes its side now instead of spending
        // our next session's first connect on it. Best effort: the answer is not awaited,
        // and a channel that takes nothing is tried for a short while only.
        if (m_conn && (m_conn->IsConnected() || m_conn->IsConnecting())) {
            // The owner hears nothing more: it may be going itself.
            static HalvoxControl::IHvcTranspEvents* const s_nobody = new SilentEvents();
            m_events = s_nobody;
            m_log.Add(Info, "Closing: disconnect request sent");
            m_conn->Disconnect();
            FlushQueue(CCloseFlushMs);
        }
        m_conn.reset();
        m_ll.reset();
    }

    // ---- IHvcTransp (the bridge) ----
    void HvcSend(const Utils::ByteArray& data) override
    {
        if (!m_conn) {
            m_log.Add(Warning, "Try to SendData to a IHvcTransp that is not created");
            return;
        }
        if (!m_conn->IsConnected()) {
            m_log.Add(Warning, "Try to SendData to a IHvcTransp that in not connected state");
            return;
        }
        // The stream has no boundaries to keep: what is larger than a session packet
        // may carry goes in several.
        if (data.Size() <= SessTranspLayer::CStlMaxDataSize) {
            m_conn->SendData(data);
            return;
        }
        for (unsigned off = 0; off < data.Size() && m_conn->IsConnected(); off += SessTranspLayer::CStlMaxDataSize)
            m_conn->SendData(Utils::ByteArray(data.Data() + off, std::min(SessTranspLayer::CStlMaxDataSize, data.Size() - off)));
    }

    std::size_t SendBacklog() const override { return m_queuedBytes; }

    void PauseReceive(bool paused) override
    {
        if (m_ll) m_ll->SetRecvPaused(paused);
    }

    TranspState GetState() const override
    {
        TranspState s = m_state;
        if (m_conn) {
            const auto st = m_conn->GetStatistics();
            s.m_extra = Utils::Utf8ToUnicode(fmt::format("max packet {} bytes; sessions {}; send {}; recv {}",
                                                         st.m_maxPacketSize, st.m_sessions, StatText(st.m_tx),
                                                         StatText(st.m_rx)));
        }
        return s;
    }

    void Disconnect(bool restart) override
    {
        if (!m_conn) {
            m_log.Add(Warning, "Try to Disconnect when there is no stlConnection");
            return;
        }
        m_log.Add(Info, "Disconnect by command");
        // The flag is kept only when the session takes the disconnect (connected):
        // otherwise no close would come for it and a later, unrelated one would restart.
        m_restart = restart && m_conn->IsConnected();
        m_conn->Disconnect();
    }

    void Abort(const std::wstring& reason) override
    {
        m_log.Put(Warning, L"Abort: " + reason, true);
        if (m_conn) m_conn->Disconnect();
    }

    // ---- IStl2Owner (the session) ----
    void OnConnected(uint64_t id) override
    {
        m_log.Add(Info, "Connected: {0:#x}", id);
        m_probeMs = m_env.m_probeFirstMs;
        SetState(TranspState::Connected);
    }

    void ReceiveData(const Utils::ByteArray& data, uint64_t id) override
    {
        m_log.Add(Info, "ReceiveData, size: {}, id: {:#x}", data.Size(), id);
        m_events->OnRecvData(data);
    }

    void OnDisconnected(const SessTranspLayer::DiscCause& cause, uint64_t id) override
    {
        m_log.Add(Info, "Disconnected: {:#x}, cause: {}", id, cause.ToString());
        // What was queued belonged to the ended session.
        DropQueue();
        SetState(TranspState::Disconnected);
        if (m_restart) {
            m_restart = false;
            m_log.Add(Info, "Trying to reconnect");
            PutMsgToThread(iCore::MakeFunctorMsg(this, [this] { Reconnect(); }), false);
        }
    }

    // ---- IStlTransport (the session) ----
    bool IsConnected() const override { return m_llConnected && !m_llBroken; }

    void SetUser(SessTranspLayer::IStlTransport2Owner* user) override
    {
        ESS_ASSERT(!m_owner && "!IsStlTransport2OwnerSet()");
        m_owner = user;
    }


    // ---- ILowLevelTransportEvents ----
    void OnEvent(bool connected, uint32_t maxPacketSize) override
    {
        m_log.Add(Info, "LL transport event {}, maxPackSz: {}", connected ? "EvTrConn" : "EvTrDisc", maxPacketSize);
        if (connected == m_llConnected) {
            m_log.Add(Warning, "Double LL transport event!");
            return;
        }
        m_llConnected = connected;
        if (connected) SetupStlConnection(maxPacketSize);
        if (!m_owner) {
            m_log.Add(Error, "IStlTransportOwner not set. Low level transport event is lost");
            return;
        }
        if (connected) m_owner->OnTransportConnected();
        else {
            m_owner->OnTransportError(L"HvcLowLevelTransportEvents disc");
            m_llBroken = true;
        }
    }

    void OnDataRecv(const Utils::ByteArray& data) override
    {
        if (data.IsEmpty()) {
            m_log.Add(Warning, "OnDataRecv ignored, data is empty");
            return;
        }
        if (m_log.Active(m_tagPacket))
            m_log.Add(m_tagPacket, "Packet received [{}] {{ {} }}", data.Size(), data.ToString(0));
        if (m_owner) m_owner->OnTransportData(data);
        else m_log.Add(Warning, "OnDataRecv ignored, m_pIStlTransp2Owner = 0");
    }

    // Arrivals were dropped under the session: it ends here, by its own cause.
    void OnRecvOverflow() override
    {
        m_log.Add(Error, "Received bytes were dropped past the transport's bound: the session is closed");
        if (m_conn) m_conn->CloseOnError(SessTranspLayer::DiscCause(SessTranspLayer::DiscCause::dcRxOverflow));
    }

    // The channel can take more: what waits goes now instead of after the pause.
    void OnSendReady() override
    {
        if (m_queue.empty()) return;
        m_retryTimer.Stop();
        RetryQueue();
    }

    // IStlTransport::Send: one piece of a session packet.
    void StlSend(const Utils::ByteArray& data) override
    {
        ESS_ASSERT(!data.IsNull());
        ESS_ASSERT(!data.IsEmpty());
        ESS_ASSERT(data.Size() <= m_maxPacketSize);
        if (m_log.Active(m_tagPacket))
            m_log.Add(m_tagPacket, "Packet to send [{}] {{ {} }}", data.Size(), data.ToString(16));
        // The piece is shared, not copied: nobody changes it once the session made it.
        if (!m_queue.empty()) {
            Enqueue(data);  // keeps the order behind pieces waiting for the channel
            return;
        }
        TrySend(data);
    }

private:
    // How long the close tries to hand what waits to a full channel.
    static constexpr int CCloseFlushMs = 200;

    // Hands what waits to the channel until none is left or limitMs passed. The closing
    // adapter's thread runs no more messages, so the pause between tries is slept here.
    void FlushQueue(int limitMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (!m_queue.empty() && std::chrono::steady_clock::now() < end) {
            SendDataRes res;
            m_ll->Send(m_queue.front(), [&](const SendDataRes& r) { res = r; });
            if (res.CastToInt() == SendDataRes::TryLater) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            if (res.CastToInt() == SendDataRes::Failed) break;
            m_queuedBytes -= m_queue.front().Size();
            m_queue.pop_front();
        }
        m_retryTimer.Stop();
    }

    // Sends one piece; false when the channel said "try later" (the piece is queued).
    bool TrySend(const Utils::ByteArray& piece)
    {
        SendDataRes res;
        m_ll->Send(piece, [&](const SendDataRes& r) { res = r; });
        if (m_log.Active(m_tagPacket))
            m_log.Add(m_tagPacket, "OnSendPacketRes '{}' packet [{}] {{ {} }}", res.ToString(), piece.Size(),
                      piece.ToString(16));
        switch (res.CastToInt()) {
        case SendDataRes::TryLater:
            if (m_queue.empty() || &m_queue.front() != &piece) Enqueue(piece);
            return false;
        case SendDataRes::Failed: OnSendFailed(); return true;
        case SendDataRes::RemoteNotReady:
            if (m_log.Active(m_tagPacket)) m_log.Add(m_tagPacket, "Remote side couldn't retrieve the packet");
            return true;
        default: return true;
        }
    }

    void Enqueue(const Utils::ByteArray& piece)
    {
        m_queue.push_back(piece);
        m_queuedBytes += piece.Size();
        if (m_queuedBytes > CMaxQueuedBytes) {
            m_log.Add(Error, "{} bytes wait for the channel: treated as a failed send", m_queuedBytes);
            OnSendFailed();
            return;
        }
        if (m_queue.size() == 1) {
            m_retryMs = m_env.m_retryFirstMs;
            ArmRetry();
        }
    }

    void ArmRetry() { m_retryTimer.Start([this] { RetryQueue(); }, m_retryMs, false); }

    // Sends what waits, in order, until the channel is full again. The pause before the
    // next try grows only while the channel takes nothing at all.
    void RetryQueue()
    {
        bool progress = false;
        while (!m_queue.empty()) {
            Utils::ByteArray piece = m_queue.front();
            SendDataRes res;
            m_ll->Send(piece, [&](const SendDataRes& r) { res = r; });
            if (res.CastToInt() == SendDataRes::TryLater) {
                m_retryMs = progress ? m_env.m_retryFirstMs : std::min(m_retryMs * 2, m_env.m_retryMaxMs);
                ArmRetry();
                return;
            }
            progress = true;
            m_queue.pop_front();
            m_queuedBytes -= piece.Size();
            if (res.CastToInt() == SendDataRes::Failed) {
                OnSendFailed();
                return;
            }
        }
        m_events->OnSendDrained();
    }

    // Forgets what waits for the channel; a source paused for it may deliver again.
    void DropQueue()
    {
        const bool had = !m_queue.empty();
        m_queue.clear();
        m_queuedBytes = 0;
        m_retryTimer.Stop();
        if (had) m_events->OnSendDrained();
    }

    void OnSendFailed()
    {
        DropQueue();
        if (m_llBroken) return;
        m_llBroken = true;
        if (m_owner) m_owner->OnTransportError(L"Unrecoverable ll-transport error.");
        // Try the channel again later: a send that passes then starts a new session.
        m_log.Add(Warning, "Channel send failed: trying again in {} ms", m_probeMs);
        m_probeTimer.Start([this] { Probe(); }, m_probeMs, false);
        m_probeMs = std::min(m_probeMs * 2, m_env.m_probeMaxMs);
    }

    void Probe()
    {
        if (!m_llBroken || !m_owner) return;
        m_log.Add(Info, "Probing the channel again");
        m_llBroken = false;
        m_owner->OnTransportConnected();
    }

    void SetupStlConnection(uint32_t size)
    {
        ESS_ASSERT(size > 0 && "maxPackSize > 0");
        if (size == m_maxPacketSize) {
            m_log.Add(Info, "SetupStlConnection ignored because packet size is not changed");
            return;
        }
        m_log.Add(Info, "Init StlConnection on {}, maxPacketSize: {}, respTimeout: {}", m_env.m_server ? "Server" : "Client",
                  size, m_env.m_respTimeoutMs);
        m_owner = nullptr;
        m_maxPacketSize = size;
        SessTranspLayer::StlConnectionEnv e{m_env.m_server ? 0 : 1, size, m_env.m_respTimeoutMs, m_env.m_pingPeriodMs};
        // The new connection registers itself (SetUser) while it is built; the old one
        // goes only afterwards.
        auto next = std::make_unique<SessTranspLayer::StlConnection>(e, m_log, static_cast<SessTranspLayer::IStl2Owner&>(*this),
                                                                     static_cast<SessTranspLayer::IStlTransport&>(*this));
        m_conn = std::move(next);
    }

    void Reconnect()
    {
        if (m_conn) m_conn->Connect();
    }

    void SetState(TranspState::Value v)
    {
        if (m_state.Is(v)) return;
        m_log.Add(Info, "State changed from: {}, to: {}", m_state.ToString(), TranspState(v).ToString());
        m_state = TranspState(v, Utils::Utf8ToUnicode(TranspState(v).ToString()));
        m_events->OnStateChanged();
    }

private:
    KtLogV2::Log m_log;
    HvcAdapterEnv m_env;
    HalvoxControl::IHvcTranspEvents* m_events;
    TranspState m_state;
    std::unique_ptr<ILowLevelTransport> m_ll;
    std::unique_ptr<SessTranspLayer::StlConnection> m_conn;
    uint32_t m_maxPacketSize = 0;
    SessTranspLayer::IStlTransport2Owner* m_owner = nullptr;
    bool m_llConnected = false;
    bool m_llBroken = false;
    bool m_restart = false;
    KtLogV2::Tag m_tagPacket{16, "packet"};
    std::deque<Utils::ByteArray> m_queue;
    size_t m_queuedBytes = 0;
    iCore::MsgTimerEx m_retryTimer;
    iCore::MsgTimerEx m_probeTimer;
    int m_retryMs;
    int m_probeMs;
};

} // namespace

std::unique_ptr<HalvoxControl::IHvcTransp> CreateHvcAdapter(const HvcAdapterEnv& env)
{
    ESS_ASSERT(env.m_thread && env.m_log && env.m_events);
    if (!env.m_thread->InCurrentThreadContext()) ESS_HALT(L"false && \"Not in thread context\"");
    return std::make_unique<HvcAdapter>(env);
}

} // namespace VdiCommon
