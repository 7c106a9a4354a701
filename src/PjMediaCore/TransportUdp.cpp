// UDP media transport: two sockets watched by the endpoint's event loop,
// symmetric RTP, counters.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "PjMediaCore/CodecManagerImpl.h"
#include "PjMediaCore/pjmedia_transport.h"

namespace {

constexpr size_t kRxBuf = 2048;
// The bound keeps one busy socket from holding the event loop.
constexpr int kReadsPerEvent = 16;

// State of one transport. The sockets and local names are set at creation and stay fixed, so they
// are read without the lock. The two registration ids are not under the lock either, so attach,
// detach and close of one transport must not overlap each other.
struct UdpTransport {
    pjmedia_transport base{};  // first: the C record
    pjmedia_endpt* endpt = nullptr;
    pj_ioqueue_t* loop = nullptr;
    int af = PJ_AF_INET;
    int rtpSock = -1, rtcpSock = -1;
    pj_sockaddr rtpName{}, rtcpName{};

    std::mutex m;  // guards what follows
    void* user = nullptr;
    pjmedia_transport_cb rtpCb = nullptr, rtcpCb = nullptr;
    pjmedia_transport_cb2 rtpCb2 = nullptr, rtcpCb2 = nullptr;
    uint64_t generation = 0;  // one per attach: a late move of an earlier one is ignored
    // Where Send directs packets: set by attach and changed afterwards only through MoveTo.
    pj_sockaddr remRtp{}, remRtcp{};
    bool attached = false;
    bool hold = false;  // the destination had no address: send nothing
    bool heardFromRemote = false;  // an RTP packet came from the current destination
    // Once set, the RTCP destination no longer follows a move of the RTP one.
    bool heardRtcp = false;
    // The foreign source seen last on the legacy road and the length of its current run of
    // packets.
    pj_sockaddr candidate{};
    unsigned candidateCount = 0;
    // Source of the latest datagram on each socket, whether or not it is the destination; reported
    // by GetInfo.
    pj_sockaddr srcRtp{}, srcRtcp{};
    pjmedia_transport_udp_stat stat{};

    uint64_t rtpId = 0, rtcpId = 0;  // event-loop registrations
    uint8_t rxBuf[kRxBuf];           // used on the worker only
};

// The cast holds only while base is the first member. Null stays null, so callers may test the
// result.
UdpTransport* U(pjmedia_transport* tp) { return reinterpret_cast<UdpTransport*>(tp); }

std::string Print(const pj_sockaddr& a)
{
    // The extra room takes the brackets, the colon and a port of up to five digits.
    char buf[PJ_INET6_ADDRSTRLEN + 10];
    return pj_sockaddr_print(&a, buf, sizeof(buf), 1);
}

bool SameAddr(const pj_sockaddr& a, const pj_sockaddr& b) { return pj_sockaddr_cmp(&a, &b) == 0; }

void FromSys(const sockaddr_storage& ss, pj_sockaddr& out)
{
    // Cleared first because an IPv4 address fills only part of the union.
    std::memset(&out, 0, sizeof(out));
    std::memcpy(&out, &ss, ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
}

// The host's address of that family for a socket bound to "any".
void HostAddress(int af, pj_sockaddr& a)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            // The first interface that is up, not loopback and of the right family wins; entries
            // without an address are skipped.
            if (!i->ifa_addr || i->ifa_addr->sa_family != af || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK))
                continue;
            // The copy below overwrites the port together with the address, so it is kept aside
            // and put back.
            const pj_uint16_t port = pj_sockaddr_get_port(&a);
            std::memcpy(&a, i->ifa_addr, af == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
            // A scope id is an interface index of this host and means nothing to another one.
            if (af == AF_INET6) a.ipv6.sin6_scope_id = 0;
            pj_sockaddr_set_port(&a, port);
            freeifaddrs(list);
            return;
        }
        freeifaddrs(list);
    }
    // No other interface: loopback.
    pj_str_t lo = pj_str(const_cast<char*>(af == AF_INET6 ? "::1" : "127.0.0.1"));
    const pj_uint16_t port = pj_sockaddr_get_port(&a);
    pj_sockaddr_init(af, &a, &lo, port);
}

// Empty ends the read loop, while Dropped uses up one of its turns and goes on to the next
// datagram.
enum class Read { Datagram, Empty, Dropped };

