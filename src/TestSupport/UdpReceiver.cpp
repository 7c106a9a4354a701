/*
 * Binds a UDP socket to a loopback port that the kernel picks, and hands out the queued datagrams
 * either one at a time with a deadline or all at once without waiting. A failed set-up aborts the
 * process.
 */
#include "TestSupport/UdpReceiver.h"
#include "TestSupport/Loopback.h"

#include <cstdio>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace TestSupport {

UdpReceiver::UdpReceiver()
{
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = LoopbackAddr();
    socklen_t len = sizeof a;
    // The bind asks for port 0; getsockname then writes the port actually given into a.
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::perror("UdpReceiver");
        std::abort();
    }
    m_port = ntohs(a.sin_port);
}

UdpReceiver::~UdpReceiver() { ::close(m_fd); }

std::optional<std::string> UdpReceiver::Next(std::chrono::milliseconds deadline)
{
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, int(deadline.count())) != 1) return std::nullopt;
    // Larger than any IPv4 UDP payload (65507 bytes), so no datagram is cut short.
    std::string buf(70000, '\0');
    const auto n = ::recv(m_fd, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    // An empty datagram gives an empty string, not nullopt.
    buf.resize(std::size_t(n));
    return buf;
}

std::string UdpReceiver::Drain()
{
    std::string all;
    char buf[70000];
    for (ssize_t n; (n = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) all.append(buf, std::size_t(n)).append("\n");
    return all;
}

} // namespace TestSupport
