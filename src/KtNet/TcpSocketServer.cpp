#include "KtNet/TcpSocketServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "ESS/Assert.h"
#include "Utils/Core/AliveCallback.h"
#include "Utils/Core/StringUtils.h"
#include "iCore/MsgThread.h"

namespace KtNet {

using boost::asio::ip::tcp;
using boost::system::error_code;

// Lives on the network thread: the acceptor and its completions. The acceptor waits
// for readiness and the connections are taken with accept4, close-on-exec from their
// creation (asio's own accept leaves them inheritable).
class TcpSocketServer::TcpServerImpl
{
public:
    // Connections taken per readiness before other work of the network thread runs.
    static constexpr int CBatch = 256;

    explicit TcpServerImpl(ITcpServerImplNotify& notify)
        : m_thread(NetThread::Instance()), m_acceptor(m_thread->GetIoService()), m_notify(notify)
    {
    }
    ~TcpServerImpl() { Close(); }

    // Network thread. No accept and no report after it.
    void Close()
    {
        m_alive.Reset();
        m_waiting = false;
        m_allowance = 0;
        error_code ignored;
        m_acceptor.close(ignored);
    }

    void SetAdmission(TcpAdmissionFn filter) { m_filter = std::move(filter); }

    bool Listen(const HostAddr& addr)
    {
        ESS_ASSERT(!addr.IsEmpty());
        tcp::endpoint ep;
        if (!TryConvertTcpEndPoint(addr, ep)) ESS_HALT(L"Wrong local address");
        error_code ec;
        if (m_acceptor.is_open()) m_acceptor.close(ec);
        OpenCloseOnExec(m_acceptor, ep.protocol(), ec);
        if (ec) return false;
        m_acceptor.non_blocking(true, ec);  // the accept loop stops at an empty queue
        if (ec) return false;
        m_acceptor.set_option(tcp::acceptor::reuse_address(false));
        m_acceptor.bind(ep, ec);
        if (ec) return false;
        m_acceptor.listen(boost::asio::socket_base::max_listen_connections);
        m_local = m_acceptor.local_endpoint(ec);
        m_allowance = CAccepts;
        Arm();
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
        ++m_allowance;
        Arm();
    }

private:
    void Arm()
    {
        if (!m_acceptor.is_open() || m_waiting || m_allowance <= 0) return;
        m_waiting = true;
        m_acceptor.async_wait(tcp::acceptor::wait_read,
                              m_alive.MakeCallback<void(const error_code&)>([this](const error_code& ec) { OnReadable(ec); }));
    }

    void Fail(const error_code& ec)
    {
        m_notify.OnAcceptError(TcpError{Utils::LocaleStringToUnicode(ec.message()), ec.value()});
        error_code ignored;
        m_acceptor.close(ignored);
    }

    void OnReadable(const error_code& ec)
    {
        m_waiting = false;
        if (ec) {
            Fail(ec);
            return;
        }
        TcpRefusals refused;  // this batch's
        for (int n = 0; n < CBatch && m_allowance > 0; ++n) {
            sockaddr_storage from{};
            socklen_t fromLen = sizeof from;
            const int fd = ::accept4(m_acceptor.native_handle(), reinterpret_cast<sockaddr*>(&from), &fromLen,
                                     SOCK_CLOEXEC);
            if (fd < 0) {
                const int e = errno;
                if (e == EAGAIN || e == EWOULDBLOCK) break;
                // The peer went before it was taken: nobody to serve, the accept stays.
                if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
                if (!refused.Empty()) m_notify.OnRefused(std::move(refused));
                Fail(error_code(e, boost::system::system_category()));
                return;
            }
            // Decided on the bare descriptor: a refusal costs the filter and a close. A peer
            // that closed its side before sending anything is refused before the filter is
            // asked (its socket has no owner to tell, and a flood of them must cost little).
            if (m_filter) {
                tcp::endpoint peer;
                if (fromLen <= peer.capacity()) {
                    std::memcpy(peer.data(), &from, fromLen);
                    peer.resize(fromLen);
                }
                char byte;
                TcpRefusalNote note(refused);
                const bool readable = fromLen <= peer.capacity();
                const bool closed = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
                if (closed || !readable) {
                    note.Refuse(TcpRefusal::Gone, [&] {
                        if (!readable) return std::string();
                        return peer.address().to_string() + ":" + std::to_string(peer.port()) + " (closed by its peer)";
                    });
                }
                if (closed || !readable || !m_filter(peer, m_local, note)) {
                    ::close(fd);
                    refused.Add(note.reason, std::move(note.why));
                    continue;
                }
            }
            auto socket = std::make_shared<tcp::socket>(m_thread->GetIoService());
            error_code rc;
            socket->assign(m_local.protocol(), fd, rc);
            if (rc) {
                ::close(fd);
                continue;
            }
            // A peer that reset its connection while it waited in the backlog is accepted
            // all the same but has no address any more: a peer's timing, not our fault.
            socket->remote_endpoint(rc);
            if (rc) {
                socket->close(rc);
                continue;
            }
            --m_allowance;
            m_notify.OnAccepted(socket);
        }
        if (!refused.Empty()) m_notify.OnRefused(std::move(refused));
        Arm();
    }

    Utils::SafeRef<NetThread> m_thread;
    tcp::acceptor m_acceptor;
    ITcpServerImplNotify& m_notify;
    TcpAdmissionFn m_filter;
    tcp::endpoint m_local;
    int m_allowance = 0;     // connections that may still be handed over
    bool m_waiting = false;  // a readiness wait is armed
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

void TcpSocketServer::SetAdmission(TcpAdmissionFn filter) { m_impl->SetAdmission(std::move(filter)); }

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

void TcpSocketServer::Close()
{
    TcpServerImpl* impl = &*m_impl;
    ExecOnNetThreadSync(m_impl.Thread(), boost::function<void()>([impl] { impl->Close(); }));
    ReportRefused();
}

// Network thread: counted here, reported on the server's thread by the one message
// that the first uncounted refusal posts.
void TcpSocketServer::OnRefused(TcpRefusals refusals)
{
    bool post = false;
    {
        std::lock_guard<std::mutex> lock(m_refused.mutex);
        post = m_refused.counted.Empty();
        m_refused.counted.Add(std::move(refusals));
    }
    if (!post) return;
    try {
        PutMsgToThread(iCore::MakeFunctorMsg(this, [this] { ReportRefused(); }), true);
    } catch (const std::exception&) {
    }
}

void TcpSocketServer::ReportRefused()
{
    TcpRefusals refusals;
    {
        std::lock_guard<std::mutex> lock(m_refused.mutex);
        std::swap(refusals, m_refused.counted);
    }
    if (!refusals.Empty()) m_user.OnRefused(refusals);
}

void TcpSocketServer::OnAcceptError(const TcpError& error)
{
    try {
        PutMsgToThread(iCore::MakeFunctorMsg(this, [this, error] { m_user.OnServerError(error); }), true);
    } catch (const std::exception&) {
    }
}

} // namespace KtNet
