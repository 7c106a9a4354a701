#pragma once
#include "KtNet/SocketTypes.h"
#include "Utils/Core/SafeRef.h"

namespace KtNet {

// A TCP client socket as its owner sees it. Owner's message thread only; calls in the
// wrong state are fatal (see TcpSocketBase).
class ITcpSocket
{
public:
    virtual ~ITcpSocket() = default;
    // Starts connecting (a numeric address, or a name that is resolved); returns at once.
    virtual void ConnectToHost(const HostAddr& addr) = 0;
    // Queues the bytes (shared, not copied) behind earlier ones; connected only.
    virtual void SendData(const Utils::ByteArray& data) = 0;
    // The endpoints of the connection; connected only. Blocks until the network thread
    // has answered; the empty address when the system cannot tell.
    virtual HostAddr LocalHostInf() const = 0;
    virtual HostAddr PeerHostInf() const = 0;
    virtual bool IsConnected() const = 0;
    virtual const SocketIdBase* Id() const = 0;
    // Ends the connection or attempt silently: no event follows; unsent data is dropped.
    virtual void Disconnect() = 0;
};

// The events of a TCP socket, delivered on the owner's message thread in the order they
// arose. OnSocketError ends the connection (the socket is then disconnected and may
// connect again). The user must accept SafeRefs and outlive its socket's reference.
class ITcpSocketToUser : public virtual Utils::ISafeRefOwner
{
public:
    virtual void OnConnected(const SocketIdBase* id) = 0;
    // Everything handed to SendData so far has been written.
    virtual void OnAllDataSent(const SocketIdBase* id) = 0;
    virtual void OnDataReceived(boost::shared_ptr<SocketData> data) = 0;
    virtual void OnSocketError(boost::shared_ptr<SocketError> error) = 0;
};

} // namespace KtNet
