#include "HalvoxControl/HvcServerTransp.h"

#include <fmt/format.h>

#include "ESS/Assert.h"
#include "KtNet/TcpSocketServer.h"
#include "Utils/Core/StringUtils.h"
#include "iCore/MsgObject.h"

namespace HalvoxControl {

namespace {

using KtLogV2::StdTags::Info;
using KtLogV2::StdTags::Warning;

// Listens for the engine and serves its one connection with the TCP control transport.
class TranspServer : public iCore::MsgObject, public IHvcTransp, public KtNet::ITcpServerToUser, public IHvcTranspEvents
{
public:
    TranspServer(const KtLogV2::Log& parent, int port, IHvcTranspEvents* events, KtNet::HostAddr* outAddr,
                 PeerCheckFn check)
        : m_log(std::make_shared<KtLogV2::Log>(parent, "HvcSrvTcpTransp")), m_events(events),
          m_server(getMsgThread(), *this), m_check(std::move(check))
    {
        ESS_ASSERT(m_events != 0);
        // Loopback only: no other machine may offer itself as the engine.
        if (!m_server.Listen(KtNet::HostAddr(KtNet::HostAddr::LoopbackV4, port))) {
            SetFatalError(L"Can't listen");
        } else if (outAddr) {
            *outAddr = m_server.LocalAddress();
        }
    }

    ~TranspServer() override
    {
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
            m_log->Add(Info, "new connection is ignored, already have connected socket");
            m_server.AcceptAgain();
            return;  // the last reference closes it
        }
        if (m_check) {
            std::string who;
            const bool ok = m_check(socket->PeerHostInf(), socket->LocalHostInf(), who);
            if (!ok) {
                m_log->Add(Warning, "refused connection from {}", who);
                m_server.AcceptAgain();
                return;
            }
            m_log->Add(Info, "accepted connection from {}", who);
        }
        m_log->Add(Info, "incoming connected!");
        m_sock = CreateAcceptedTcpTransp(m_log, socket, this);
        if (m_paused) m_sock->PauseReceive(true);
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
    std::unique_ptr<IHvcTransp> m_sock;
    TranspState m_state;
    bool m_paused = false;
};

} // namespace

std::unique_ptr<IHvcTransp> CreateHvcServerTransp(const KtLogV2::Log& parent, int port, IHvcTranspEvents* events,
                                                  KtNet::HostAddr* outAddr, PeerCheckFn check)
{
    return std::make_unique<TranspServer>(parent, port, events, outAddr, std::move(check));
}

} // namespace HalvoxControl
