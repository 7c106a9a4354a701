#include <fmt/format.h>

#include "AppUtils/Core/AppConfigInstance.h"
#include "CrashReporterTestUtils/DoCrashJsonTimer.h"
#include "ESS/Assert.h"
#include "KtLogV2/KtLogRootV2.h"
#include "KtLogV2/KtLogTraceV2.h"
#include "KtNet/NetThread.h"
#include "PluginBridge/PluginBridge.h"
#include "Utils/Core/StringUtils.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgTimerEx.h"
#include "iCore/ThreadRunnerFunc.h"

namespace VdiCommon::PluginBridge {

using namespace KtLogV2::StdTags;
using HalvoxControl::TranspState;

void PluginBridgeProf::AssertValid() const { ESS_ASSERT(m_createServer && m_launchClient && m_createClient); }

namespace {

enum class TrType { TcpServer = 0, TcpClient = 1 };

const wchar_t* Text(TrType t) { return t == TrType::TcpServer ? L"TcpServer" : L"TcpClient"; }

class IHvcTranspEventsTagged
{
public:
    virtual ~IHvcTranspEventsTagged() = default;
    virtual void OnStateChanged(TrType side) = 0;
    virtual void OnRecvData(TrType side, const Utils::ByteArray& data) = 0;
    virtual void OnSendDrained(TrType side) = 0;
};

template<TrType Side>
class HvcTranspEventsDisp : public HalvoxControl::IHvcTranspEvents
{
public:
    explicit HvcTranspEventsDisp(IHvcTranspEventsTagged& target) : m_target(target) {}
    void OnStateChanged() override { m_target.OnStateChanged(Side); }
    void OnRecvData(const Utils::ByteArray& data) override { m_target.OnRecvData(Side, data); }
    void OnSendDrained() override { m_target.OnSendDrained(Side); }

private:
    IHvcTranspEventsTagged& m_target;
};

// Joins the channel side and the engine's server side and keeps the engine running
// within the restart allowance. Lives on its own message thread, which deletes it.
class Bridge : public iCore::MsgObject, public IHvcTranspEventsTagged
{
public:
    static constexpr int CRestartLimit = 3;

    explicit Bridge(const PluginBridgeProf& prof)
        : iCore::MsgObject(OwnedByThread), m_log(KtLogV2::RootLog(), "Bridge_to_prc"), m_prof(prof),
          m_watch(getMsgThread())
    {
        // The test crash that "config.ini" may ask for (DoCrashJSON), on this thread.
        if (AppUtils::AppConfigInstanceInitialized())
            m_crashTest = std::make_unique<CrashReporterTestUtils::DoCrashJsonTimer>(getMsgThread(),
                                                                                   AppUtils::AppConfigInstance());
        m_prof.AssertValid();
        m_log.Add(Info, L"StartClient");
        m_clientDisp = std::make_unique<HvcTranspEventsDisp<TrType::TcpClient>>(*this);
        m_client = m_prof.m_createClient(getMsgThread(), m_log, m_clientDisp.get());
    }

    ~Bridge() override
    {
        m_watch.Stop();
        m_server.reset();
        m_launcher.reset();
        m_client.reset();
        // The network thread ends with the bridge; a later open of the driver may make
        // a new one.
        KtNet::NetThread::Destroy(true);
    }

    void OnRecvData(TrType side, const Utils::ByteArray& data) override
    {
        if (m_log.Active(m_tagPacket))
            m_log.Add(m_tagPacket, L"OnRecvData {} [{}] {}", Text(side), data.Size(), Utils::Utf8ToUnicode(data.ToString()));
        if (side == TrType::TcpClient) {
            if (m_server) Relay(*m_server, TrType::TcpClient, data);
            else KT_TRACE(true, m_log, LogTraceOnce, L"There is no TcpServer side");
        } else {
            if (m_client) Relay(*m_client, TrType::TcpServer, data);
            else KT_TRACE(true, m_log, LogTraceOnce, L"There is no Client side");
        }
    }

    // The side that took data has passed everything on: its source may deliver again.
    // A late report of an earlier drain is ignored: a backlog left now brings its own.
    void OnSendDrained(TrType side) override
    {
        const HalvoxControl::IHvcTransp* t = side == TrType::TcpServer ? m_server.get() : m_client.get();
        if (t && t->SendBacklog() > 0) return;
        SetPaused(side == TrType::TcpServer ? TrType::TcpClient : TrType::TcpServer, false);
    }

    void OnStateChanged(TrType side) override
    {
        if (side == TrType::TcpClient) {
            const TranspState s = m_client->GetState();
            m_log.Add(Info, L"OnStateChanged, TcpClient: {}", s.Text());
            if (s.Is(TranspState::Connected)) StartRemoteModule();
            else ShutdownRemoteModule();
            return;
        }
        if (!m_server) return;  // a notification of a side already gone
        const TranspState s = m_server->GetState();
        m_log.Add(Info, L"OnStateChanged, TcpServer: {} RestartLimit: {}", s.Text(), m_allowance);
        if (s.Is(TranspState::Connected)) {
            m_watch.Stop();  // its end now comes through the connection
            return;
        }
        if (!m_engineGone) OnEngineGone();  // one engine life counts once
    }

private:
    // Bytes waiting in one side beyond which the other side stops delivering to it.
    static constexpr std::size_t CPauseBacklog = 1024 * 1024;

    // Hands data on; a receiver that falls behind pauses its source until it drained,
    // so neither side's backlog grows past one delivery beyond the mark.
    void Relay(HalvoxControl::IHvcTransp& to, TrType source, const Utils::ByteArray& data)
    {
        to.Send(data);
        if (to.SendBacklog() > CPauseBacklog) SetPaused(source, true);
    }

