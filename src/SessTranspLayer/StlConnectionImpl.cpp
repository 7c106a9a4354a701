/*
 * Runs one end of a session as a state machine driven by packets, timers, transport events and the
 * owner's calls. Received bytes pass through the packet reader, then through checks against the
 * current session, and become events; the transitions' actions send packets, arm timers and open
 * or close the session. The reader and timers outlive a single session, so closing one has to
 * reset them. Packets are dispatched at once, while follow-up work such as a client's restart is
 * posted to the message thread and runs after the current transition.
 */
#include "SessTranspLayer/StlConnectionImpl.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "ESS/Assert.h"
#include "KtLogV2/KtLogTagV2.h"
#include "Utils/Core/StringUtils.h"
#include "Utils/Core/TimerTicks.h"
#include "iCore/MsgThread.h"

namespace SessTranspLayer {

using namespace KtLogV2::StdTags;

namespace {

std::wstring W(const std::string& s) { return Utils::Utf8ToUnicode(s); }

} // namespace

const KtMeta::EnumRawInfo& StlConnectionImpl::St::Table()
{
    static const char* const names[] = {"stInitialCli", "stInitialSrv", "stWaitConnected",
                                        "stConnected",  "stWaitDisc",   "stWaitTranspCli"};
    static const int32_t values[] = {0, 1, 2, 3, 4, 5};
    static const KtMeta::EnumRawInfo info = KtMeta::MakeEnumRawInfo(names, values);
    return info;
}

std::string StlConnectionImpl::St::Name(EnumType s) { return St(s).ToString(); }

std::wstring StlConnectionImpl::EvErr::ToString() const
{
    return fmt::format(L"EvErr cause: {}", W(m_cause.ToString()));
}

StlConnectionImpl::SessionEnv::SessionEnv(iCore::MsgThread& thread, int respTimeoutMs)
    : m_respTimeoutMs(respTimeoutMs), m_pingTimer(thread)
{
    // Maps a request to the answer it awaits. Timers are keyed by the answer, so SendCmd finds the
    // one to start through this map and TakePacket finds the one to stop directly by the received
    // command.
    m_answers[StlCmd::cmdConnect] = StlCmd::cmdConnected;
    m_answers[StlCmd::cmdPing] = StlCmd::cmdPong;
    m_answers[StlCmd::cmdDisc] = StlCmd::cmdDisconnected;
    for (const auto& a : m_answers) m_rspTimers[a.second] = std::make_unique<iCore::MsgTimerEx>(thread);
}

StlConnectionImpl::StlConnectionImpl(const StlConnectionEnv& env, const KtLogV2::Log& parentLog,
                                     IStl2Owner& owner, IStlTransport& transport)
    : iCore::MsgObject(), m_env(env), m_srcId(NextSrcId()), m_owner(owner), m_transport(transport),
      m_log(parentLog, env.m_mode == 1 ? "StlClient" : "StlServer"),
      m_fsm(env.m_mode == 1 ? St::stInitialCli : St::stInitialSrv,
            [this](St::EnumType o, St::EnumType n) { OnFsmStateChanged(o, n); },
            [this](const EvBase& ev) { OnFsmNoTransition(ev); })
{
    ESS_ASSERT(m_env.m_maxPacketSize > 0);
    m_stat.m_maxPacketSize = m_env.m_maxPacketSize;
    m_sessEnv = std::make_unique<SessionEnv>(getMsgThread(), m_env.m_respTimeoutMs);
    m_transport.SetUser(this);
    if (IsClientMode()) RegisterClient();
    else RegisterServer();
    m_log.Add(Info, "SrcId = {}", m_srcId);
    // A client starts by itself, through a posted event, so no packet is sent from within the
    // constructor. A server posts nothing and stays in stInitialSrv until a cmdConnect arrives.
    if (IsClientMode()) {
        if (m_transport.IsConnected()) Post<EvConnectCmd>();
        else Post<EvWaitTranspCmd>();
    }
}

StlConnectionImpl::~StlConnectionImpl() = default;

// An event without an entry for the current state changes nothing and ends in OnFsmNoTransition.
// The code relies on this: an EvConnectCmd that arrives in stConnected, for example, leaves the
// running session alone.
void StlConnectionImpl::RegisterClient()
{
    using S = St;
    auto none = [](const auto&) {};
    m_fsm.Add<EvConnectCmd>(S::stInitialCli, S::stWaitConnected, [this](const auto&) { StartCliSession(); });
    m_fsm.Add<EvWaitTranspCmd>(S::stInitialCli, S::stWaitTranspCli, none);
    // OnTransportConnected posts the EvConnectCmd that leads out of the wait for the transport.
    m_fsm.Add<EvConnectCmd>(S::stWaitTranspCli, S::stWaitConnected, [this](const auto&) { StartCliSession(); });
    m_fsm.Add<EvConnected>(S::stWaitConnected, S::stConnected, [this](const auto&) { StartPing(); });
    m_fsm.Add<EvPong>(S::stConnected, Utils::FsmSpecState::_SameState_, none);
    m_fsm.Add<EvDiscUserCmd>(S::stConnected, S::stWaitDisc, [this](const auto&) { BeginDisc(); });
    // A session whose connect is out may already be open at the peer: it is told too.
    m_fsm.Add<EvDiscUserCmd>(S::stWaitConnected, S::stWaitDisc, [this](const auto&) { BeginDisc(); });
    m_fsm.Add<EvDiscPackCmd>(S::stConnected, S::stInitialCli, [this](const auto&) { OnRemoteDisc(); });
    m_fsm.Add<EvRxData>(S::stConnected, Utils::FsmSpecState::_SameState_,
                        [this](const EvRxData& ev) { OnRxData(ev); });
    m_fsm.Add<EvDisconected>(S::stWaitDisc, S::stInitialCli, [this](const auto&) { OnDisconnectedPack(); });
    // The target is dynamic because the action picks it: a connect timeout stays in
    // stWaitConnected for another try, while other errors set stInitialCli.
    m_fsm.Add<EvErr>(Utils::FsmSpecState::_AnyState_, Utils::FsmSpecState::_DynamicState_,
                     [this](const EvErr& ev) { CliRestartOrRetrySession(ev); });
}

void StlConnectionImpl::RegisterServer()
{
    using S = St;
    m_fsm.Add<EvConnectPackCmd>(S::stInitialSrv, S::stConnected, [this](const auto&) { SrvAcceptSession(); });
    m_fsm.Add<EvDiscPackCmd>(S::stConnected, S::stInitialSrv, [this](const auto&) { OnRemoteDisc(); });
    m_fsm.Add<EvDiscUserCmd>(S::stConnected, S::stWaitDisc, [this](const auto&) { BeginDisc(); });
    m_fsm.Add<EvPing>(S::stConnected, Utils::FsmSpecState::_SameState_, [this](const auto&) { SrvOnPing(); });
    m_fsm.Add<EvRxData>(S::stConnected, Utils::FsmSpecState::_SameState_,
                        [this](const EvRxData& ev) { OnRxData(ev); });
    m_fsm.Add<EvDisconected>(S::stWaitDisc, S::stInitialSrv, [this](const auto&) { OnDisconnectedPack(); });
    // After an error a server goes back to waiting; unlike a client it starts nothing anew.
    m_fsm.Add<EvErr>(Utils::FsmSpecState::_AnyState_, S::stInitialSrv,
                     [this](const EvErr& ev) { SrvCloseOnError(ev); });
}

// ---- transport events ----

void StlConnectionImpl::OnTransportConnected()
{
    m_log.Add(m_tagFsmEv, "Transport connected.");
    Post<EvConnectCmd>();
}

void StlConnectionImpl::OnTransportError(const std::wstring& reason)
{
    m_log.Add(m_tagFsmEv, L"Transport OnError with cause {}", reason);
    // Posted and not dispatched: the transport's Send is called from inside transitions, and a
    // failure reported from within it would otherwise enter the state machine a second time.
    Post<EvErr>(DiscCause(DiscCause::dcTranspErr));
}

void StlConnectionImpl::OnTransportData(const Utils::ByteArray& data)
{
    m_stat.m_rx.Add(int(data.Size()));
    StlPacketSerializer& reader = m_sessEnv->m_serializer;
    const unsigned resets = reader.ResetCount();
    // Every packet of the chunk is taken now: packets that the channel coalesced must
    // not wait for a later chunk (a late pong would restart the session). A dispatched
    // event that closed the session emptied the reader: what followed belonged to it.
    std::unique_ptr<StlPacket> p = reader.ProcessData(data);
    for (;;) {
        const std::string fault = reader.TakeFault();
        if (!fault.empty()) {
            // The stream lost bytes at this frame: the session cannot go on from here.
            LogBrokenFrame(fault);
            // With a session open, a damaged frame ends it and the rest of the chunk is left.
            // Without one the frame is just logged and reading goes on, so a valid connect further
            // along is still found.
            if (m_currSession) {
                Dispatch(EvErr(DiscCause(DiscCause::dcBrokenFrame)));
                break;
            }
        }
        if (p) TakePacket(*p);
        if (reader.ResetCount() != resets) break;
        // A null packet alone does not end the loop, since the reader may have moved past
        // something without yielding a packet.
        if (!p && !reader.Progress()) break;
        p = reader.Next();
    }
}

void StlConnectionImpl::LogBrokenFrame(const std::string& what)
{
    // A peer that sends nothing but broken frames must not flood the log.
    const unsigned now = Utils::GetTickCount();
    // A window opens with the first broken frame after the previous one expired, not on a fixed
    // clock.
    if (m_brokenLogged == 0 || now - m_brokenWindowStart >= CBrokenFrameWindowMs) {
        // The number held back is written when the next broken frame arrives after the window, so
        // the time printed can be longer than the window.
        if (m_brokenSuppressed > 0)
            m_log.Add(Warning, "{} broken frames were not logged in the last {} ms", m_brokenSuppressed,
                      now - m_brokenWindowStart);
        m_brokenWindowStart = now;
        m_brokenLogged = 0;
        m_brokenSuppressed = 0;
    }
    if (m_brokenLogged >= CBrokenFrameLines) {
        ++m_brokenSuppressed;
        return;
    }
    ++m_brokenLogged;
    m_log.Add(Warning, "Broken frame: {}", what);
}

// The order matters: check, count, stop the answer timer, and dispatch last, because the
// dispatched event may close the session and free m_currSession.
void StlConnectionImpl::TakePacket(const StlPacket& p)
{
    if (m_log.Active(m_tagPacket)) m_log.Add(m_tagPacket, "Rx: {}", p.ToString());
    if (!ValidateRxPacket(p)) return;
    ESS_ASSERT(m_currSession);
    ++m_currSession->m_rxNum;
    auto t = m_sessEnv->m_rspTimers.find(p.m_cmd);
    if (t != m_sessEnv->m_rspTimers.end()) t->second->Stop();
    DispatchRxPacket(p);
}

// True means that a session exists and this packet is the next one in it. On false an error event
// may already have closed the session, so the caller must not touch it.
bool StlConnectionImpl::ValidateRxPacket(const StlPacket& p)
{
    const St::EnumType state = m_fsm.GetState();
    if (state == St::stInitialSrv) {
        // Other packets are dropped without an event, so leftovers of a session this server has
        // closed do not disturb its wait for a connect.
        if (p.m_cmd != StlCmd::cmdConnect) return false;
        // Created before the packet is checked, so a refused connect ends through CloseSession
        // like any other session and is counted as one.
        NewSession();
        return SrvPrcInitialPacket(p);
    }
    if (state == St::stWaitConnected) {
        if (p.m_cmd == StlCmd::cmdConnected) return CliPrcInitialPacket(p);
        m_log.Add(m_tagFsmWarning, "Wrong type of initial packet {}", StlCmd::NameOf(p.m_cmd));
        return false;
    }
    if (!m_currSession) {
        m_log.Add(Warning, "Unexpected packet without curr session. Packet ignored. Rx: {} State: {}", p.ToString(),
                  St::Name(state));
        return false;
    }
    // A stray packet of another session is ignored and this session goes on. A foreign cmdConnect
    // at a server means that a client has begun anew, so the old session is closed. That connect
    // is not answered itself; the client's repeat after its answer timeout finds the server in
    // stInitialSrv.
    if (p.m_sessionId != m_currSession->m_id) {
        m_log.Add(m_tagFsmErr, "Unexpected session id {}", p.m_sessionId);
        if (!IsClientMode() && p.m_cmd == StlCmd::cmdConnect) Dispatch(EvErr(DiscCause(DiscCause::dcWrongHeader)));
        return false;
    }
    if (p.m_srcId != m_currSession->m_dst) {
        m_log.Add(m_tagFsmErr, "Unexpected source id {}", p.m_srcId);
        Dispatch(EvErr(DiscCause(DiscCause::dcWrongHeader)));
        return false;
    }
    // Packets must arrive without gaps or repeats. After 5 and 6, a packet numbered 8 meets an
    // expected 7, and the session ends because the one between is lost.
    if (p.m_packetNum != m_currSession->m_rxNum) {
        m_log.Add(m_tagFsmErr, "Wrong packet num {}", p.m_packetNum);
        LogBrokenFrame(fmt::format("packet number {} where {} was expected ({})", p.m_packetNum,
                                   m_currSession->m_rxNum, p.ToString()));
        Dispatch(EvErr(DiscCause(DiscCause::dcWrongHeader)));
        return false;
    }
    return true;
}

bool StlConnectionImpl::SrvPrcInitialPacket(const StlPacket& p)
{
    if (p.m_srcId == 0) {
        // This closes the session that ValidateRxPacket has just made, so nothing below may use
        // it.
        Dispatch(EvErr(DiscCause(DiscCause::dcWrongHeader)));
        return false;
    }
    m_log.Add(m_tagFsmEv, "Setup session: {} with dst {}", p.m_sessionId, p.m_srcId);
    m_currSession->m_id = p.m_sessionId;
    m_currSession->m_dst = p.m_srcId;
    // The server takes the start of the count from the packet, because a repeated connect uses up
    // a further number: if number 0 got no answer, the repeat carries 1 and TakePacket then makes
    // 2 the next one expected.
    m_currSession->m_rxNum = p.m_packetNum;
    return true;
}

bool StlConnectionImpl::CliPrcInitialPacket(const StlPacket& p)
{
    // cmdConnected is the first packet a server sends in a session, so any number but 0 shows that
    // it does not open one.
    if (p.m_packetNum != 0 || p.m_sessionId == 0 || p.m_srcId == 0) {
        Dispatch(EvErr(DiscCause(DiscCause::dcWrongHeader)));
        return false;
    }
    m_log.Add(m_tagFsmEv, "Setup session: {} with dst {}", p.m_sessionId, p.m_srcId);
    m_currSession->m_id = p.m_sessionId;
    m_currSession->m_dst = p.m_srcId;
    return true;
}

// Dispatched at once, so the state is up to date before the next packet of the same chunk is
// checked: data that directly follows a cmdConnected must already find stConnected.
void StlConnectionImpl::DispatchRxPacket(const StlPacket& p)
{
    switch (p.m_cmd) {
    case StlCmd::cmdConnect: Dispatch(EvConnectPackCmd()); break;
    case StlCmd::cmdConnected: Dispatch(EvConnected()); break;
    case StlCmd::cmdDisc: Dispatch(EvDiscPackCmd()); break;
    case StlCmd::cmdDisconnected: Dispatch(EvDisconected()); break;
    case StlCmd::cmdPing: Dispatch(EvPing()); break;
    case StlCmd::cmdPong: Dispatch(EvPong()); break;
    case StlCmd::cmdData: Dispatch(EvRxData(p.m_data)); break;
    default: break;  // no event for values outside the table
    }
}

// ---- owner's calls ----

void StlConnectionImpl::Connect() { Dispatch(EvConnectCmd()); }

void StlConnectionImpl::Disconnect() { Dispatch(EvDiscUserCmd()); }

void StlConnectionImpl::CloseOnError(const DiscCause& cause) { Dispatch(EvErr(cause)); }

void StlConnectionImpl::SendData(const Utils::ByteArray& data)
{
    // Data has no event of its own, so the state machine cannot refuse it; without this check
    // SendCmd would run into its session assertion.
    if (m_fsm.GetState() != St::stConnected) {
        m_log.Add(Warning, "User try Send data in state {}. Ignore.", St::Name(m_fsm.GetState()));
        return;
    }
    m_log.Add(m_tagFsmEv, "User SendData size {}", data.Size());
    SendCmd(StlCmd::cmdData, data);
}

// ---- actions ----

void StlConnectionImpl::StartCliSession()
{
    ESS_ASSERT(!m_currSession);
    NewSession();
    m_currSession->m_id = NextSessionId();
    // Must precede SendCmd, which takes the connect's number from m_txNum.
    m_currSession->m_txNum = FirstPacketNumber();
    m_log.Add(Info, "Start new session with id={}", m_currSession->m_id);
    SendCmd(StlCmd::cmdConnect);
}

void StlConnectionImpl::StartPing()
{
    m_log.Add(m_tagFsmEv, "Start ping {}ms", m_env.m_pingPeriodMs);
    // Each ping also arms the cmdPong timer in SendCmd. With the default times an unanswered ping
    // fails after 8000 ms, before the next one is due at 12000 ms.
    m_sessEnv->m_pingTimer.Start([this] { SendCmd(StlCmd::cmdPing); }, m_env.m_pingPeriodMs, true);
    // The report is posted so that an owner that sends data from OnConnected finds the transition
    // finished. The id is captured by value to tell this session from a later one that may have
    // replaced it.
    const uint32_t id = m_currSession->m_id;
    PutMsgToThread(iCore::MakeFunctorMsg(this, [this, id] {
                       // The session may have ended before this ran (a disconnect that
                       // arrived in the same chunk): then there is nothing to report.
                       if (m_currSession && m_currSession->m_id == id && IsConnected()) OnSessionConnected();
                   }),
                   false);
}

void StlConnectionImpl::BeginDisc()
{
    m_log.Add(m_tagFsmEv, "Begin Disc flow");
    // This arms the cmdDisconnected timer. If the confirmation stays out, the timeout ends the
    // session as an error, after which a client starts a new one.
    SendCmd(StlCmd::cmdDisc);
}

void StlConnectionImpl::OnRemoteDisc()
{
    // The confirmation has to go out first, since SendCmd needs the session that CloseSession
    // destroys.
    SendCmd(StlCmd::cmdDisconnected);
    CloseSession(DiscCause(DiscCause::dcDiscRemote));
}

void StlConnectionImpl::OnRxData(const EvRxData& ev) { m_owner.ReceiveData(ev.m_data, m_srcId); }

void StlConnectionImpl::OnDisconnectedPack()
{
    if (m_fsm.GetState() == St::stWaitDisc) CloseSession(DiscCause(DiscCause::dcDiscByUser));
}

void StlConnectionImpl::CliRestartOrRetrySession(const EvErr& ev)
{
    ESS_ASSERT(IsClientMode());
    // Posted ahead of the clean-up but handled after it, when the state is stInitialCli, which has
    // an entry for both events. If the connect is merely repeated below, the posted EvConnectCmd
    // finds no transition and has no effect.
    if (ev.m_cause == DiscCause(DiscCause::dcTranspErr)) Post<EvWaitTranspCmd>();
    else Post<EvConnectCmd>();
    if (ev.m_cause == DiscCause(DiscCause::dcRspTimeout) && m_fsm.GetState() == St::stWaitConnected) {
        m_log.Add(m_tagFsmEv, "Connection timeout. Try connect again.");
        // The same session and id are kept; just the packet number moves on. The owner is not told
        // of the failed try.
        SendCmd(StlCmd::cmdConnect);
        return;
    }
    m_log.Add(m_tagFsmEv, "Restart new session. Try connect again.");
    // An error found here ends a session the peer still holds: it is told, best effort
    // (no answer awaited), so that it takes our next connect at once. A failed transport
    // carries nothing; a disconnect already under way has told it.
    if (ev.m_cause != DiscCause(DiscCause::dcTranspErr) && m_currSession && m_currSession->m_dst != 0 &&
        m_fsm.GetState() != St::stWaitDisc) {
        SendCmd(StlCmd::cmdDisc, Utils::ByteArray(), false);
    }
    CloseSession(ev.m_cause);
    // The dynamic transition names no target, so the state is set here.
    m_fsm.SetState(St::stInitialCli);
}

void StlConnectionImpl::SrvAcceptSession()
{
    SendCmd(StlCmd::cmdConnected);
    // Armed from the accepted connect on, so a client that never sends a ping is dropped too.
    RestartRxWatchdog();
    const uint32_t id = m_currSession->m_id;
    PutMsgToThread(iCore::MakeFunctorMsg(this, [this, id] {
                       if (m_currSession && m_currSession->m_id == id && IsConnected()) OnSessionConnected();
                   }),
                   false);
}

void StlConnectionImpl::SrvOnPing()
{
    SendCmd(StlCmd::cmdPong);
    // Only a ping extends the watchdog. A client that keeps sending data but no pings is still
    // closed when the time is up.
    RestartRxWatchdog();
}

// The peer is not told. A client that still believes in the session notices when its next ping
// stays unanswered, and then connects again.
void StlConnectionImpl::SrvCloseOnError(const EvErr& ev) { CloseSession(ev.m_cause); }

void StlConnectionImpl::OnSessionConnected()
{
    m_log.Add(Info, "Session Connected");
    m_owner.OnConnected(m_srcId);
}

// ---- sending and sessions ----

void StlConnectionImpl::SendCmd(StlCmd::Value cmd, const Utils::ByteArray& data, bool awaitAnswer)
{
    ESS_ASSERT(m_currSession);
    // Every packet takes a number, answers included, because the peer counts each packet it
    // accepts; a number taken but not sent would end the session there.
    const uint16_t num = m_currSession->m_txNum++;
    StlPacket p(m_srcId, m_currSession->m_id, num, cmd, data);
    if (m_log.Active(m_tagPacket)) m_log.Add(m_tagPacket, "Tx: {}", p.ToString());
    SendRaw(p);
    // Commands outside the map, such as cmdData and the answers themselves, start no timer.
    auto a = m_sessEnv->m_answers.find(uint16_t(cmd));
    if (awaitAnswer && a != m_sessEnv->m_answers.end())
        m_sessEnv->m_rspTimers.at(a->second)->Start([this] { OnRspTimeout(); }, m_sessEnv->m_respTimeoutMs, false);
}

void StlConnectionImpl::SendRaw(const StlPacket& p)
{
    m_stat.m_tx.Add(int(CStlHeaderSize + p.m_dataSize));
    const unsigned max = m_env.m_maxPacketSize;
    // A packet of exactly the maximum size still goes out whole. Longer ones are cut without any
    // marking, as the receiving reader accepts chunks of any size.
    if (CStlHeaderSize + p.m_dataSize <= max) {
        m_transport.Send(StlPacketSerializer::Serialize(p));
        return;
    }
    // Cut while written: each byte is copied once, into the piece that carries it.
    for (const Utils::ByteArray& piece : StlPacketSerializer::SerializePieces(p, max)) m_transport.Send(piece);
}

// Timers, reader and session are cleared before the owner hears of it, so no timer of the old
// session can fire into the next. The reader's reset is also what stops the loop in
// OnTransportData. It runs without a session as well, and the owner is told then too.
void StlConnectionImpl::CloseSession(const DiscCause& cause)
{
    m_log.Add(Info, "Close session: {}", cause.ToString());
    m_sessEnv->m_pingTimer.Stop();
    for (auto& t : m_sessEnv->m_rspTimers) t.second->Stop();
    m_sessEnv->m_serializer.Reset();
    m_currSession.reset();
    m_owner.OnDisconnected(cause, m_srcId);
}

void StlConnectionImpl::NewSession()
{
    // A repeated cmdConnect does not pass here, so several tries of one session count once.
    ++m_stat.m_sessions;
    m_currSession = std::make_unique<Session>();
}

void StlConnectionImpl::RestartRxWatchdog()
{
    // The server has no pings of its own and uses the ping timer as its watchdog. The defaults
    // give 8000 + 12000 = 20000 ms: one ping period plus the answer time as slack.
    m_sessEnv->m_pingTimer.Start([this] { OnRxPingTimeout(); }, m_env.m_respTimeoutMs + m_env.m_pingPeriodMs, false);
}

void StlConnectionImpl::OnRspTimeout() { Dispatch(EvErr(DiscCause(DiscCause::dcRspTimeout))); }

void StlConnectionImpl::OnRxPingTimeout()
{
    m_log.Add(m_tagFsmWarning, "RxPing timeout");
    Dispatch(EvErr(DiscCause(DiscCause::dcRspTimeout)));
}

// ---- events ----

void StlConnectionImpl::LogEvent(const EvBase& ev)
{
    // Every packet passes here: the event's text demangles its type name, so it is made
    // only for a log that shows it.
    if (!m_log.Active(m_tagFsmEv)) return;
    m_log.Add(m_tagFsmEv, L"{} in state {}", ev.ToString(), W(St::Name(m_fsm.GetState())));
}

// Runs the transition before returning, so the session a caller was working on may be gone
// afterwards.
void StlConnectionImpl::Dispatch(const EvBase& ev)
{
    LogEvent(ev);
    m_fsm.DoEvent(ev);
}

void StlConnectionImpl::PostEvent(std::shared_ptr<EvBase> ev)
{
    // The shared pointer is captured by value and keeps the event alive until the message has run.
    PutMsgToThread(iCore::MakeFunctorMsg(this, [this, ev] { Dispatch(*ev); }), false);
}

void StlConnectionImpl::OnFsmStateChanged(St::EnumType oldState, St::EnumType newState)
{
    m_log.Add(m_tagState, "Change state: {}->{}", St::Name(oldState), St::Name(newState));
}

void StlConnectionImpl::OnFsmNoTransition(const EvBase& ev)
{
    if (!m_log.Active(m_tagFsmWarning)) return;
    m_log.Add(m_tagFsmWarning, L"No transition for {} in state {}", ev.ToString(), W(St::Name(m_fsm.GetState())));
}

} // namespace SessTranspLayer
