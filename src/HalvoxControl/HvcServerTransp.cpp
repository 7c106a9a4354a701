#include "HalvoxControl/HvcServerTransp.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "ESS/Assert.h"
#include "KtNet/TcpSocketServer.h"
#include "Utils/Core/StringUtils.h"
#include "Utils/Core/TimerTicks.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgTimerEx.h"

namespace HalvoxControl {

namespace {

using KtLogV2::StdTags::Info;
using KtLogV2::StdTags::Warning;

// Listens for the engine and serves its one connection with the TCP control transport.
class TranspServer : public iCore::MsgObject, public IHvcTransp, public KtNet::ITcpServerToUser, public IHvcTranspEvents
{
public:
    TranspServer(const KtLogV2::Log& parent, int port, IHvcTranspEvents* events, KtNet::HostAddr* outAddr,
                 ServerAdmission admission)
        : m_log(std::make_shared<KtLogV2::Log>(parent, "HvcSrvTcpTransp")), m_events(events),
          m_server(getMsgThread(), *this), m_check(std::move(admission.check)),
          m_summaryMs(std::max(1, admission.summaryMs)), m_summary(getMsgThread())
    {
        ESS_ASSERT(m_events != 0);
        if (admission.filter) m_server.SetAdmission(std::move(admission.filter));
        // Loopback only: no other machine may offer itself as the engine.
        if (!m_server.Listen(KtNet::HostAddr(KtNet::HostAddr::LoopbackV4, port))) {
            SetFatalError(L"Can't listen");
        } else if (outAddr) {
            *outAddr = m_server.LocalAddress();
        }
    }

    ~TranspServer() override
    {
        // Refusals on their way are counted, and a period not over yet is written: an
        // engine restart within the period must not drop them.
        m_server.Close();
        if (m_summaryArmed) WriteSummary();
        m_summary.Stop();
        m_sock.reset();
    }

    void Send(const Utils::ByteArray& data) override
    {
        if (m_sock) m_sock->Send(data);
        else m_log->Add(Warning, "send data is ignored because socket is null");
    }

    TranspState GetState() const override { return m_sock ? m_sock->GetState() : m_state; }

    void Disconnect(bool restart) override
    {
        if (m_sock) m_sock->Disconnect(restart);
    }

    std::size_t SendBacklog() const override { return m_sock ? m_sock->SendBacklog() : 0; }

    void PauseReceive(bool paused) override
    {
        m_paused = paused;
        if (m_sock) m_sock->PauseReceive(paused);
    }

    void Abort(const std::wstring& reason) override
    {
        if (m_sock) m_sock->Abort(reason);
        else SetFatalError(reason);
    }

    // KtNet::ITcpServerToUser
    void OnNewConnection(std::shared_ptr<KtNet::TcpSocket> socket) override
    {
        // A refused connection gives its accept back: strangers cannot use them up and
        // keep the engine's connection waiting in the backlog.
        if (m_sock) {
            Refused(m_surplus, Info, "new connection is ignored, already have connected socket");
            m_server.AcceptAgain();
            return;  // the last reference closes it
        }
        if (m_check) {
            std::string who;
            const bool ok = m_check(socket->PeerHostInf(), socket->LocalHostInf(), who);
            if (!ok) {
                Refused(m_notEngine, Warning, "refused connection from " + who);
                m_server.AcceptAgain();
                return;
            }
            m_log->Add(Info, "accepted connection from {}", who);
        }
        m_log->Add(Info, "incoming connected!");
        m_sock = CreateAcceptedTcpTransp(m_log, socket, this);
        if (m_paused) m_sock->PauseReceive(true);
    }

    void OnRefused(const KtNet::TcpRefusals& refusals) override
    {
        for (std::size_t i = 0; i < KtNet::CTcpRefusals; ++i) {
            if (!refusals.count[i]) continue;
            const std::string& first = refusals.first[i];
            Refused(m_byFilter[i], Warning, first.empty() ? std::string() : "refused connection from " + first,
                    refusals.count[i]);
        }
    }

