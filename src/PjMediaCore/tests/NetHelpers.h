#pragma once
// Plain UDP sockets on loopback for transport tests, and spare ports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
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

// Ports a test names to another process (or binds later) come from below the kernel's
// ephemeral range: a port picked there, released and bound again a moment later can be
// taken in between by any socket bound to port 0 (16 tests run at once). Random, so two
// tests rarely try the same one; each is checked free when picked.
// With `pair`, an even port whose pair (port, port + 1) was free when picked.
inline uint16_t SparePort(bool pair = false)
{
    unsigned ephemeralLow = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
    const unsigned low = 10000, high = std::max(low + 1000, std::min(ephemeralLow, 65000u));
    static std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<unsigned> pick(low, high - 2);
    for (int i = 0; i < 200; ++i) {
        const uint16_t p = uint16_t(pair ? pick(rng) & ~1u : pick(rng));
        UdpSock a(p, true);
        if (!a.Ok()) continue;
        if (!pair) return p;
        UdpSock b(uint16_t(p + 1), true);
        if (b.Ok()) return p;
    }
    return 0;
}

}  // namespace PjTest
