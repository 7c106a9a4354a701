#pragma once
#include <memory>
#include <string>

#include "KtNet/HostAddr.h"
#include "KtNet/NetThread.h"
#include "KtNet/TcpSocket.h"
#include "iCore/MsgObject.h"

namespace KtNet {

struct TcpError
{
    std::wstring m_text;
    int m_code = 0;
};

// The user of a socket server; called on the server's message thread.
class ITcpServerToUser
{
public:
    virtual ~ITcpServerToUser() = default;
    // An accepted, connected, already reading socket: SetUser it within this call; what
    // is not kept is closed.
    virtual void OnNewConnection(std::shared_ptr<TcpSocket> socket) = 0;
    virtual void OnServerError(const TcpError& error) = 0;
};

// What the network-thread part reports; called on the network thread.
class ITcpServerImplNotify
{
public:
    virtual ~ITcpServerImplNotify() = default;
    virtual void OnAccepted(std::shared_ptr<boost::asio::ip::tcp::socket> socket) = 0;
    virtual void OnAcceptError(const TcpError& error) = 0;
};

// Listens on an address and hands each accepted connection to its user as a connected
// TcpSocket on the user's message thread. At most CAccepts connections over its life,
// none after the first accept error, unless the user gives an accept back for each
// connection it refuses (AcceptAgain); a connection whose peer reset it before it was
// taken is closed unreported and does not use one. Created, used and destroyed on its message thread;
// the user outlives it (its owner deletes the server first).
class TcpSocketServer : public iCore::MsgObject, public ITcpServerImplNotify
{
public:
    static constexpr int CAccepts = 50;
    class TcpServerImpl;

    TcpSocketServer(iCore::MsgThread& thread, ITcpServerToUser& user);
    ~TcpSocketServer() override;

    // Binds and listens: false when the address cannot be bound. An empty or non-numeric
    // address is a programming error ("!addr.IsEmpty()", "Wrong local address").
    bool Listen(const HostAddr& addr);
    HostAddr LocalAddress() const;
    // Starts one more accept (none after an accept error): a user that refuses a
    // connection gives its accept back, so that refused strangers cannot use them up.
    // Waits for the network thread.
    void AcceptAgain();

private:
    void OnAccepted(std::shared_ptr<boost::asio::ip::tcp::socket> socket) override;
    void OnAcceptError(const TcpError& error) override;

    Utils::SafeRef<NetThread> m_thread;
    BlockedCreate<TcpServerImpl> m_impl;
    ITcpServerToUser& m_user;
};

} // namespace KtNet