    void OnServerError(const KtNet::TcpError& error) override { SetFatalError(L"server error " + error.m_text); }

    // IHvcTranspEvents of the held connection
    void OnStateChanged() override
    {
        ESS_ASSERT(m_sock);
        const bool down = !m_sock->GetState().Is(TranspState::Connected);
        PutMsgToThread(iCore::MakeFunctorMsg(this,
                                             [this, down] {
                                                 if (down) {
                                                     m_sock.reset();
                                                     if (!m_state.Is(TranspState::FatalError))
                                                         m_state = TranspState(TranspState::Disconnected);
                                                 }
                                                 m_events->OnStateChanged();
                                             }),
                       false);
    }

    void OnRecvData(const Utils::ByteArray& data) override { m_events->OnRecvData(data); }
    void OnSendDrained() override { m_events->OnSendDrained(); }

private:
    // Refusals of one kind in the current period.
    struct Refusals
    {
        unsigned count = 0;
        bool detailed = false;  // its first with details has been logged
    };

    // Counts a refusal into the current period's summary; the period's first refusal of
    // each kind that has details is also logged with them, at once. At most six lines
    // per period whatever a stranger does: a first of each kind, and the summary.
    template<class Level>
    void Refused(Refusals& kind, const Level& level, const std::string& details, unsigned count = 1)
    {
        if (!m_summaryArmed) {
            m_summaryArmed = true;
            m_periodStart = Utils::GetTickCount();
            m_summary.Start([this] { WriteSummary(); }, m_summaryMs, false);
        }
        kind.count += count;
        if (!details.empty() && !kind.detailed) {
            kind.detailed = true;
            m_log->Add(level, "{}", details);
        }
    }

    // At the period's end, or earlier when the server goes.
    void WriteSummary()
    {
        m_summaryArmed = false;
        const unsigned ms = std::min<unsigned>(Utils::GetTickCount() - m_periodStart, unsigned(m_summaryMs));
        using KtNet::TcpRefusal;
        m_log->Add(Warning,
                   "connections refused in the last {} s: {} closed or not found, {} of other users, {} not on "
                   "loopback, {} not of the engine, {} surplus",
                   ms / 1000.0, ByFilter(TcpRefusal::Gone).count, ByFilter(TcpRefusal::OtherUser).count,
                   ByFilter(TcpRefusal::NotLoopback).count, m_notEngine.count, m_surplus.count);
        m_byFilter = {};
        m_notEngine = m_surplus = Refusals();
    }

    Refusals& ByFilter(KtNet::TcpRefusal r) { return m_byFilter[std::size_t(r)]; }

    void SetFatalError(const std::wstring& reason)
    {
        if (m_state.Is(TranspState::FatalError)) return;
        m_log->Put(Info, L"Fatal error: " + reason, true);
        m_state = TranspState(TranspState::FatalError, reason);
        PutMsgToThread(iCore::MakeFunctorMsg(this, [this] { m_events->OnStateChanged(); }), false);
    }

    std::shared_ptr<KtLogV2::Log> m_log;
    IHvcTranspEvents* m_events;
    KtNet::TcpSocketServer m_server;
    PeerCheckFn m_check;
    int m_summaryMs;
    iCore::MsgTimerEx m_summary;
    bool m_summaryArmed = false;
    unsigned m_periodStart = 0;  // ticks of the period's first refusal
    std::array<Refusals, KtNet::CTcpRefusals> m_byFilter;  // refused by the filter, by reason, this period
    Refusals m_notEngine;        // refused by the check, this period
    Refusals m_surplus;          // arrived while the engine's connection was held, this period
    std::unique_ptr<IHvcTransp> m_sock;
    TranspState m_state;
    bool m_paused = false;
};

} // namespace

std::unique_ptr<IHvcTransp> CreateHvcServerTransp(const KtLogV2::Log& parent, int port, IHvcTranspEvents* events,
                                                  KtNet::HostAddr* outAddr, ServerAdmission admission)
{
    return std::make_unique<TranspServer>(parent, port, events, outAddr, std::move(admission));
}

} // namespace HalvoxControl
