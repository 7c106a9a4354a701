// Socket addresses: the system's layouts under the core's names.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "PjMediaCore/pjlib.h"

// Prints, fills, compares and inspects IPv4 and IPv6 socket addresses through one type that is
// viewed as either layout. The family field picks the view, so it has to be set before a port or
// address means something; pj_sockaddr_init sets it and then calls pj_sockaddr_set_port, which
// depends on it. Ports stay in network order inside the structure and cross the interface in host
// order. The assertions let system calls such as inet_ntop and inet_pton work directly on these
// fields and constants.
static_assert(sizeof(pj_sockaddr_in) == sizeof(sockaddr_in), "IPv4 layout");
static_assert(sizeof(pj_sockaddr_in6) == sizeof(sockaddr_in6), "IPv6 layout");
static_assert(PJ_AF_INET == AF_INET && PJ_AF_INET6 == AF_INET6, "families");

extern "C" {
// Bit 0 of flags adds the port, and either of the two low bits puts brackets round an IPv6 host.
// For ::1 with port 5060, flags 0 gives "::1", 2 gives "[::1]" and 1 gives "[::1]:5060".
char* pj_sockaddr_print(const pj_sockaddr_t* addr, char* buf, int size, unsigned flags)
{
    if (!buf || size <= 0) return nullptr;
    // Terminated at once, so a null address or a buffer that is too small yields an empty string.
    buf[0] = '\0';
    if (!addr) return buf;
    const pj_sockaddr* a = static_cast<const pj_sockaddr*>(addr);
    char host[PJ_INET6_ADDRSTRLEN + 1] = "";
    unsigned port = 0;
    bool v6 = false;
    if (a->addr.sa_family == PJ_AF_INET) {
        inet_ntop(AF_INET, &a->ipv4.sin_addr, host, sizeof(host));
        port = ntohs(a->ipv4.sin_port);
    } else if (a->addr.sa_family == PJ_AF_INET6) {
        inet_ntop(AF_INET6, &a->ipv6.sin6_addr, host, sizeof(host));
        port = ntohs(a->ipv6.sin6_port);
        v6 = true;
    } else {
        std::snprintf(host, sizeof(host), "(unknown af)");
        flags = 0;
    }
    const bool withPort = flags & 1;
    const bool brackets = v6 && (flags & 3);
    char out[PJ_INET6_ADDRSTRLEN + 16];
    int n;
    if (withPort)
        n = std::snprintf(out, sizeof(out), "%s%s%s:%u", brackets ? "[" : "", host, brackets ? "]" : "", port);
    else
        n = std::snprintf(out, sizeof(out), "%s%s%s", brackets ? "[" : "", host, brackets ? "]" : "");
    // n leaves out the terminator, so n == size does not fit either: seven characters need a size
    // of 8.
    if (n < 0 || n >= size) return buf;  // never a cut address
    std::memcpy(buf, out, static_cast<size_t>(n) + 1);
    return buf;
}

// A null or empty cp leaves the address all zero, the wildcard. The text must be a numeric
// address, since inet_pton does no name lookup.
pj_status_t pj_sockaddr_init(int af, pj_sockaddr* addr, const pj_str_t* cp, pj_uint16_t port)
{
    if (!addr) return PJ_EINVAL;
    std::memset(addr, 0, sizeof(*addr));
    if (af != PJ_AF_INET && af != PJ_AF_INET6) return PJ_EAFNOTSUP;
    addr->addr.sa_family = static_cast<pj_uint16_t>(af);
    // Must follow the family assignment, because the setter picks the port field by family.
    pj_sockaddr_set_port(addr, port);
    if (!cp || !cp->ptr || cp->slen <= 0) return PJ_SUCCESS;
    if (cp->slen > PJ_INET6_ADDRSTRLEN) return PJ_EINVAL;
    char text[PJ_INET6_ADDRSTRLEN + 1];
    std::memcpy(text, cp->ptr, static_cast<size_t>(cp->slen));
    // cp carries a length and need not be terminated, while inet_pton expects a C string.
    text[cp->slen] = '\0';
    void* dst = af == PJ_AF_INET ? static_cast<void*>(&addr->ipv4.sin_addr) : static_cast<void*>(&addr->ipv6.sin6_addr);
    if (inet_pton(af, text, dst) != 1) return PJ_EINVAL;
    return PJ_SUCCESS;
}

pj_uint16_t pj_sockaddr_get_port(const pj_sockaddr_t* addr)
{
    const pj_sockaddr* a = static_cast<const pj_sockaddr*>(addr);
    if (!a) return 0;
    if (a->addr.sa_family == PJ_AF_INET) return ntohs(a->ipv4.sin_port);
    if (a->addr.sa_family == PJ_AF_INET6) return ntohs(a->ipv6.sin6_port);
    return 0;
}

pj_status_t pj_sockaddr_set_port(pj_sockaddr* addr, pj_uint16_t port)
{
    if (!addr) return PJ_EINVAL;
    if (addr->addr.sa_family == PJ_AF_INET) addr->ipv4.sin_port = htons(port);
    else if (addr->addr.sa_family == PJ_AF_INET6) addr->ipv6.sin6_port = htons(port);
    else return PJ_EAFNOTSUP;
    return PJ_SUCCESS;
}

unsigned pj_sockaddr_get_len(const pj_sockaddr_t* addr)
{
    const pj_sockaddr* a = static_cast<const pj_sockaddr*>(addr);
    if (!a) return 0;
    if (a->addr.sa_family == PJ_AF_INET) return sizeof(sockaddr_in);
    if (a->addr.sa_family == PJ_AF_INET6) return sizeof(sockaddr_in6);
    return 0;
}

// Orders by family, then address bytes, then port. The bytes are in network order, so memcmp ranks
// addresses numerically. Both pointers must be non-null.
int pj_sockaddr_cmp(const pj_sockaddr_t* a_, const pj_sockaddr_t* b_)
{
    const pj_sockaddr* a = static_cast<const pj_sockaddr*>(a_);
    const pj_sockaddr* b = static_cast<const pj_sockaddr*>(b_);
    if (a->addr.sa_family != b->addr.sa_family) return a->addr.sa_family < b->addr.sa_family ? -1 : 1;
    int r;
    if (a->addr.sa_family == PJ_AF_INET)
        r = std::memcmp(&a->ipv4.sin_addr, &b->ipv4.sin_addr, sizeof(a->ipv4.sin_addr));
    else if (a->addr.sa_family == PJ_AF_INET6)
        r = std::memcmp(&a->ipv6.sin6_addr, &b->ipv6.sin6_addr, sizeof(a->ipv6.sin6_addr));
    else
        return 0;
    if (r) return r;
    const int pa = pj_sockaddr_get_port(a), pb = pj_sockaddr_get_port(b);
    return pa == pb ? 0 : (pa < pb ? -1 : 1);
}

// Tells a concrete address from the all-zero wildcard; the port plays no part.
pj_bool_t pj_sockaddr_has_addr(const pj_sockaddr_t* addr)
{
    const pj_sockaddr* a = static_cast<const pj_sockaddr*>(addr);
    if (!a) return PJ_FALSE;
    if (a->addr.sa_family == PJ_AF_INET) return a->ipv4.sin_addr.s_addr != 0;
    if (a->addr.sa_family == PJ_AF_INET6) {
        static const pj_in6_addr zero{};
        return std::memcmp(&a->ipv6.sin6_addr, &zero, sizeof(zero)) != 0;
    }
    return PJ_FALSE;
}
}  // extern "C"
