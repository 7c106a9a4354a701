#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "KtNet/ITcpSocket.h"
#include "KtNet/InternalDnsResolver.h"
#include "KtNet/LockedAliveCallback.h"
#include "KtNet/NetThread.h"
#include "Utils/ThreadContextChecker.h"

namespace KtNet {

// The network-thread half of a TCP client socket: resolves, connects (endpoints in
// order, one at a time), keeps one read outstanding and writes queued buffers one after
// the other, reporting every event to its notify target on the network thread. Created
// and destroyed on the network thread (BlockedCreate); used for one connection attempt.
// After its first error it is dead: nothing more is sent or reported.
// ConnectToHost, SendData, LocalHostInf and PeerHostInf belong to the owner's thread
// (fatal "!m_context.Current()" on the network thread); IsConnected, Id and Disconnect
// are answered by the owner half and unsupported here.
class TcpSocketImpl : public ITcpSocket
{
public:
    // Bytes accepted by SendData and not yet written beyond which the connection fails
    // (asio's "no buffer space" error) instead of growing without limit.
    static constexpr std::uint64_t MaxPendingSendBytes = 8u * 1024 * 1024;
    static constexpr unsigned ReadChunk = 4096;
    // Bytes read and handed on but not yet taken by the owner beyond which no further
    // read is armed until the owner has caught up: a fast peer then waits in TCP's own
    // flow control instead of growing the owner's queue.
    static constexpr std::uint64_t MaxReceiveInFlight = 256u * 1024;

    TcpSocketImpl(ITcpSocketToUser& notify, const SocketIdBase* id);
    // Adopts a socket that a server accepted: connected, reading at once. Network thread.
    TcpSocketImpl(ITcpSocketToUser& notify, const SocketIdBase* id, std::shared_ptr<boost::asio::ip::tcp::socket> accepted);
    ~TcpSocketImpl() override;

    void ConnectToHost(const HostAddr& addr) override;
    void SendData(const Utils::ByteArray& data) override;
    HostAddr LocalHostInf() const override;
    HostAddr PeerHostInf() const override;
    bool IsConnected() const override;
    const SocketIdBase* Id() const override;
    void Disconnect() override;

    // Sends small writes at once (TCP_NODELAY) from the connection on; any thread,
    // before ConnectToHost.
    void SetNoDelay(bool on) { m_noDelay = on; }

    // Owner's thread: the owner has taken bytes of a chunk this engine read.
    void DataTaken(std::size_t bytes);

private:
    using tcp = boost::asio::ip::tcp;
    using EndpointList = std::shared_ptr<std::vector<tcp::endpoint>>;
    using BufferPtr = std::shared_ptr<Utils::ByteArray>;

    void DoConnect(const HostAddr& addr);
    void OnResolved(const boost::system::error_code& ec, tcp::resolver::results_type results);
    void ConnectNext(const EndpointList& list, std::size_t index);
    void OnConnect(const boost::system::error_code& ec, const EndpointList& list, std::size_t index);
    void StartRead(const BufferPtr& buffer);
    void OnRead(const boost::system::error_code& ec, std::size_t bytes, const BufferPtr& buffer);
    void ResumeRead();
    void QueueSend(const Utils::ByteArray& data);
    void SendNextData(const Utils::ByteArray& data);
    void OnWrite(const boost::system::error_code& ec, std::size_t bytes, const Utils::ByteArray& data);
    void ReportError(const boost::system::error_code& ec);
    void ReportError(const std::wstring& text, int code);
    HostAddr QueryEndpoint(bool local) const;

    LockedAliveCallback m_alive;
    Utils::ThreadContextChecker m_context;
    Utils::SafeRef<NetThread> m_thread;
    std::shared_ptr<tcp::socket> m_socket;
    const SocketIdBase* m_id;
    ITcpSocketToUser& m_notify;
    std::atomic<bool> m_ready{false};  // written on the network thread, read by the owner
    InternalDnsResolver<tcp> m_resolver;
    std::deque<Utils::ByteArray> m_sendQueue;
    bool m_sending = false;
    std::atomic<std::uint64_t> m_pendingBytes{0};  // accepted by SendData, not yet written
    HostAddr m_peer;  // taken once, when connected
    std::atomic<bool> m_noDelay{false};
    std::atomic<std::uint64_t> m_recvInFlight{0};  // read, not yet taken by the owner
    bool m_readPaused = false;                      // network thread
};

} // namespace KtNet
