#pragma once
#include <atomic>
#include <memory>
#include <string>

#include <boost/function.hpp>

#include "KtNet/ITcpSocket.h"
#include "KtNet/NetThread.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"

namespace KtNet {

class TcpSocketImpl;

// The owner-thread half of a TCP socket: the connection state machine, and the relay
// that turns the engine's network-thread events into messages on the owner's thread.
// Each connection attempt has a generation; events of an older one are dropped, so
// nothing arrives after Disconnect. Owner's message thread only; wrong-state calls are
// fatal ("Wrong state. Expected <state> Current <state>"). Must not be destroyed from
// inside one of its own events (defer that to a later message).
class TcpSocketBase : public ITcpSocket, public ITcpSocketToUser, public SocketIdBase, public Utils::SafeRefServer
{
public:
    enum ConnectionState
    {
        stDisc = 0,
        stGoesConn = 1,
        stConn = 2,
    };
    static std::string ResolveState(ConnectionState state);

    TcpSocketBase(iCore::MsgThread& thread, bool connected);
    ~TcpSocketBase() override;

    // ITcpSocket
    void ConnectToHost(const HostAddr& addr) override;
    void SendData(const Utils::ByteArray& data) override;
    HostAddr LocalHostInf() const override;
    HostAddr PeerHostInf() const override;
    bool IsConnected() const override { return m_state == stConn; }
    const SocketIdBase* Id() const override { return this; }
    void Disconnect() override;

    // ITcpSocketToUser, called by the engine on the network thread: each only posts.
    void OnConnected(const SocketIdBase* id) override;
    void OnAllDataSent(const SocketIdBase* id) override;
    void OnDataReceived(boost::shared_ptr<SocketData> data) override;
    void OnSocketError(boost::shared_ptr<SocketError> error) override;

protected:
    ITcpSocketToUser& User();
    void SetObserver(ITcpSocketToUser* observer) { m_pObserver = observer; }
    void AssertState(ConnectionState expected) const;

    // Replaces the engine by a fresh idle one (blocking on the network thread).
    virtual void RecreateImpl() = 0;
    virtual const ITcpSocket& GetImpl() const = 0;
    virtual ITcpSocket& GetImpl() = 0;
    // The user has taken a received chunk of the current engine: reading may go on.
    virtual void DataTaken(std::size_t bytes) = 0;

private:
    class MsgQueue;

    void HandleConnected(const SocketIdBase* id);
    void HandleAllDataSent(const SocketIdBase* id);
    void HandleDataReceived(const boost::shared_ptr<SocketData>& data);
    void HandleSocketError(const boost::shared_ptr<SocketError>& error);

    ConnectionState m_state;
    ITcpSocketToUser* m_pObserver = nullptr;
    std::unique_ptr<MsgQueue> m_queue;
};

// The TCP client socket of the system. Create, call and destroy it on the owner's
// message thread; events come there through the user's ITcpSocketToUser:
//   ConnectToHost -> OnConnected -> (OnDataReceived | OnAllDataSent)* -> OnSocketError
// OnSocketError ("End of file" when the peer closes) leaves it disconnected with a fresh
// engine, ready for another ConnectToHost. The constructor, Disconnect, the error
// handling, LocalHostInf, PeerHostInf and the destructor wait for the network thread.
// A send that finds more than TcpSocketImpl::MaxPendingSendBytes unwritten bytes fails
// the connection: a user that relays watches PendingSendBytes and waits for
// OnAllDataSent. Reading pauses while TcpSocketImpl::MaxReceiveInFlight received bytes
// wait for the user (it goes on as the user's OnDataReceived calls return) and while
// the user has paused it.
class TcpSocket : public TcpSocketBase
{
public:
    // Without a user, SetUser must come before the first event.
    explicit TcpSocket(iCore::MsgThread& thread);
    TcpSocket(iCore::MsgThread& thread, const Utils::SafeRef<ITcpSocketToUser>& user);
    // A socket that a server accepted: connected and reading; the user sets itself with
    // SetUser before its thread's next message.
    TcpSocket(iCore::MsgThread& thread, std::shared_ptr<boost::asio::ip::tcp::socket> accepted);
    ~TcpSocket() override;

    // Fatal "m_pIntf" for an empty reference.
    void SetUser(const Utils::SafeRef<ITcpSocketToUser>& user);
    // TCP_NODELAY on this and every later connection; call before ConnectToHost.
    void SetNoDelay(bool on);
    // Stops reading after the chunk in progress (the peer then waits in TCP's flow
    // control) or lets it go on; held across reconnections.
    void PauseReading(bool paused);
    // Bytes given to SendData on this connection and not yet written.
    std::uint64_t PendingSendBytes() const;

protected:
    void RecreateImpl() override;
    const ITcpSocket& GetImpl() const override;
    ITcpSocket& GetImpl() override;
    void DataTaken(std::size_t bytes) override;

private:
    TcpSocketImpl* CreateImpl();

    BlockedCreate<TcpSocketImpl> m_impl;
    Utils::SafeRef<ITcpSocketToUser> m_user;
    bool m_noDelay = false;
    bool m_readPaused = false;
};

} // namespace KtNet
