// The TCP socket behind an address pair, from the kernel's socket diagnostics: an
// exact lookup by the four-tuple, not a walk of the socket table.
#include "KtNet/Linux/SockDiag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace KtNet {

namespace {

using boost::asio::ip::address;
using boost::asio::ip::tcp;

address Plain(const address& a)
{
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    return a;
}

void Put(const address& a, __be32 (&out)[4])
{
    std::memset(out, 0, sizeof out);
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        std::memcpy(out, b.data(), b.size());
    } else {
        const auto b = a.to_v6().to_bytes();
        std::memcpy(out, b.data(), b.size());
    }
}

} // namespace

TcpSocketLookup::~TcpSocketLookup()
{
    if (m_fd >= 0) ::close(m_fd);
}

bool LookupTcpSocket(const tcp::endpoint& self, const tcp::endpoint& far, TcpSocketOwner& out)
{
    TcpSocketLookup lookup;
    return lookup.Find(self, far, out);
}

bool TcpSocketLookup::Find(const tcp::endpoint& self, const tcp::endpoint& far, TcpSocketOwner& out)
{
    const address src = Plain(self.address());
    const address dst = Plain(far.address());
    if (src.is_v4() != dst.is_v4()) return false;

    struct
    {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.nlh.nlmsg_seq = ++m_seq;
    msg.req.sdiag_family = src.is_v4() ? AF_INET : AF_INET6;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    msg.req.id.idiag_sport = htons(self.port());
    msg.req.id.idiag_dport = htons(far.port());
    Put(src, msg.req.id.idiag_src);
    Put(dst, msg.req.id.idiag_dst);
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    if (m_fd < 0) {
        m_fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (m_fd < 0) return false;
        // A bound on the wait, should the kernel ever not answer.
        const timeval limit{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t n;
    do n = ::sendto(m_fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    while (n < 0 && errno == EINTR);
    // The answer (one record or an error) is queued before sendto returns.
    alignas(nlmsghdr) char buf[1024];
    if (n == ssize_t(sizeof msg)) {
        do n = ::recv(m_fd, buf, sizeof buf, 0);
        while (n < 0 && errno == EINTR);
    } else {
        n = -1;
    }
    const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
    if (n < ssize_t(sizeof(nlmsghdr)) || h->nlmsg_seq != m_seq) {
        // Whatever went wrong, no stale answer may meet the next question.
        ::close(m_fd);
        m_fd = -1;
        return false;
    }
    // One record, or NLMSG_ERROR when no such socket exists.
    if (h->nlmsg_len > std::size_t(n) || h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return false;
    const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (d->id.idiag_sport != msg.req.id.idiag_sport || d->id.idiag_dport != msg.req.id.idiag_dport) return false;
    // No inode: a socket that its process closed and that waits out its end (FIN_WAIT2,
    // TIME_WAIT); the kernel names root as its owner there, which it is not.
    if (d->idiag_inode == 0) return false;
    out.uid = d->idiag_uid;
    out.inode = d->idiag_inode;
    return true;
}

} // namespace KtNet
