#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "SessTranspLayer/StlConnection.h"
#include "SessTranspLayer/StlPacket.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace StlTest {

// Records what a connection tells its owner, in order: "conn", "data:<bytes>",
// "disc:<cause>". Written on the connection's thread, read through Exec.
struct Owner : SessTranspLayer::IStl2Owner
{
    void OnConnected(uint64_t) override { events.push_back("conn"); }
    void ReceiveData(const Utils::ByteArray& d, uint64_t) override
    {
        data.emplace_back(d.IsNull() ? "" : std::string(d.Data(), d.Data() + d.Size()));
        events.push_back("data:" + std::to_string(d.Size()));
    }
    void OnDisconnected(const SessTranspLayer::DiscCause& c, uint64_t) override
    {
        events.push_back("disc:" + c.ToString());
    }
    std::vector<std::string> events;
    std::vector<std::string> data;
};

// One end of an in-memory channel. Sent pieces are kept for inspection (and parsed
// into packets) and handed to the other end, which receives them later on the same
// message thread, re-cut at random: pieces are split and merged.
class MemEnd : public SessTranspLayer::IStlTransport
{
public:
    MemEnd(iCore::MsgThread& thread, unsigned seed) : m_thread(thread), m_rnd(seed) {}

    bool IsConnected() const override { return m_connected; }
    void SetUser(SessTranspLayer::IStlTransport2Owner* user) override { m_user = user; }
    void Send(const Utils::ByteArray& data) override
    {
        writes.push_back(data.Size());
        for (auto p = m_sentReader.ProcessData(data); p || m_sentReader.Progress(); p = m_sentReader.Next())
            if (p) sent.push_back(*p);
        if (!m_peer || m_drop) return;
        m_peer->m_pending.insert(m_peer->m_pending.end(), data.Data(), data.Data() + data.Size());
        m_peer->ScheduleDelivery();
    }

    // Bytes as they arrive from a foreign sender (tests forging packets).
    void Inject(const Utils::ByteArray& bytes)
    {
        m_pending.insert(m_pending.end(), bytes.Data(), bytes.Data() + bytes.Size());
        ScheduleDelivery();
    }
    // Delivers everything pending as one chunk now (inside a test's Exec).
    void DeliverWhole()
    {
        if (m_pending.empty()) return;
        Utils::ByteArray b(m_pending.data(), unsigned(m_pending.size()));
        m_pending.clear();
        m_user->OnTransportData(b);
    }

    static void Link(MemEnd& a, MemEnd& b)
    {
        a.m_peer = &b;
        b.m_peer = &a;
    }

    SessTranspLayer::IStlTransport2Owner* User() { return m_user; }
    int Scheduled() const { return m_scheduled; }

    bool m_connected = true;
    bool m_drop = false;        // sent bytes are lost
    unsigned m_maxChunk = 0;    // 0: chunks up to 3 times the pending bytes
    std::vector<unsigned> writes;
    std::vector<SessTranspLayer::StlPacket> sent;

private:
    void ScheduleDelivery()
    {
        if (m_scheduled++) return;
        iCore::MsgThreadFn(m_thread, [this] { Deliver(); });
    }
    void Deliver()
    {
        m_scheduled = 0;
        // Random cuts over everything pending: merged pieces of several sends, and
        // sends split in several chunks.
        while (!m_pending.empty()) {
            size_t n = 1 + m_rnd() % (m_maxChunk ? m_maxChunk : m_pending.size() * 3 / 2 + 1);
            n = std::min(n, m_pending.size());
            Utils::ByteArray b(m_pending.data(), unsigned(n));
            m_pending.erase(m_pending.begin(), m_pending.begin() + ptrdiff_t(n));
            m_user->OnTransportData(b);
        }
    }

    iCore::MsgThread& m_thread;
    std::mt19937 m_rnd;
    SessTranspLayer::IStlTransport2Owner* m_user = nullptr;
    MemEnd* m_peer = nullptr;
    std::vector<uint8_t> m_pending;
    int m_scheduled = 0;
    SessTranspLayer::StlPacketSerializer m_sentReader;
};

} // namespace StlTest
