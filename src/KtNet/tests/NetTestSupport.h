#pragma once
#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KtNet/ITcpSocket.h"
#include "KtNet/TcpSocketServer.h"
#include "KtNet/UdpSocket.h"
#include "Utils/Core/StringUtils.h"
#include "TestSupport/MsgThread.h"

namespace KtNetTest {

using ::TestSupport::Exec;

// Events of one socket as text, in arrival order, with the received bytes kept.
class Recorder : public KtNet::ITcpSocketToUser, public KtNet::IUdpSocketToUser, public Utils::SafeRefServer
{
public:
    void OnConnected(const KtNet::SocketIdBase* id) override { Add("connected", id); }
    void OnAllDataSent(const KtNet::SocketIdBase* id) override { Add("sent", id); }
    void OnDataReceived(boost::shared_ptr<KtNet::SocketData> data) override
    {
        Add("data", data->m_id, [&] {
            m_data.push_back(data);
            m_received += data->m_data.Size();
        });
    }
    void OnSocketError(boost::shared_ptr<KtNet::SocketError> error) override
    {
        Add("error", error->m_id, [&] { m_errors.push_back(error); });
    }

    // Waits until pred holds on the recorder (under its lock); false after timeoutMs.
    bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 5000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
    }
    bool WaitEvent(const std::string& name, int timeoutMs = 5000)
    {
        return WaitFor([&] { return Count(name) > 0; }, timeoutMs);
    }
    // Unlocked helpers for predicates.
    int Count(const std::string& name) const
    {
        int n = 0;
        for (const auto& e : m_events) n += (e == name);
        return n;
    }
    // Counted as the data comes: a predicate runs at every event.
    std::size_t ReceivedBytes() const { return m_received; }

    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    std::vector<boost::shared_ptr<KtNet::SocketData>> Data()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_data;
    }
    std::vector<boost::shared_ptr<KtNet::SocketError>> Errors()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_errors;
    }
    std::vector<const KtNet::SocketIdBase*> Ids()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ids;
    }

private:
    // keep: stores the event's payload, under the same lock.
    void Add(const std::string& e, const KtNet::SocketIdBase* id, const std::function<void()>& keep = {})
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (keep) keep();
        m_events.push_back(e);
        m_ids.push_back(id);
        m_cond.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<std::string> m_events;
    std::vector<const KtNet::SocketIdBase*> m_ids;
    std::vector<boost::shared_ptr<KtNet::SocketData>> m_data;
    std::size_t m_received = 0;  // bytes in m_data
    std::vector<boost::shared_ptr<KtNet::SocketError>> m_errors;
};

// A server's user that keeps every accepted socket with a recorder as its user and
// counts connections, errors and the filter's refusals.
struct ServerUser : KtNet::ITcpServerToUser
{
    void OnNewConnection(std::shared_ptr<KtNet::TcpSocket> s) override
    {
        s->SetUser(Utils::SafeRef<KtNet::ITcpSocketToUser>(&rec));
        sockets.push_back(s);
        ++accepted;
    }
    void OnServerError(const KtNet::TcpError&) override { ++errors; }
    void OnRefused(const KtNet::TcpRefusals& r) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (std::size_t i = 0; i < KtNet::CTcpRefusals; ++i) {
            if (!r.count[i]) continue;
            firsts.push_back(r.first[i]);
            refused += int(r.count[i]);
        }
    }
    std::vector<std::string> Firsts()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return firsts;
    }
    Recorder rec;
    std::mutex mutex;
    std::vector<std::string> firsts;  // each report's first description of each reason
    std::vector<std::shared_ptr<KtNet::TcpSocket>> sockets;
    std::atomic<int> accepted{0}, errors{0}, refused{0};
};

inline std::string Text(const Utils::ByteArray& b)
{
    return b.IsEmpty() ? std::string() : std::string(reinterpret_cast<const char*>(b.Data()), b.Size());
}

// What the kernel holds unread for this process's own socket of type (SOCK_STREAM or
// SOCK_DGRAM) whose own end is local (and, when given, whose far end is peer), found
// among this process's descriptors: never another process's socket on the same port.
// TCP: the bytes waiting; UDP: the size of the first datagram waiting, 0 for none. -1
// without such a socket.
inline long OwnSocketRxQueue(int type, const KtNet::HostAddr& local, const KtNet::HostAddr* peer = nullptr)
{
    const auto end = [](int fd, bool own) -> std::optional<KtNet::HostAddr> {
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        if ((own ? ::getsockname : ::getpeername)(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
        char host[INET6_ADDRSTRLEN] = {};
        if (sa.ss_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
            ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
            return KtNet::HostAddr(std::string(host), ntohs(in->sin_port));
        }
        if (sa.ss_family == AF_INET6) {
            const auto* in = reinterpret_cast<const sockaddr_in6*>(&sa);
            ::inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof host);
            return KtNet::HostAddr(std::string(host), ntohs(in->sin6_port));
        }
        return {};
    };
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    long queued = -1;
    while (const dirent* e = ::readdir(dir)) {
        const int fd = std::atoi(e->d_name);
        int t = 0;
        socklen_t tl = sizeof t;
        if (e->d_name[0] == '.' || fd == ::dirfd(dir) || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &t, &tl) != 0 || t != type)
            continue;
        if (end(fd, true) != local || (peer && end(fd, false) != *peer)) continue;
        int n = 0;
        if (::ioctl(fd, SIOCINQ, &n) == 0) queued = n;
        break;
    }
    ::closedir(dir);
    return queued;
}

} // namespace KtNetTest