// One datagram of sock into rxBuf: its size into n and its source into src. A failed
// read (e.g. ICMP unreachable reported on the socket) and a datagram longer than the
// buffer are dropped and counted.
Read ReadDatagram(UdpTransport* t, int sock, ssize_t& n, pj_sockaddr& src)
{
    sockaddr_storage from{};
    socklen_t fl = sizeof(from);
    // MSG_TRUNC makes the result the datagram's real length, not the part that fitted: 3000 bytes
    // arriving in the 2048-byte buffer give n = 3000, which the size check below catches.
    n = recvfrom(sock, t->rxBuf, sizeof(t->rxBuf), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fl);
    // Nothing to read is not an error and is not counted; an interrupted call likewise waits for
    // the next wake-up.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Read::Empty;
    if (n < 0 || static_cast<size_t>(n) > sizeof(t->rxBuf)) {
        std::lock_guard<std::mutex> lock(t->m);
        ++t->stat.rx_dropped;
        return Read::Dropped;
    }
    FromSys(from, src);
    return Read::Datagram;
}

// Moves the destination of one socket to src; logged after the lock by the caller.
void MoveTo(UdpTransport* t, bool rtp, const pj_sockaddr& src, std::string& from, std::string& to)
{
    // The caller holds the lock, since the destinations and flags changed here are also used by
    // Send on other threads.
    pj_sockaddr& dest = rtp ? t->remRtp : t->remRtcp;
    from = Print(dest);
    dest = src;
    to = Print(src);
    if (rtp) {
        // Until RTCP has been heard, its destination is assumed to be the port after RTP: a move
        // to port 40000 sends RTCP to 40001.
        if (!t->heardRtcp) {
            t->remRtcp = src;
            pj_sockaddr_set_port(&t->remRtcp, static_cast<pj_uint16_t>(pj_sockaddr_get_port(&src) + 1));
        }
        t->heardFromRemote = true;
        // The run that led to this move is used up; a further move on the legacy road has to build
        // a new one.
        t->candidateCount = 0;
        ++t->stat.rtp_switches;
    }
}

// The receiver-judged road (attach2): the receiver sees every datagram with its
// source and alone decides whether the destination moves.
void Deliver2(UdpTransport* t, bool rtp, ssize_t n, const pj_sockaddr& src)
{
    pjmedia_tp_cb_param param{};
    pjmedia_transport_cb2 cb;
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(t->m);
        cb = rtp ? t->rtpCb2 : t->rtcpCb2;
        param.user_data = t->user;
        param.from_peer = SameAddr(src, rtp ? t->remRtp : t->remRtcp) ? PJ_TRUE : PJ_FALSE;
        // The callback runs without the lock, so the transport may be attached anew before a move
        // is made. The number remembered here lets that move be recognised as belonging to the
        // earlier attach.
        generation = t->generation;
    }
    if (!cb) return;
    // The packet and source pointers are good only during the callback: the next read reuses the
    // buffer, and src lives in the read loop.
    param.pkt = t->rxBuf;
    param.size = n;
    param.src_addr = &src;
    cb(&param);
    // A switch asked for by the receiver has no effect when the packet already came from the
    // destination.
    if (!param.rem_switch || param.from_peer) return;
    std::string from, to;
    {
        std::lock_guard<std::mutex> lock(t->m);
        if (!t->attached || t->generation != generation) return;
        MoveTo(t, rtp, src, from, to);
        // Set after the move, so that later RTP moves leave this RTCP destination alone.
        if (!rtp) t->heardRtcp = true;
    }
    PJ_LOG(3, (t->base.name, "Remote %s address switched from %s to %s", rtp ? "RTP" : "RTCP", from.c_str(),
               to.c_str()));
}

// Under the lock, for one RTP datagram from src: counts it and, on the legacy road
// (attach), latches or moves the destination; a move fills from and to for the log.
void NoteRtpSource(UdpTransport* t, const pj_sockaddr& src, std::string& from, std::string& to)
{
    ++t->stat.rx_rtp;
    t->srcRtp = src;
    if (t->rtpCb2) {
        // the receiver judges the source (Deliver2)
    } else if (SameAddr(src, t->remRtp)) {
        t->heardFromRemote = true;
        // A packet from the current destination breaks a foreign source's run, so two streams
        // arriving interleaved do not pull the destination away.
        t->candidateCount = 0;
    } else if (t->attached) {
        bool move = false;
        // After an attach, the first packet from elsewhere moves the destination at once, provided
        // none has yet come from the destination itself. Later moves need a run of
        // PJMEDIA_UDP_SWITCH_PACKETS packets.
        if (!t->heardFromRemote) {
            move = true;  // the peer is behind NAT: answer where it speaks from
        } else {
            // Only an unbroken run from one source counts: packets from A, A, B, A leave the count
            // at 1, 2, 1, 1.
            if (t->candidateCount > 0 && SameAddr(src, t->candidate)) {
                ++t->candidateCount;
            } else {
                t->candidate = src;
                t->candidateCount = 1;
            }
            move = t->candidateCount >= PJMEDIA_UDP_SWITCH_PACKETS;
        }
        if (move) MoveTo(t, true, src, from, to);
    }
}

