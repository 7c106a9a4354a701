#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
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
    void OnRefused(unsigned count, const std::string& first) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        firsts.push_back(first);
        refused += int(count);
    }
    std::vector<std::string> Firsts()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return firsts;
    }
    Recorder rec;
    std::mutex mutex;
    std::vector<std::string> firsts;  // each report's first description
    std::vector<std::shared_ptr<KtNet::TcpSocket>> sockets;
    std::atomic<int> accepted{0}, errors{0}, refused{0};
};

inline std::string Text(const Utils::ByteArray& b)
{
    return b.IsEmpty() ? std::string() : std::string(reinterpret_cast<const char*>(b.Data()), b.Size());
}

// Bytes waiting unread in the kernel's receive queue of the local IPv4 port, from a
// /proc/net table ("tcp" or "udp"); -1 without such a socket.
inline long KernelRxQueue(const char* table, int port)
{
    std::ifstream in(std::string("/proc/net/") + table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string sl, local, remote, st, queues;
        s >> sl >> local >> remote >> st >> queues;
        if (std::stoi(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
        return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return -1;
}

} // namespace KtNetTest
