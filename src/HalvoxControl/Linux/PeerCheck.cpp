// Identifies the process behind a loopback TCP connection. SO_PEERCRED carries nothing
// on TCP sockets, so the connecting socket is asked of the kernel by its address pair
// (socket diagnostics: owner uid, inode) and its inode is looked for among the engine's
// descriptors, the engine being held by a process descriptor since its launch.
#include <dirent.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "HalvoxControl/HvcServerTransp.h"
#include "KtNet/Linux/SockDiag.h"

namespace HalvoxControl::PeerCheck {

namespace {

bool ToAddress(const KtNet::HostAddr& a, boost::asio::ip::address& out)
{
    boost::system::error_code ec;
    out = boost::asio::ip::make_address(a.Host(), ec);
    if (ec) return false;
    if (out.is_v6() && out.to_v6().is_v4_mapped())
        out = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, out.to_v6());
    return true;
}

// An IPv4-mapped address is taken in its IPv4 form.
bool LoopbackAddress(boost::asio::ip::address a)
{
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    return a.is_loopback();
}

} // namespace

bool IsLoopback(const KtNet::HostAddr& addr)
{
    boost::asio::ip::address a;
    return ToAddress(addr, a) && LoopbackAddress(a);
}

bool ProcessHoldsSocket(const Linux::ProcessHandle& process, unsigned long inode, const std::string& procRoot)
{
    const std::string dir = fmt::format("{}/{}/fd", procRoot, process.Pid());
    DIR* d = ::opendir(dir.c_str());  // close-on-exec
    if (!d) return false;
    const std::string want = fmt::format("socket:[{}]", inode);
    bool found = false;
    while (dirent* e = ::readdir(d)) {
        char target[256];
        const ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
        if (n > 0 && std::string(target, size_t(n)) == want) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    // Still running: the folder read was the engine's, not a newcomer's under its pid.
    return found && process.Runs();
}

KtNet::TcpAdmissionFn SameUserFilter()
{
    // One netlink socket for every connection of the server; the lock only keeps the
    // contract (the network thread is the one caller).
    struct Lookup
    {
        std::mutex mutex;
        KtNet::TcpSocketLookup lookup;
    };
    auto shared = std::make_shared<Lookup>();
    const uid_t self = ::geteuid();
    return [shared, self](const boost::asio::ip::tcp::endpoint& peer, const boost::asio::ip::tcp::endpoint& local,
                          KtNet::TcpRefusalNote& note) {
        // The description is made only when the server wants it (text gives its end).
        const auto refuse = [&](KtNet::TcpRefusal reason, const auto& text) {
            return note.Refuse(reason,
                               [&] { return fmt::format("{}:{} {}", peer.address().to_string(), peer.port(), text()); });
        };
        if (!LoopbackAddress(peer.address()))
            return refuse(KtNet::TcpRefusal::NotLoopback, [] { return std::string("(not loopback)"); });
        KtNet::TcpSocketOwner owner;
        std::lock_guard<std::mutex> lock(shared->mutex);
        // Not found also when its process closed it already: such a socket has no owner.
        if (!shared->lookup.Find(peer, local, owner))
            return refuse(KtNet::TcpRefusal::Gone, [] { return std::string("(socket not found)"); });
        if (owner.uid != self)
            return refuse(KtNet::TcpRefusal::OtherUser,
                          [&] { return fmt::format("uid {} inode {} (another user)", owner.uid, owner.inode); });
        return true;
    };
}

PeerCheckFn EngineCheck(EngineFn engine)
{
    const uid_t self = ::geteuid();
    return [engine, self](const KtNet::HostAddr& peer, const KtNet::HostAddr& local, std::string& who) {
        who = fmt::format("{}:{}", peer.Host(), peer.Port());
        if (!IsLoopback(peer)) {
            who += " (not loopback)";
            return false;
        }
        boost::asio::ip::address pa, la;
        KtNet::TcpSocketOwner owner;
        if (!ToAddress(peer, pa) || !ToAddress(local, la) ||
            !KtNet::LookupTcpSocket({pa, uint16_t(peer.Port())}, {la, uint16_t(local.Port())}, owner)) {
            who += " (socket not found)";
            return false;
        }
        who += fmt::format(" uid {} inode {}", owner.uid, owner.inode);
        if (owner.uid != self) {
            who += " (another user)";
            return false;
        }
        const auto process = engine ? engine() : nullptr;
        if (!process) {
            // No engine started (its launch failed, or it is not known yet): nobody else
            // may stand in for it, not even a process of this user.
            who += " (no engine started)";
            return false;
        }
        if (ProcessHoldsSocket(*process, owner.inode)) return true;
        who += fmt::format(" (not held by the engine, pid {})", process->Pid());
        return false;
    };
}

ServerAdmission EngineAdmission(EngineFn engine)
{
    ServerAdmission a;
    a.filter = SameUserFilter();
    a.check = EngineCheck(std::move(engine));
    return a;
}

} // namespace HalvoxControl::PeerCheck
