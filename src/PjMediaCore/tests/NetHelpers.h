#pragma once
// Plain UDP sockets on loopback for transport tests, and free port pairs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace PjTest {

struct UdpSock {
    int fd = -1;
    explicit UdpSock(uint16_t port = 0, bool any = false)
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~UdpSock()
    {
        if (fd >= 0) close(fd);
    }
    bool Ok() const { return fd >= 0; }
    uint16_t Port() const
    {
        sockaddr_in a{};
        socklen_t l = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
        return ntohs(a.sin_port);
    }
    void SendTo(uint16_t port, const std::vector<uint8_t>& data) const
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)!sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    // One datagram within timeoutMs (a generous deadline, not a pacing sleep).
    bool Recv(std::vector<uint8_t>& out, int timeoutMs = 5000) const
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return false;
        out.resize(65536);
        const ssize_t n = recv(fd, out.data(), out.size(), 0);
        if (n < 0) return false;
        out.resize(size_t(n));
        return true;
    }
};

// An even port whose pair (port, port + 1) was free a moment ago.
inline uint16_t FreePortPair()
{
    for (int i = 0; i < 50; ++i) {
        uint16_t p;
        {
            UdpSock probe(0, true);
            p = probe.Port() & ~1u;
        }
        if (p < 1024 || p > 65000) continue;
        UdpSock a(p, true), b(uint16_t(p + 1), true);
        if (a.Ok() && b.Ok()) return p;
    }
    return 0;
}

}  // namespace PjTest