// The same for one RTCP datagram.
void NoteRtcpSource(UdpTransport* t, const pj_sockaddr& src, std::string& from, std::string& to)
{
    ++t->stat.rx_rtcp;
    t->srcRtcp = src;
    if (!t->rtcpCb2) {
        // Only the first RTCP datagram after an attach can move the destination; the flag set next
        // closes that chance, even when the source already matched.
        if (t->attached && !t->heardRtcp && !SameAddr(src, t->remRtcp)) MoveTo(t, false, src, from, to);
        t->heardRtcp = true;
    } else if (SameAddr(src, t->remRtcp)) {
        t->heardRtcp = true;  // the RTCP destination stays where the peer's reports come from
    }
}

// The read loop of one socket (RTP or RTCP): at most kReadsPerEvent datagrams per
// wake-up, each handed to the attached callback outside the lock.
void OnReadable(UdpTransport* t, bool rtp)
{
    for (int i = 0; i < kReadsPerEvent; ++i) {
        ssize_t n = 0;
        pj_sockaddr src;
        const Read r = ReadDatagram(t, rtp ? t->rtpSock : t->rtcpSock, n, src);
        if (r == Read::Empty) return;
        if (r == Read::Dropped) continue;
        void* user;
        pjmedia_transport_cb cb;
        std::string switchedFrom, switchedTo;
        {
            std::lock_guard<std::mutex> lock(t->m);
            // The source is noted before the packet is handed over, so a reply sent from within a
            // legacy callback already goes to the new destination.
            if (rtp) NoteRtpSource(t, src, switchedFrom, switchedTo);
            else NoteRtcpSource(t, src, switchedFrom, switchedTo);
            // Copied under the lock and called after it: a callback that sends takes the same
            // mutex, which is not recursive.
            user = t->user;
            cb = rtp ? t->rtpCb : t->rtcpCb;
        }
        // No legacy callback means attach2 was used or none was given for this socket; Deliver2
        // returns early in the latter case, and the datagram is still taken off the socket.
        if (!cb) {
            Deliver2(t, rtp, n, src);
            continue;
        }
        if (!switchedTo.empty())
            PJ_LOG(3, (t->base.name, "Remote %s address switched from %s to %s", rtp ? "RTP" : "RTCP",
                       switchedFrom.c_str(), switchedTo.c_str()));
        cb(user, t->rxBuf, n);
    }
}

pj_status_t GetInfo(pjmedia_transport* tp, pjmedia_transport_info* info)
{
    UdpTransport* t = U(tp);
    if (!t || !info) return PJ_EINVAL;
    pjmedia_transport_info_init(info);
    info->sock_info.rtp_sock = t->rtpSock;
    info->sock_info.rtcp_sock = t->rtcpSock;
    info->sock_info.rtp_addr_name = t->rtpName;
    info->sock_info.rtcp_addr_name = t->rtcpName;
    // Only the sources change while the transport runs, so only they need the lock.
    std::lock_guard<std::mutex> lock(t->m);
    info->src_rtp_name = t->srcRtp;
    info->src_rtcp_name = t->srcRtcp;
    return PJ_SUCCESS;
}

// Stops delivery and clears the callbacks; user_data is ignored. The readers are removed before
// the lock is taken, because a callback still running may need that lock to finish. A repeated
// call finds both ids zero and does no harm, which AttachAny and Destroy rely on.
void Detach(pjmedia_transport* tp, void* user_data)
{
    UdpTransport* t = U(tp);
    if (!t) return;
    (void)user_data;
    // Synchronous: after these, no callback runs.
    if (t->rtpId) t->loop->Remove(t->rtpId);
    if (t->rtcpId) t->loop->Remove(t->rtcpId);
    t->rtpId = t->rtcpId = 0;
    std::lock_guard<std::mutex> lock(t->m);
    t->attached = false;
    t->user = nullptr;
    t->rtpCb = t->rtcpCb = nullptr;
    t->rtpCb2 = t->rtcpCb2 = nullptr;
    t->base.user_data = nullptr;
}

