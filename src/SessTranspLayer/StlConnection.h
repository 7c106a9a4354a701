#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "KtLogV2/KtLogNodeV2.h"
#include "KtMeta/KtMetaEnum.h"
#include "Utils/Core/ByteArray.h"
#include "Utils/Core/IBasicInterface.h"
#include "Utils/Core/Random.h"
#include "Utils/Core/StatisticElement.h"

namespace SessTranspLayer {

// Why a session ended.
class DiscCause : public KtMeta::SmartEnumT<DiscCause>
{
public:
    enum Value : int32_t
    {
        dcTranspErr = 0,    // the transport failed or went down
        dcWrongHeader = 1,  // wrong source id or number, foreign cmdConnect, bad handshake
        dcRspTimeout = 2,   // a request went unanswered, or a server's pings stopped
        dcDiscRemote = 3,   // the peer ended the session
        dcDiscByUser = 4,   // this side ended it and the peer confirmed
        dcRxOverflow = 5,   // received bytes waited past the transport's bound and were dropped
        dcBrokenFrame = 6,  // a damaged, oversized or cut packet, or one out of order
    };
    using SmartEnumT::SmartEnumT;
    static const KtMeta::EnumRawInfo& Table();
};

// What a connection is built with; copied.
struct StlConnectionEnv
{
    int32_t m_mode = 1;               // 1 client, 0 server
    uint32_t m_maxPacketSize = 0;     // largest piece one transport Send carries (> 0)
    int32_t m_respTimeoutMs = 8000;   // answer timeout
    int32_t m_pingPeriodMs = 12000;   // client ping period; server watchdog = timeout + period
};

struct StlStatistics
{
    uint32_t m_maxPacketSize = 0;
    uint32_t m_sessions = 0;   // sessions created (client: starts; server: accepted connects)
    Utils::IntStatistic m_tx;  // serialized size of each sent packet, before splitting
    Utils::IntStatistic m_rx;  // size of each received transport chunk
};

class IStlTransport2Owner;

// The packet transport under a connection. Every call on the connection's thread.
class IStlTransport : public Utils::IBasicInterface
{
public:
    // Whether data can be carried now; read once, at construction.
    virtual bool IsConnected() const = 0;
    // Registers the connection as receiver of the transport's events; once.
    virtual void SetUser(IStlTransport2Owner* user) = 0;
    // One piece, never empty, at most the maximum packet size. Failures come back
    // through OnTransportError.
    virtual void Send(const Utils::ByteArray& data) = 0;
};

// The connection as its transport sees it. Calls on the connection's thread.
class IStlTransport2Owner : public Utils::IBasicInterface
{
public:
    virtual void OnTransportConnected() = 0;
    // Bytes in arrival order, in chunks of any size (never null).
    virtual void OnTransportData(const Utils::ByteArray& data) = 0;
    virtual void OnTransportError(const std::wstring& reason) = 0;
};

// The connection's owner. Calls on the connection's thread. ReceiveData and
// OnDisconnected come from inside a state transition: the owner must post, not make,
// calls of Connect or Disconnect from them. srcId is the connection's own source id.
class IStl2Owner : public Utils::IBasicInterface
{
public:
    virtual void OnConnected(uint64_t srcId) = 0;
    // The data of one cmdData packet: one SendData at the other end.
    virtual void ReceiveData(const Utils::ByteArray& data, uint64_t srcId) = 0;
    // A session ended, or an error happened while none existed.
    virtual void OnDisconnected(const DiscCause& cause, uint64_t srcId) = 0;
};

// The process-wide id generator, seeded from the millisecond tick on first use. Any
// thread: one mutex guards it.
Utils::Random& RandomInstance();
// 1 .. 0xFFFFFFFF.
uint32_t NextSessionId();
// (a + 1) * (b + 1) of two draws; never 0.
uint64_t NextSrcId();
// Tests: restart the generator with this seed.
void SetRandomSeedForTest(unsigned seed);
// Tests: the packet number of a client's cmdConnect, 0 unless set (a server takes the
// number it is given), so that a session can start just before the 16-bit wrap.
void SetFirstPacketNumberForTest(uint16_t num);

class StlConnectionImpl;

// One end of a session over a packet transport, client or server. Created, used and
// destroyed on one message thread; the owner and the transport must outlive it.
// Destroying it stops its timers and tells the owner nothing.
class StlConnection
{
public:
    StlConnection(const StlConnectionEnv& env, const KtLogV2::Log& parentLog, IStl2Owner& owner,
                  IStlTransport& transport);
    ~StlConnection();
    StlConnection(const StlConnection&) = delete;
    StlConnection& operator=(const StlConnection&) = delete;

    // Starts a session (client without a session); elsewhere a no-transition warning.
    void Connect();
    // Begins an orderly disconnect (stConnected only).
    void Disconnect();
    // Ends the session on an error found outside the connection (as the connection's
    // own errors do: a client tells the peer and starts anew). Not from inside a
    // ReceiveData or OnDisconnected call.
    void CloseOnError(const DiscCause& cause);
    // One cmdData packet in stConnected; dropped with a warning otherwise.
    void SendData(const Utils::ByteArray& data);
    bool IsConnected() const;
    // A client's connect request is out and its answer not yet in.
    bool IsConnecting() const;
    StlStatistics GetStatistics() const;
    uint64_t SrcId() const;
    // The state's name (diagnostics and tests).
    std::string StateName() const;

private:
    StlConnectionImpl* m_impl;
};

} // namespace SessTranspLayer
