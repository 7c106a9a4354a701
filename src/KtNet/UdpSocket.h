#pragma once
#include <atomic>
#include <cstdint>

#include <boost/noncopyable.hpp>

#include "KtNet/NetThread.h"
#include "KtNet/SocketTypes.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"

namespace KtNet {

// The events of a UDP socket, on the user's message thread in the order they arose.
class IUdpSocketToUser : public virtual Utils::ISafeRefOwner
{
public:
    virtual void OnDataReceived(boost::shared_ptr<SocketData> data) = 0;
    virtual void OnSocketError(boost::shared_ptr<SocketError> error) = 0;
};

// A UDP datagram socket owned by a component on a message thread: created, called and
// destroyed on that thread. Bind (numeric address only; the socket takes the address's
// family) starts an endless reception loop, unless it binds for sending only; each
// datagram arrives whole (up to the 65535-byte UDP limit) as one OnDataReceived with
// the sender as peer (empty when the sender's port is 0). Datagrams that arrive while
// MaxReceiveInFlight bytes wait for the user are dropped and counted. Sends go to a numeric address at once or to a name after
// resolution (the first result of the socket's family); failures come as OnSocketError,
// success is silent. A reception error is reported once and ends the reception; sending
// goes on. Nothing is reported after the destructor returns.
// Fatal: binding a name or bad text ("TryConvertUdpEndPoint(host, localEp)"), sending
// before a successful bind ("m_binded") or an empty datagram ("!data.IsEmpty()").
class UdpSocket : public iCore::MsgObject, public IUdpSocketToUser, public SocketIdBase, boost::noncopyable
{
public:
    enum class BindMode { SendAndReceive, SendOnly };
    // Received bytes waiting for the user beyond which datagrams are dropped.
    static constexpr std::uint64_t MaxReceiveInFlight = 256u * 1024;

    UdpSocket(iCore::MsgThread& thread, const Utils::SafeRef<IUdpSocketToUser>& user);
    ~UdpSocket() override;

    // Blocks until the network thread has bound; false on any failure (no event).
    // SendOnly arms no reception: nothing is ever read from the socket.
    bool Bind(const HostAddr& local, BindMode mode = BindMode::SendAndReceive);
    // Datagrams dropped because the user had not taken the earlier ones. Any thread.
    std::uint64_t DroppedDatagrams() const { return m_dropped.load(); }
    // The bound local endpoint (port chosen by the system for port 0); empty when
    // unbound. Blocks on the network thread.
    HostAddr LocalHostInf() const;
    void SendData(const Utils::ByteArray& data, const HostAddr& destination);

    class UdpSocketImpl;

private:
    // The relay: called on the network thread, delivered on the user's thread.
    void OnDataReceived(boost::shared_ptr<SocketData> data) override;
    void OnSocketError(boost::shared_ptr<SocketError> error) override;

    Utils::SafeRef<IUdpSocketToUser> m_user;
    BlockedCreate<UdpSocketImpl> m_impl;
    bool m_binded = false;
    std::atomic<std::uint64_t> m_inFlight{0};  // posted to the user, not yet taken
    std::atomic<std::uint64_t> m_dropped{0};
};

} // namespace KtNet
