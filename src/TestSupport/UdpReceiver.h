#pragma once
#include <chrono>
#include <optional>
#include <string>

namespace TestSupport {

// A UDP socket on a free port of 127.0.0.1 that collects what is sent to it.
class UdpReceiver
{
public:
    UdpReceiver();
    ~UdpReceiver();
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    int Port() const { return m_port; }
    std::string Destination() const { return "127.0.0.1:" + std::to_string(m_port); }
    // The next datagram, or nullopt when none arrives within the deadline.
    std::optional<std::string> Next(std::chrono::milliseconds deadline = std::chrono::milliseconds(20000));
    // Every datagram already queued, each followed by "\n"; waits for none.
    std::string Drain();

private:
    int m_fd = -1;
    int m_port = 0;
};

} // namespace TestSupport
