/*
 * Carries datagrams between an owner's message thread and the network thread. The outer object
 * passes the owner's calls to a companion that holds the socket: Bind and LocalHostInf wait for an
 * answer, while SendData queues its work and returns. In the other direction the companion hands
 * each datagram or error to the outer object, which posts it to the owner's thread. A successful
 * Bind must come before the first send. Received bytes the user has not taken are counted in an
 * atomic that both threads change, and this count decides when datagrams are dropped.
 */
#include "KtNet/UdpSocket.h"

#include <algorithm>
#include <array>

#include <boost/make_shared.hpp>

#include "ESS/Assert.h"
#include "KtNet/InternalDnsResolver.h"
#include "KtNet/LockedAliveCallback.h"
#include "Utils/Core/StringUtils.h"

namespace KtNet {

using boost::system::error_code;
using udp = boost::asio::ip::udp;

// The network-thread companion. Every step but Bind, LocalHostInf and SendData (owner's
// thread) runs on the network thread.
class UdpSocket::UdpSocketImpl
{
public:
    // Larger than any UDP payload, so a datagram can never be cut.
    static constexpr std::size_t ReceiveBufferSize = 65536;

    UdpSocketImpl(IUdpSocketToUser& owner, const SocketIdBase* id)
        : m_thread(NetThread::Instance()),
          m_socket(m_thread->GetIoService()),
          m_owner(owner),
          m_id(id),
          m_resolver(m_thread->GetIoService())
    {
    }

    ~UdpSocketImpl()
    {
        m_context.Assert();
        error_code ignored;
        m_socket.close(ignored);
    }

    bool Bind(const HostAddr& host, bool receive)
    {
        udp::endpoint localEp;
        ESS_ASSERT(TryConvertUdpEndPoint(host, localEp));
        ESS_ASSERT(!m_context.Current());
        return ExecOnNetThreadSync<bool>(m_thread, [this, localEp, receive] { return DoBind(localEp, receive); });
    }

    // On a socket that is not open, local_endpoint fails and the result is an empty HostAddr.
    HostAddr LocalHostInf() const
    {
        return ExecOnNetThreadSync<HostAddr>(m_thread, [this] {
            error_code ec;
            const udp::endpoint ep = m_socket.local_endpoint(ec);
            return ec ? HostAddr() : HostAddr(ep.address(), ep.port());
        });
    }

    // Captures data and dest by value because the caller returns before DoSend runs. Failures can
    // therefore only come back through ReportError.
    void SendData(const Utils::ByteArray& data, const HostAddr& dest)
    {
        boost::asio::post(m_thread->GetIoService(),
                          m_alive.MakeCallback<void()>([this, data, dest] { DoSend(data, dest); }));
    }

private:
    bool DoBind(const udp::endpoint& localEp, bool receive)
    {
        m_context.Assert();
        error_code ec;
        if (m_socket.is_open()) return false;  // bound before
        OpenCloseOnExec(m_socket, localEp.protocol(), ec);
        if (ec) return false;
        m_socket.bind(localEp, ec);
        if (ec) {
            // An open socket makes DoBind refuse at once, so it is closed here to let a later Bind
            // try another address. This overwrites ec, hence the fixed false below.
            m_socket.close(ec);
            return false;
        }
        if (receive) StartReceive();
        return true;
    }

    // A numeric destination is sent to within this call, a name only once the resolver answers, so
    // a later datagram to a number can overtake an earlier one to a name.
    void DoSend(const Utils::ByteArray& data, const HostAddr& dest)
    {
        m_context.Assert();
        udp::endpoint ep;
        if (TryConvertUdpEndPoint(dest, ep)) {
            SendTo(data, ep);
            return;
        }
        m_resolver.Resolve(dest, [this, data](const error_code& ec, udp::resolver::results_type results) {
            m_context.Assert();
            if (ec) {
                ReportError(ec);
                return;
            }
            // Only an address of the socket's own family can be reached from it.
            for (const auto& entry : results) {
                if (entry.endpoint().protocol() == LocalProtocol()) {
                    SendTo(data, entry.endpoint());
                    return;
                }
            }
            ReportError(L"Cannot resolve DNS name", -1);
        });
    }

    udp LocalProtocol() const
    {
        error_code ec;
        const udp::endpoint ep = m_socket.local_endpoint(ec);
        return ec ? udp::v4() : ep.protocol();
    }

    void SendTo(const Utils::ByteArray& data, const udp::endpoint& ep)
    {
        m_context.Assert();
        data.AssertIsNotNull();
        // The asio buffer only refers to the bytes, which must stay valid until the handler has
        // run. The handler's data also gives OnSendResponse the size to compare with.
        auto done = m_alive.MakeCallback<void(const error_code&, std::size_t)>(
            [this, data](const error_code& ec, std::size_t bytes) { OnSendResponse(ec, bytes, data); });
        m_socket.async_send_to(boost::asio::buffer(data.Data(), data.Size()), ep, done);
    }

    void OnSendResponse(const error_code& ec, std::size_t bytes, const Utils::ByteArray& data)
    {
        m_context.Assert();
        if (ec) {
            ReportError(ec);
            return;
        }
        // A datagram goes out whole or fails, so a short count without an error breaks a basic
        // assumption and halts.
        if (bytes != data.Size())
            ESS_HALT(L"Not all data was transferred. Expected: " + std::to_wstring(data.Size()) +
                     L" transferred: " + std::to_wstring(bytes));
    }

