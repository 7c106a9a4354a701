/*
 * Checks that destroying a UDP log output first sends what it still has queued. Each round writes
 * 100 records, releases the output and only then reads the receiving socket.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>

#include "KtNet/LogUdpOutput.h"

namespace KtNet {
namespace {

// Records written just before the output is released still go out: every one arrives.
TEST(LogUdpRelease, QueuedRecordsAreSentBeforeTheOutputGoes)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    // Asks for 8 MiB because nothing is read until the output is gone; the forced option needs
    // privileges, so the ordinary one is the fallback.
    int size = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);

    const int count = 100;
    for (int round = 0; round < 5; ++round) {
        auto out = std::make_unique<LogUdpOutput>("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
        // Numbers run on across rounds (round 2 writes 200 to 299), so each text is unique and the
        // set's size equals the records received.
        for (int i = 0; i < count; ++i) out->Write(L"record " + std::to_wstring(round * count + i));
        out.reset();
        std::set<std::string> got;
        char buf[2048];
        pollfd p{fd, POLLIN, 0};
        // Timeout 0 means no waiting: a record not delivered by the time reset returned counts as
        // lost.
        while (::poll(&p, 1, 0) == 1) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.insert(std::string(buf, size_t(n)));
        }
        ASSERT_EQ(size_t(count), got.size()) << "round " << round;
    }
    ::close(fd);
}

} // namespace
} // namespace KtNet