    void SetPaused(TrType side, bool paused)
    {
        bool& flag = side == TrType::TcpServer ? m_serverPaused : m_clientPaused;
        if (flag == paused) return;
        flag = paused;
        HalvoxControl::IHvcTransp* t = side == TrType::TcpServer ? m_server.get() : m_client.get();
        if (t) t->PauseReceive(paused);
    }

    // The engine's side went away (or never came): the restart policy.
    void OnEngineGone()
    {
        m_engineGone = true;
        m_watch.Stop();
        const bool restart = m_allowance > 0;
        m_log.Add(Info, "On Disc from client (Halvox) side. Restart: {}", restart);
        if (restart) --m_allowance;
        PutMsgToThread(iCore::MakeFunctorMsg(this, [this, restart] { ShutdownAndDisconnectClient(restart); }), false);
        if (restart && m_allowance == CRestartLimit - 1) {
            PutMsgToThread(iCore::MakeFunctorMsg(this,
                                                 [this] {
                                                     RunDelayed([this] { RestoreRestartLimit(); },
                                                                m_prof.m_restoreDelayMs, false);
                                                 }),
                           false);
        }
    }

    void StartRemoteModule()
    {
        m_log.Add(Info, L"StartRemoteModule");
        auto disp = std::make_unique<HvcTranspEventsDisp<TrType::TcpServer>>(*this);
        auto created = m_prof.m_createServer(m_log, disp.get());
        ESS_ASSERT(created.first && "m_transpServer");
        m_server = std::move(created.first);
        m_serverDisp = std::move(disp);
        m_serverPaused = false;
        m_launcher.reset();
        if (created.second == "-1") {
            // Not listening: the server's own FatalError drives the policy; no engine is
            // started for a port it could never reach.
            m_log.Add(Warning, L"StartRemoteModule: the server does not listen, no engine started");
            return;
        }
        m_engineGone = false;
        m_launcher = m_prof.m_launchClient(m_log, created.second);
        if (!m_launcher) {
            // A failed start counts as the engine going away.
            m_log.Add(Warning, L"StartRemoteModule: the engine did not start");
            OnEngineGone();
            return;
        }
        if (m_prof.m_engineAlive) m_watch.Start([this] { WatchEngine(); }, m_prof.m_engineWatchMs, true);
    }

    // Until its connection is taken, the engine's end shows only here.
    void WatchEngine()
    {
        if (!m_server || m_engineGone) {
            m_watch.Stop();
            return;
        }
        if (m_prof.m_engineAlive()) return;
        m_log.Add(Warning, L"The engine ended before its connection was taken");
        OnEngineGone();
    }

    void ShutdownRemoteModule()
    {
        m_log.Add(Info, L"ShutdownRemoteModule");
        m_watch.Stop();
        m_launcher.reset();
        m_server.reset();
        // Nothing waits for the engine any more: the channel delivers again.
        m_serverPaused = false;
        SetPaused(TrType::TcpClient, false);
    }

    void ShutdownAndDisconnectClient(bool restart)
    {
        ShutdownRemoteModule();
        if (m_client) m_client->Disconnect(restart);
    }

    void RestoreRestartLimit()
    {
        if (m_prof.m_restoreGate && !m_prof.m_restoreGate()) {
            RunDelayed([this] { RestoreRestartLimit(); }, m_prof.m_restoreDelayMs, false);
            return;
        }
        m_log.Add(Info, "Restore restart limit by timeout: {}->{}", m_allowance, CRestartLimit);
        m_allowance = CRestartLimit;
    }

    KtLogV2::Log m_log;
    PluginBridgeProf m_prof;
    std::unique_ptr<HalvoxControl::IHvcTransp> m_server;
    std::unique_ptr<HalvoxControl::IHvcTransp> m_client;
    std::unique_ptr<HalvoxControl::IHvcTranspEvents> m_serverDisp;
    std::unique_ptr<HalvoxControl::IHvcTranspEvents> m_clientDisp;
    std::unique_ptr<Utils::IVirtualDestroy> m_launcher;
    int m_allowance = CRestartLimit;
    bool m_engineGone = false;  // the current engine's end has been counted
    bool m_serverPaused = false;  // the engine's side delivers nothing until the channel drained
    bool m_clientPaused = false;  // the channel's side delivers nothing until the engine drained
    iCore::MsgTimerEx m_watch;
    std::unique_ptr<CrashReporterTestUtils::DoCrashJsonTimer> m_crashTest;
    KtLogV2::Tag m_tagPacket{16, "packet"};
};

class RunnerHolder : public Utils::IVirtualDestroy
{
public:
    explicit RunnerHolder(std::unique_ptr<iCore::ThreadRunnerFunc> r) : m_runner(std::move(r)) {}

private:
    std::unique_ptr<iCore::ThreadRunnerFunc> m_runner;
};

} // namespace

std::unique_ptr<Utils::IVirtualDestroy> ExecPluginBridge(const PluginBridgeProf& prof)
{
    iCore::ThreadRunnerFuncProfile p;
    p.m_selfStop = 0;
    p.m_threadName = "Bridge";
    p.m_priority = 2;
    p.m_anyThreadWaits = true;
    auto runner = std::make_unique<iCore::ThreadRunnerFunc>(p, [prof](iCore::MsgThread&) { new Bridge(prof); });
    return std::make_unique<RunnerHolder>(std::move(runner));
}

} // namespace VdiCommon::PluginBridge