// Common part of both attach forms: one passes the first pair of callbacks, the other the second,
// and which pair is set selects the road each datagram takes.
pj_status_t AttachAny(pjmedia_transport* tp, void* user_data, const pj_sockaddr_t* rem_addr, const pj_sockaddr_t* rem_rtcp,
                      unsigned addr_len, pjmedia_transport_cb rtp_cb, pjmedia_transport_cb rtcp_cb,
                      pjmedia_transport_cb2 rtp_cb2, pjmedia_transport_cb2 rtcp_cb2)
{
    UdpTransport* t = U(tp);
    if (!t || !rem_addr || addr_len == 0) return PJ_EINVAL;
    const pj_sockaddr* ra = static_cast<const pj_sockaddr*>(rem_addr);
    // Checked before the detach below, so a refused address leaves an earlier attachment working.
    if (ra->addr.sa_family != t->af) return PJ_EAFNOTSUP;
    Detach(tp, nullptr);
    {
        std::lock_guard<std::mutex> lock(t->m);
        t->remRtp = *ra;
        // Without an RTCP address of the right family, the port after RTP is used: 5000 gives
        // 5001.
        if (rem_rtcp && static_cast<const pj_sockaddr*>(rem_rtcp)->addr.sa_family == t->af) {
            t->remRtcp = *static_cast<const pj_sockaddr*>(rem_rtcp);
        } else {
            t->remRtcp = *ra;
            pj_sockaddr_set_port(&t->remRtcp, static_cast<pj_uint16_t>(pj_sockaddr_get_port(ra) + 1));
        }
        t->hold = !pj_sockaddr_has_addr(ra);
        t->user = user_data;
        t->rtpCb = rtp_cb;
        t->rtcpCb = rtcp_cb;
        t->rtpCb2 = rtp_cb2;
        t->rtcpCb2 = rtcp_cb2;
        t->attached = true;
        // Marks moves still pending from the previous attach as out of date.
        ++t->generation;
        t->heardFromRemote = false;
        t->heardRtcp = false;
        t->candidateCount = 0;
        t->base.user_data = user_data;
    }
    // Registered last, since OnReadable may run on the event loop as soon as a reader is added and
    // needs the complete state.
    t->rtpId = t->loop->AddReader(t->rtpSock, [t] { OnReadable(t, true); });
    t->rtcpId = t->loop->AddReader(t->rtcpSock, [t] { OnReadable(t, false); });
    // An id of 0 means the registration failed. Detach removes whichever of the two succeeded and
    // clears the state again.
    if (!t->rtpId || !t->rtcpId) {
        Detach(tp, nullptr);
        return PJ_EBUG;
    }
    return PJ_SUCCESS;
}

pj_status_t Attach(pjmedia_transport* tp, void* user_data, const pj_sockaddr_t* rem_addr, const pj_sockaddr_t* rem_rtcp,
                   unsigned addr_len, pjmedia_transport_cb rtp_cb, pjmedia_transport_cb rtcp_cb)
{
    return AttachAny(tp, user_data, rem_addr, rem_rtcp, addr_len, rtp_cb, rtcp_cb, nullptr, nullptr);
}

pj_status_t Attach2(pjmedia_transport* tp, void* user_data, const pj_sockaddr_t* rem_addr, const pj_sockaddr_t* rem_rtcp,
                    unsigned addr_len, pjmedia_transport_cb2 rtp_cb, pjmedia_transport_cb2 rtcp_cb)
{
    return AttachAny(tp, user_data, rem_addr, rem_rtcp, addr_len, nullptr, nullptr, rtp_cb, rtcp_cb);
}

pj_status_t Send(UdpTransport* t, int sock, bool rtp, const void* pkt, pj_size_t size)
{
    if (!pkt || size == 0 || size > 65507) return PJ_EINVAL;
    pj_sockaddr to;
    {
        std::lock_guard<std::mutex> lock(t->m);
        // On hold nothing leaves: an empty address would reach this host itself.
        if (!t->attached || t->hold) return PJ_EINVALIDOP;
        // The destination is copied so that the system call runs outside the lock.
        to = rtp ? t->remRtp : t->remRtcp;
    }
    // The socket does not block, so a full send buffer comes back as an error status instead of a
    // wait.
    const ssize_t n = sendto(sock, pkt, size, 0, reinterpret_cast<const sockaddr*>(&to), pj_sockaddr_get_len(&to));
    if (n < 0) return pj_get_os_error();
    return PJ_SUCCESS;
}

