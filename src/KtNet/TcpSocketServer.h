#pragma once
#include <array>
#include <functional>
#include <memory>
#include <mutex>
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

// Why a connection was refused. Each reason is counted and described apart, so that a
// flood of one kind cannot hide the first of another from the log.
enum class TcpRefusal
{
    Gone,         // its peer closed it before it was taken, or its socket is not found
    OtherUser,    // its socket belongs to another user
    NotLoopback,  // its peer is not on this machine
};
inline constexpr std::size_t CTcpRefusals = 3;

// Refusals counted by reason, with a description (who, and why) of the first of each.
struct TcpRefusals
{
    std::array<unsigned, CTcpRefusals> count{};
    std::array<std::string, CTcpRefusals> first;

    bool Empty() const
    {
        for (unsigned n : count)
            if (n) return false;
        return true;
    }
    // Whether the first of reason r still wants its description.
    bool Wants(TcpRefusal r) const { return first[std::size_t(r)].empty(); }
    void Add(TcpRefusal r, std::string why, unsigned n = 1)
    {
        count[std::size_t(r)] += n;
        if (Wants(r)) first[std::size_t(r)] = std::move(why);
    }
    void Add(TcpRefusals&& more)
    {
        for (std::size_t i = 0; i < CTcpRefusals; ++i)
            if (more.count[i]) Add(TcpRefusal(i), std::move(more.first[i]), more.count[i]);
    }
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
    // The connections refused since the last report (closed at once, never handed
    // over), by reason, with what was said of the first of each (empty when nothing).
    // Reported as soon as the server's thread gets to it, never once per connection
    // however many come.
    virtual void OnRefused(const TcpRefusals& refusals) { (void)refusals; }
};

// What an admission filter says of a connection it refuses: its reason, and, only when
// wanted (the first refusal of that reason in a report), who it was and why.
struct TcpRefusalNote
{
    explicit TcpRefusalNote(const TcpRefusals& report) : m_report(report) {}
    // Refuses (returns false) for reason r; describe() is called only when wanted.
    template<class Describe>
    bool Refuse(TcpRefusal r, const Describe& describe)
    {
        reason = r;
        if (m_report.Wants(r)) why = describe();
        return false;
    }
    TcpRefusal reason = TcpRefusal::Gone;
    std::string why;

private:
    const TcpRefusals& m_report;
};

// Decides on the network thread, before anything else is done with it, whether an
// accepted connection may be handed over: peer is the connecting side, local ours. A
// refusal says its reason through note (note.Refuse). Must be cheap (it runs for every
// connection before the next is taken) and thread-safe.
using TcpAdmissionFn = std::function<bool(const boost::asio::ip::tcp::endpoint& peer,
                                          const boost::asio::ip::tcp::endpoint& local, TcpRefusalNote& note)>;

// What the network-thread part reports; called on the network thread.
class ITcpServerImplNotify
{
public:
    virtual ~ITcpServerImplNotify() = default;
    virtual void OnAccepted(std::shared_ptr<boost::asio::ip::tcp::socket> socket) = 0;
    virtual void OnAcceptError(const TcpError& error) = 0;
    virtual void OnRefused(TcpRefusals refusals) = 0;
};

// Listens on an address and hands each accepted connection to its user as a connected
// TcpSocket on the user's message thread. At most CAccepts connections over its life,
// none after the first accept error, unless the user gives an accept back for each
// connection it refuses (AcceptAgain); a connection whose peer reset it before it was
// taken is closed unreported and does not use one. Connections are taken from the
// system's queue in batches, every one it holds in turn, each decided by the admission
// filter (when set) as it comes: a refused one is closed at once, uses no accept and
// delays the next by only its filter's cost. With a filter set, a connection whose peer
// closed its side before sending anything is refused without asking the filter: nobody
// to serve, and a flood of them costs a peek each. Every socket (the listening one and the
// accepted ones) is close-on-exec from its creation. Created, used and destroyed on its message thread;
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
    // The filter for every later accepted connection; set before Listen.
    void SetAdmission(TcpAdmissionFn filter);
    HostAddr LocalAddress() const;
    // Starts one more accept (none after an accept error): a user that refuses a
    // connection gives its accept back, so that refused strangers cannot use them up.
    // Waits for the network thread.
    void AcceptAgain();
    // Stops listening for good (waits for the network thread), then reports to the user,
    // within this call, the refusals not reported yet: an owner that goes can still say
    // what was refused. Nothing is reported after it.
    void Close();

private:
    void OnAccepted(std::shared_ptr<boost::asio::ip::tcp::socket> socket) override;
    void OnAcceptError(const TcpError& error) override;
    void OnRefused(TcpRefusals refusals) override;
    void ReportRefused();

    // Refusals of the network thread not yet reported: one message on its way at most,
    // however fast they come.
    struct Refusals
    {
        std::mutex mutex;
        TcpRefusals counted;
    };

    Refusals m_refused;
    Utils::SafeRef<NetThread> m_thread;
    BlockedCreate<TcpServerImpl> m_impl;
    ITcpServerToUser& m_user;
};

} // namespace KtNet
