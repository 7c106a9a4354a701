#pragma once
// The desktop's session end for the relay benchmark and its test: answers the plug-in's
// connect and pings over a datagram socket, sends data packets and collects the data
// that comes back. One thread; no lock.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "SessTranspLayer/StlPacket.h"

namespace WendrelTest {

// Writes `size` bytes to the datagram socket fd (datagrams of at most 65535 bytes) and
// takes what arrives meanwhile: `take` gets each datagram, until `done` says all came
// back. `sent` runs once, after the last byte went out. False on a broken link, when
// `take` says so, or after 10 s without a byte either way. The relay benchmark drives
// both of its relays with it, so both pay the same.
template<class Take, class Done, class Sent>
bool Exchange(int fd, const uint8_t* out, size_t size, std::vector<uint8_t>& buf, Take take, Done done, Sent sent)
{
    size_t off = 0;
    bool told = false;
    while (off < size || !done()) {
        if (off == size && !told) {
            told = true;
            sent();
        }
        pollfd p{fd, short(POLLIN | (off < size ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 10000) <= 0) return false;
        if (p.revents & POLLIN) {
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN)) return false;
            if (n > 0 && !take(buf.data(), size_t(n))) return false;
        } else if (p.revents & (POLLERR | POLLHUP)) {
            return false;
        }
        if (off < size && (p.revents & POLLOUT)) {
            const ssize_t n = ::send(fd, out + off, std::min<size_t>(65535, size - off), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) off += size_t(n);
            else if (errno != EAGAIN) return false;
        }
    }
    if (!told) sent();
    return true;
}

class SimDesk
{
public:
    explicit SimDesk(int fd) : m_fd(fd) {}

    // Answers connects until the engine's first data packet: the session is up.
    bool Handshake()
    {
        using SessTranspLayer::StlCmd;
        for (;;) {
            auto p = Next();
            if (!p) return false;
            // A connect sent again for the same session (its answer was late) is not
            // answered again, as a session's server does: a second "Connected" would
            // carry a number the plug-in does not expect.
            if (p->m_cmd == StlCmd::cmdConnect && p->m_sessionId != m_session) {
                m_session = p->m_sessionId;
                m_tx = 0;
                Write(StlCmd::cmdConnected, Utils::ByteArray());
            } else if (p->m_cmd == StlCmd::cmdData) {
                return true;
            }
        }
    }

    // Sends data and waits for as many bytes to come back. False on a broken link, or
    // when the plug-in began a new session (a ping went unanswered for too long): the
    // data would never come back.
    bool RoundTrip(const Utils::ByteArray& data)
    {
        using SessTranspLayer::StlCmd;
        // Every packet is numbered when it goes out whole: a pong for a ping that came
        // meanwhile waits until the data is out, or it would overtake it.
        const Utils::ByteArray b = Serialize(StlCmd::cmdData, data);
        m_sending = true;
        size_t got = 0;
        bool restarted = false;
        const bool ok = Exchange(
            m_fd, b.Data(), b.Size(), m_buf,
            [&](const uint8_t* p, size_t n) {
                for (auto packet = m_reader.ProcessData(Utils::ByteArray(p, unsigned(n))); packet;
                     packet = m_reader.Next()) {
                    restarted |= packet->m_cmd == StlCmd::cmdConnect || packet->m_cmd == StlCmd::cmdDisc;
                    if (Answer(*packet) == StlCmd::cmdData) got += packet->m_dataSize;
                }
                return !restarted;
            },
            [&] { return got >= data.Size(); },
            [&] {
                m_sending = false;
                for (; m_pongsDue > 0; --m_pongsDue) Write(StlCmd::cmdPong, Utils::ByteArray());
            });
        m_sending = false;
        return ok && !restarted;
    }

private:
    Utils::ByteArray Serialize(SessTranspLayer::StlCmd::Value cmd, const Utils::ByteArray& data)
    {
        return SessTranspLayer::StlPacketSerializer::Serialize(
            SessTranspLayer::StlPacket(0x5E5E, m_session, m_tx++, cmd, data));
    }

    void Write(SessTranspLayer::StlCmd::Value cmd, const Utils::ByteArray& data)
    {
        const Utils::ByteArray b = Serialize(cmd, data);
        for (unsigned off = 0; off < b.Size(); off += 65535)
            ::send(m_fd, b.Data() + off, std::min(65535u, b.Size() - off), MSG_NOSIGNAL);
    }

    std::unique_ptr<SessTranspLayer::StlPacket> Next()
    {
        for (;;) {
            if (auto p = m_reader.Next()) {
                Answer(*p);
                return p;
            }
            pollfd pf{m_fd, POLLIN, 0};
            if (::poll(&pf, 1, 10000) <= 0) return nullptr;
            const ssize_t n = ::recv(m_fd, m_buf.data(), m_buf.size(), 0);
            if (n <= 0) return nullptr;
            if (auto p = m_reader.ProcessData(Utils::ByteArray(m_buf.data(), unsigned(n)))) {
                Answer(*p);
                return p;
            }
        }
    }

    // Answers a ping now, or once the data being sent is out; the packet's command.
    uint16_t Answer(const SessTranspLayer::StlPacket& p)
    {
        if (p.m_cmd == SessTranspLayer::StlCmd::cmdPing) {
            if (m_sending) ++m_pongsDue;
            else Write(SessTranspLayer::StlCmd::cmdPong, Utils::ByteArray());
        }
        return p.m_cmd;
    }

    int m_fd;
    uint32_t m_session = 0;
    uint16_t m_tx = 0;
    bool m_sending = false;
    unsigned m_pongsDue = 0;
    SessTranspLayer::StlPacketSerializer m_reader;
    std::vector<uint8_t> m_buf = std::vector<uint8_t>(65536);
};

} // namespace WendrelTest