    void StartReceive()
    {
        m_context.Assert();
        // One reception is outstanding; the scratch buffer, made once, and the sender
        // belong to it (the datagram is copied out in a buffer of its own size).
        if (!m_buffer) m_buffer = std::make_shared<std::array<unsigned char, ReceiveBufferSize>>();
        auto buffer = m_buffer;
        auto sender = std::make_shared<udp::endpoint>();
        // The handler shares ownership of the buffer and the sender, since asio writes to both
        // until the reception completes.
        auto done = m_alive.MakeCallback<void(const error_code&, std::size_t)>(
            [this, buffer, sender](const error_code& ec, std::size_t bytes) { OnReceive(ec, bytes, *buffer, *sender); });
        m_socket.async_receive_from(boost::asio::buffer(*buffer), *sender, done);
    }

    void OnReceive(const error_code& ec, std::size_t bytes,
                   const std::array<unsigned char, ReceiveBufferSize>& buffer, const udp::endpoint& sender)
    {
        m_context.Assert();
        if (ec) {
            ReportError(ec);  // the reception ends here; sending goes on
            return;
        }
        auto data = boost::make_shared<SocketData>();
        data->m_id = m_id;
        if (sender.port() != 0) data->m_peer = HostAddr(sender.address(), sender.port());
        // A datagram is delivered in a buffer of its own size (an empty one stays null).
        if (bytes > 0) data->m_data = Utils::ByteArray(buffer.data(), static_cast<unsigned>(bytes));
        m_owner.OnDataReceived(data);
        // Armed again only after the bytes are copied out and relayed: the next reception writes
        // to the same scratch buffer, and one at a time keeps datagrams in arrival order.
        StartReceive();
    }

    void ReportError(const error_code& ec) { ReportError(Utils::LocaleStringToUnicode(ec.message()), ec.value()); }

    void ReportError(const std::wstring& text, int code)
    {
        auto error = boost::make_shared<SocketError>();
        error->m_id = m_id;
        error->m_message = text;
        error->m_code = code;
        m_owner.OnSocketError(error);
    }

    // Declared first because the socket and the resolver are built from its io service and must be
    // destroyed before it is released.
    Utils::SafeRef<NetThread> m_thread;
    udp::socket m_socket;
    std::shared_ptr<std::array<unsigned char, ReceiveBufferSize>> m_buffer;  // network thread
    IUdpSocketToUser& m_owner;
    const SocketIdBase* m_id;
    InternalDnsResolver<udp> m_resolver;
    Utils::ThreadContextChecker m_context;
    LockedAliveCallback m_alive;  // last: cut first when the companion dies
};

UdpSocket::UdpSocket(iCore::MsgThread& thread, const Utils::SafeRef<IUdpSocketToUser>& user)
    : iCore::MsgObject(thread), m_user(user)
{
    m_impl.Reset([this] { return new UdpSocketImpl(*this, static_cast<const SocketIdBase*>(this)); });
}

// m_impl is declared after m_user, so the companion is destroyed while the user reference its
// relays need is still held.
UdpSocket::~UdpSocket() = default;

bool UdpSocket::Bind(const HostAddr& local, BindMode mode)
{
    CheckContext();
    m_binded = m_impl->Bind(local, mode == BindMode::SendAndReceive);
    return m_binded;
}

HostAddr UdpSocket::LocalHostInf() const { return m_impl->LocalHostInf(); }

void UdpSocket::SendData(const Utils::ByteArray& data, const HostAddr& destination)
{
    // m_binded needs no lock: it is written and read on the owner's thread only.
    ESS_ASSERT(m_binded);
    ESS_ASSERT(!data.IsEmpty());
    m_impl->SendData(data, destination);
}

// Network thread. An empty datagram still counts one byte, so that a flood of them
// is bounded too.
void UdpSocket::OnDataReceived(boost::shared_ptr<SocketData> data)
{
    const std::uint64_t size = std::max<std::uint64_t>(1, data->m_data.Size());
    // The size is reserved first and taken back if the total passes the limit of 262144. With
    // 260000 bytes waiting, a datagram of 2000 makes 262000 and is posted, while one of 3000 makes
    // 263000 and is dropped. A total of exactly 262144 still passes.
    if (m_inFlight.fetch_add(size) + size > MaxReceiveInFlight) {
        m_inFlight.fetch_sub(size);
        m_dropped.fetch_add(1);
        return;
    }
    PutMsgToThread(iCore::MakeFunctorMsg(this, [this, data, size] {
                       // Given back before the user is called, so the datagram being handled no
                       // longer counts as waiting.
                       m_inFlight.fetch_sub(size);
                       m_user->OnDataReceived(data);
                   }),
                   false);
}

// Errors are not counted against the receive limit, so they are posted even while datagrams are
// being dropped.
void UdpSocket::OnSocketError(boost::shared_ptr<SocketError> error)
{
    PutMsgToThread(iCore::MakeFunctorMsg(this, [this, error] { m_user->OnSocketError(error); }), false);
}

} // namespace KtNet