pj_status_t SendRtp(pjmedia_transport* tp, const void* pkt, pj_size_t size)
{
    // The null test has to come first, because the socket is read from the transport to make the
    // call.
    return tp ? Send(U(tp), U(tp)->rtpSock, true, pkt, size) : PJ_EINVAL;
}

pj_status_t SendRtcp(pjmedia_transport* tp, const void* pkt, pj_size_t size)
{
    return tp ? Send(U(tp), U(tp)->rtcpSock, false, pkt, size) : PJ_EINVAL;
}

pj_status_t Destroy(pjmedia_transport* tp)
{
    UdpTransport* t = U(tp);
    if (!t) return PJ_EINVAL;
    // The readers must be gone before the sockets are closed and the record freed, since their
    // callbacks use both. The handle is dead after this.
    Detach(tp, nullptr);
    if (t->rtpSock >= 0) close(t->rtpSock);
    if (t->rtcpSock >= 0) close(t->rtcpSock);
    delete t;
    return PJ_SUCCESS;
}

// The entries follow the member order of pjmedia_transport_op. The table's address also identifies
// transports made here: pjmedia_transport_udp_get_stat compares it before casting.
pjmedia_transport_op g_udpOp = {&GetInfo, &Attach, &Detach, &Attach2, &SendRtp, &SendRtcp, &Destroy};

// Binds one datagram socket; returns the descriptor or -errno.
int BindOne(int af, const pj_sockaddr& addr)
{
    // Non-blocking mode is what lets the read loop end once the socket is empty; close-on-exec
    // keeps the descriptor out of programs started by this process.
    const int s = socket(af, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return -errno;
    if (af == AF_INET6) {
        int one = 1;
        // IPv6 only, so the socket does not take IPv4 traffic on the same port as well.
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    }
    if (bind(s, reinterpret_cast<const sockaddr*>(&addr), pj_sockaddr_get_len(&addr)) != 0) {
        // Saved first, because close may change errno.
        const int e = errno;
        close(s);
        return -e;
    }
    return s;
}

}  // namespace

