#include "KtNet/TcpSocketServer.h"

#include "ESS/Assert.h"
#include "Utils/Core/AliveCallback.h"
#include "Utils/Core/StringUtils.h"
#include "iCore/MsgThread.h"

namespace KtNet {

using boost::asio::ip::tcp;
using boost::system::error_code;

// Lives on the network thread: the acceptor and its completions.
class TcpSocketServer::TcpServerImpl
{
public:
    explicit TcpServerImpl(ITcpServerImplNotify& notify)
        : m_thread(NetThread::Instance()), m_acceptor(m_thread->GetIoService()), m_notify(notify)
    {
    }
    ~TcpServerImpl()
    {
        m_alive.Reset();
        error_code ignored;
        m_acceptor.close(ignored);
    }

    bool Listen(const HostAddr& addr)
    {
        ESS_ASSERT(!addr.IsEmpty());
        tcp::endpoint ep;
        if (!TryConvertTcpEndPoint(addr, ep)) ESS_HALT(L"Wrong local address");
        error_code ec;
        if (m_acceptor.is_open()) m_acceptor.close(ec);
        m_acceptor.open(ep.protocol());
        m_acceptor.set_option(tcp::acceptor::reuse_address(false));
        m_acceptor.bind(ep, ec);
        if (ec) return false;
        m_acceptor.listen(boost::asio::socket_base::max_listen_connections);
        for (int i = 0; i < CAccepts; ++i) StartAccept();
        return true;
    }

    HostAddr LocalAddress() const
    {
        error_code ec;
        const tcp::endpoint ep = m_acceptor.local_endpoint(ec);
        return ec ? HostAddr() : HostAddr(ep.address(), ep.port());
    }

    // Network thread. One more accept, after a closed acceptor nothing.
    void StartAccept()
    {
        if (!m_acceptor.is_open()) return;
        auto socket = std::make_shared<tcp::socket>(m_thread->GetIoService());
        auto ep = std::make_shared<tcp::endpoint>();
        m_acceptor.async_accept(*socket, *ep,
                                m_alive.MakeCallback<void(const error_code&)>([this, socket, ep](const error_code& ec) {
                                    OnAccept(ec, socket, ep);
                                }));
    }

private:
    void OnAccept(const error_code& ec, const std::shared_ptr<tcp::socket>& socket, const std::shared_ptr<tcp::endpoint>& ep)
    {
        if (ec) {
            m_notify.OnAcceptError(TcpError{Utils::LocaleStringToUnicode(ec.message()), ec.value()});
            error_code ignored;
            m_acceptor.close(ignored);
            return;
        }
        error_code rc;
        const tcp::endpoint peer = socket->remote_endpoint(rc);
        // A peer that reset its connection while it waited in the backlog is accepted
        // all the same but has no address any more: a peer's timing, not our fault.
        if (rc) {
            error_code ignored;
            socket->close(ignored);
            StartAccept();   // nobody was served: the accept stays for the next one
            return;
        }
        ESS_ASSERT(peer == *ep);
        m_notify.OnAccepted(socket);
    }

    Utils::SafeRef<NetThread> m_thread;
    tcp::acceptor m_acceptor;
    ITcpServerImplNotify& m_notify;
    Utils::AliveCallback<> m_alive;
};

TcpSocketServer::TcpSocketServer(iCore::MsgThread& thread, ITcpServerToUser& user)
    : iCore::MsgObject(thread), m_thread(NetThread::Instance()), m_user(user)
{
    m_impl.Reset([this] { return new TcpServerImpl(*this); });
    ESS_ASSERT(!m_impl.IsEmpty() && "m_pObj != 0");
}

// The implementation goes first, on the network thread: no accept reports after it.
TcpSocketServer::~TcpSocketServer() = default;

bool TcpSocketServer::Listen(const HostAddr& addr) { return m_impl->Listen(addr); }

HostAddr TcpSocketServer::LocalAddress() const { return m_impl->LocalAddress(); }

void TcpSocketServer::AcceptAgain()
{
    TcpServerImpl* impl = &*m_impl;
    ExecOnNetThreadSync(m_impl.Thread(), boost::function<void()>([impl] { impl->StartAccept(); }));
}

// Network thread: hop to the server's thread. A server whose thread no longer runs
// has nobody to tell; the network thread must not fail for it.
void TcpSocketServer::OnAccepted(std::shared_ptr<tcp::socket> socket)
{
    try {
        PutMsgToThread(iCore::MakeFunctorMsg(this,
                                             [this, socket] {
                                                 auto s = std::make_shared<TcpSocket>(getMsgThread(), socket);
                                                 m_user.OnNewConnection(s);
                                             }),
                       true);
    } catch (const std::exception&) {
    }
}

void TcpSocketServer::OnAcceptError(const TcpError& error)
{
    try {
        PutMsgToThread(iCore::MakeFunctorMsg(this, [this, error] { m_user.OnServerError(error); }), true);
    } catch (const std::exception&) {
    }
}

} // namespace KtNet
