#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "KtNet/ITcpSocket.h"
#include "KtNet/InternalDnsResolver.h"
#include "KtNet/LockedAliveCallback.h"
#include "KtNet/NetThread.h"
#include "Utils/Core/ThreadContextChecker.h"

namespace KtNet {

// The network-thread half of a TCP client socket: resolves, connects (endpoints in
// order, one at a time), keeps one read outstanding and takes what is there in one
// piece, and writes queued buffers one after the other, reporting every
// event to its notify target on the network thread. Created and destroyed on the network
// thread (BlockedCreate); used for one connection attempt. After its first error it is
// dead: nothing more is sent or reported.
// ConnectToHost, SendData, LocalHostInf and PeerHostInf belong to the owner's thread
// (fatal "!m_context.Current()" on the network thread); IsConnected, Id and Disconnect
// are answered by the owner half and unsupported here. SendData writes on the owner's
// thread itself while nothing waits in the queue (no hand-off to the network thread for
// a socket that keeps up); what the kernel does not take then goes to the network thread.
class TcpSocketImpl : public ITcpSocket
{
public:
    // A send that finds more than this many bytes accepted and not yet written fails the
    // connection (asio's "no buffer space" error): the owner ignored PendingSendBytes.
    // Any send is taken while the backlog is below it, so a relay that pauses its source
    // at a lower mark never meets it, even with a 16 MiB packet and what follows it.
    static constexpr std::uint64_t MaxPendingSendBytes = 32u * 1024 * 1024;
    // Largest single read: what the kernel holds is read in one piece up to this size.
    static constexpr unsigned MaxReadChunk = 16u * 1024 * 1024;
    // Bytes read and handed on but not yet taken by the owner beyond which no further
    // read is armed until the owner has caught up: a fast peer then waits in TCP's own
    // flow control instead of growing the owner's queue.
    static constexpr std::uint64_t MaxReceiveInFlight = 256u * 1024;
    // The first read of each chunk (network thread's buffer); when it fills, what the
    // kernel holds beyond it is read into the same chunk up to MaxReadChunk.
    static constexpr unsigned FirstReadSize = 64u * 1024;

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
    // Any thread: the owner's own pause of reading (its consumer is full); reading goes
    // on when it is lifted and the in-flight bound allows.
    void PauseReading(bool paused);
    // Any thread: bytes accepted by SendData and not yet written.
    std::uint64_t PendingSendBytes() const { return m_pendingBytes.load(); }

private:
    using tcp = boost::asio::ip::tcp;
    using EndpointList = std::shared_ptr<std::vector<tcp::endpoint>>;

    void DoConnect(const HostAddr& addr);
    void OnResolved(const boost::system::error_code& ec, tcp::resolver::results_type results);
    void ConnectNext(const EndpointList& list, std::size_t index);
    void OnConnect(const boost::system::error_code& ec, const EndpointList& list, std::size_t index);
    bool Connected();
    void StartRead();
    void OnReadable(const boost::system::error_code& ec);
    void OnRead(const boost::system::error_code& ec, Utils::ByteArray& data);
    void ResumeRead();
    void WriteFront();
    void OnWrite(const boost::system::error_code& ec, std::size_t bytes);
    void PostError(const boost::system::error_code& ec);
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
    // The send side, shared by the owner's direct writes and the network thread's queue.
    // Held while the owner writes, so the descriptor cannot be closed under it.
    std::mutex m_sendMutex;
    std::deque<Utils::ByteArray> m_sendQueue;  // the front is being written from m_frontOffset
    std::size_t m_frontOffset = 0;
    bool m_sending = false;                        // the network thread owns the writing
    std::atomic<std::uint64_t> m_pendingBytes{0};  // accepted by SendData, not yet written
    HostAddr m_peer;  // taken once, when connected
    std::atomic<bool> m_noDelay{false};
    std::atomic<std::uint64_t> m_recvInFlight{0};  // read, not yet taken by the owner
    bool m_readPaused = false;                      // network thread: no read armed
    std::vector<std::uint8_t> m_readBuffer;          // network thread: each chunk's first read
    std::uint8_t m_peekByte = 0;                     // network thread: the armed peek's target
    std::atomic<bool> m_userPaused{false};
};

} // namespace KtNet