extern "C" {

void pjmedia_transport_info_init(pjmedia_transport_info* info)
{
    if (!info) return;
    std::memset(info, 0, sizeof(*info));
    // Zero is a valid descriptor, so the cleared fields need an explicit "no socket" value.
    info->sock_info.rtp_sock = PJ_INVALID_SOCKET;
    info->sock_info.rtcp_sock = PJ_INVALID_SOCKET;
}

// Binds RTP to a port and RTCP to the next one. Port 0 lets the system choose the pair; a given
// port is tried once. On failure no socket stays open and the result pointer stays null.
pj_status_t pjmedia_transport_udp_create3(pjmedia_endpt* endpt, int af, const char* name, const pj_str_t* addr,
                                          int port, unsigned options, pjmedia_transport** p_tp)
{
    // 65534 is the highest RTP port because RTCP needs the one after it.
    if (!endpt || !p_tp || port < 0 || port > 65534 || options != 0) return PJ_EINVAL;
    *p_tp = nullptr;
    if (af != PJ_AF_INET && af != PJ_AF_INET6) return PJ_EAFNOTSUP;
    pj_sockaddr bindAddr;
    pj_status_t st = pj_sockaddr_init(af, &bindAddr, addr, 0);
    if (st != PJ_SUCCESS) return st;

    int rtp = -1, rtcp = -1;
    pj_status_t last = PJ_EUNKNOWN;
    // A port picked by the system may have a busy neighbour, so the pair is tried up to 20 times.
    for (int attempt = 0; attempt < (port ? 1 : 20); ++attempt) {
        pj_sockaddr a = bindAddr;
        pj_sockaddr_set_port(&a, static_cast<pj_uint16_t>(port));
        rtp = BindOne(af, a);
        if (rtp < 0) {
            last = PJ_STATUS_FROM_OS(-rtp);
            rtp = -1;
            if (port) break;
            continue;
        }
        sockaddr_storage ss{};
        socklen_t sl = sizeof(ss);
        // With port 0 the number is known only after the bind, so it is read back from the socket.
        getsockname(rtp, reinterpret_cast<sockaddr*>(&ss), &sl);
        pj_sockaddr bound;
        FromSys(ss, bound);
        const unsigned p = pj_sockaddr_get_port(&bound);
        // Port 65535 has no next port for RTCP, so another pair is tried.
        if (p >= 65535) {
            close(rtp);
            rtp = -1;
            continue;
        }
        pj_sockaddr_set_port(&a, static_cast<pj_uint16_t>(p + 1));
        rtcp = BindOne(af, a);
        if (rtcp < 0) {
            last = PJ_STATUS_FROM_OS(-rtcp);
            // Both sockets are given up together, and the -1 values let the check after the loop
            // see the failure.
            close(rtp);
            rtp = rtcp = -1;
            continue;
        }
        port = static_cast<int>(p);
        break;
    }
    if (rtp < 0 || rtcp < 0) return last;

    auto* t = new UdpTransport;
    std::snprintf(t->base.name, sizeof(t->base.name), "%s", name && *name ? name : "udp");
    t->base.type = PJMEDIA_TRANSPORT_TYPE_UDP;
    t->base.op = &g_udpOp;
    t->endpt = endpt;
    t->loop = pjmedia_endpt_get_ioqueue(endpt);
    t->af = af;
    t->rtpSock = rtp;
    t->rtcpSock = rtcp;
    t->rtpName = bindAddr;
    pj_sockaddr_set_port(&t->rtpName, static_cast<pj_uint16_t>(port));
    // A socket bound to "any" has no address a peer could send to, so the reported name takes one
    // of the host's; the binding itself is unchanged.
    if (!pj_sockaddr_has_addr(&t->rtpName)) HostAddress(af, t->rtpName);
    t->rtcpName = t->rtpName;
    pj_sockaddr_set_port(&t->rtcpName, static_cast<pj_uint16_t>(port + 1));
    *p_tp = &t->base;
    return PJ_SUCCESS;
}

pj_status_t pjmedia_transport_udp_get_stat(pjmedia_transport* tp, pjmedia_transport_udp_stat* stat)
{
    if (!tp || !stat || tp->op != &g_udpOp) return PJ_EINVAL;
    UdpTransport* t = U(tp);
    // The worker thread updates the counters under this lock, so the copy is consistent.
    std::lock_guard<std::mutex> lock(t->m);
    *stat = t->stat;
    return PJ_SUCCESS;
}

pj_status_t pjmedia_transport_get_info(pjmedia_transport* tp, pjmedia_transport_info* info)
{
    // Like the calls below, passes on through the transport's own table; a null transport or one
    // without a table is refused.
    return tp && tp->op ? tp->op->get_info(tp, info) : PJ_EINVAL;
}
pj_status_t pjmedia_transport_attach(pjmedia_transport* tp, void* user_data, const pj_sockaddr_t* rem_addr,
                                     const pj_sockaddr_t* rem_rtcp, unsigned addr_len, pjmedia_transport_cb rtp_cb,
                                     pjmedia_transport_cb rtcp_cb)
{
    return tp && tp->op ? tp->op->attach(tp, user_data, rem_addr, rem_rtcp, addr_len, rtp_cb, rtcp_cb) : PJ_EINVAL;
}
pj_status_t pjmedia_transport_attach2(pjmedia_transport* tp, void* user_data, const pj_sockaddr_t* rem_addr,
                                      const pj_sockaddr_t* rem_rtcp, unsigned addr_len, pjmedia_transport_cb2 rtp_cb,
                                      pjmedia_transport_cb2 rtcp_cb)
{
    // attach2 is also tested by itself, so a transport whose table leaves it null gets PJ_EINVAL.
    return tp && tp->op && tp->op->attach2 ? tp->op->attach2(tp, user_data, rem_addr, rem_rtcp, addr_len, rtp_cb, rtcp_cb)
                                           : PJ_EINVAL;
}
void pjmedia_transport_detach(pjmedia_transport* tp, void* user_data)
{
    if (tp && tp->op) tp->op->detach(tp, user_data);
}
pj_status_t pjmedia_transport_send_rtp(pjmedia_transport* tp, const void* pkt, pj_size_t size)
{
    return tp && tp->op ? tp->op->send_rtp(tp, pkt, size) : PJ_EINVAL;
}
pj_status_t pjmedia_transport_send_rtcp(pjmedia_transport* tp, const void* pkt, pj_size_t size)
{
    return tp && tp->op ? tp->op->send_rtcp(tp, pkt, size) : PJ_EINVAL;
}
pj_status_t pjmedia_transport_close(pjmedia_transport* tp)
{
    // For a UDP transport this frees the record, so the pointer must not be used again.
    return tp && tp->op ? tp->op->destroy(tp) : PJ_EINVAL;
}

}  // extern "C"
