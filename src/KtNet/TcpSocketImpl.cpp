#include "KtNet/TcpSocketImpl.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <boost/make_shared.hpp>

#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "Utils/Core/StringUtils.h"

namespace KtNet {

using boost::system::error_code;

TcpSocketImpl::TcpSocketImpl(ITcpSocketToUser& notify, const SocketIdBase* id)
    : m_thread(NetThread::Instance()),
      m_socket(std::make_shared<tcp::socket>(m_thread->GetIoService())),
      m_id(id),
      m_notify(notify),
      m_resolver(m_thread->GetIoService())
{
    m_context.Assert();
}

TcpSocketImpl::TcpSocketImpl(ITcpSocketToUser& notify, const SocketIdBase* id,
                             std::shared_ptr<boost::asio::ip::tcp::socket> accepted)
    : m_thread(NetThread::Instance()),
      m_socket(std::move(accepted)),
      m_id(id),
      m_notify(notify),
      m_resolver(m_thread->GetIoService())
{
    m_context.Assert();
    error_code ec;
    const tcp::endpoint peer = m_socket->remote_endpoint(ec);
    if (!ec) m_peer = HostAddr(peer.address(), peer.port());
    if (Connected()) StartRead();
}

TcpSocketImpl::~TcpSocketImpl()
{
    m_context.Assert();
    // Under the send lock: an owner's direct write never meets a closed descriptor.
    std::lock_guard<std::mutex> lock(m_sendMutex);
    m_ready = false;
    m_sendQueue.clear();
    error_code ignored;
    m_socket->close(ignored);  // pending operations complete later as aborted, cut by m_alive
}

void TcpSocketImpl::ConnectToHost(const HostAddr& addr)
{
    ESS_ASSERT(!m_context.Current());
    ESS_ASSERT(!m_ready.load());
    boost::asio::post(m_thread->GetIoService(),
                      m_alive.MakeCallback<void()>([this, addr] { DoConnect(addr); }));
}

void TcpSocketImpl::SendData(const Utils::ByteArray& data)
{
    ESS_ASSERT(!m_context.Current());
    data.AssertIsNotNull();
    error_code failed;
    bool allWritten = false;
    bool handOver = false;
    {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        if (!m_ready.load()) return;
        if (m_pendingBytes.load() > MaxPendingSendBytes) {
            failed = boost::asio::error::no_buffer_space;
        } else if (m_sending) {
            m_sendQueue.push_back(data);  // behind what the network thread writes
            m_pendingBytes += data.Size();
        } else {
            // Nothing waits: write here, and hand over only what the kernel did not take.
            std::size_t done = 0;
            while (done < data.Size()) {
                const ssize_t n = ::send(m_socket->native_handle(), data.Data() + done, data.Size() - done,
                                         MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n >= 0) {
                    done += std::size_t(n);
                    continue;
                }
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) failed = error_code(errno, boost::system::system_category());
                break;
            }
            if (!failed && done == data.Size()) {
                allWritten = true;
            } else if (!failed) {
                m_sendQueue.push_back(data);
                m_frontOffset = done;
                m_pendingBytes += data.Size() - done;
                m_sending = true;
                handOver = true;
            }
        }
    }
    if (failed) PostError(failed);
    else if (handOver) boost::asio::post(m_thread->GetIoService(), m_alive.MakeCallback<void()>([this] { WriteFront(); }));
    else if (allWritten) m_notify.OnAllDataSent(m_id);
}

void TcpSocketImpl::PostError(const error_code& ec)
{
    boost::asio::post(m_thread->GetIoService(), m_alive.MakeCallback<void()>([this, ec] { ReportError(ec); }));
}

HostAddr TcpSocketImpl::LocalHostInf() const
{
    return ExecOnNetThreadSync<HostAddr>(m_thread, [this] { return QueryEndpoint(true); });
}

HostAddr TcpSocketImpl::PeerHostInf() const
{
    return ExecOnNetThreadSync<HostAddr>(m_thread, [this] { return QueryEndpoint(false); });
}

bool TcpSocketImpl::IsConnected() const { ESS_THROW_NO_RETURN; }

const SocketIdBase* TcpSocketImpl::Id() const { ESS_THROW_NO_RETURN; }

void TcpSocketImpl::Disconnect() { ESS_UNIMPLEMENTED; }

HostAddr TcpSocketImpl::QueryEndpoint(bool local) const
{
    m_context.Assert();
    error_code ec;
    const tcp::endpoint ep = local ? m_socket->local_endpoint(ec) : m_socket->remote_endpoint(ec);
    if (ec) return HostAddr();
    return HostAddr(ep.address(), ep.port());
}

void TcpSocketImpl::DoConnect(const HostAddr& addr)
{
    m_context.Assert();
    tcp::endpoint ep;
    if (TryConvertTcpEndPoint(addr, ep)) {
        ConnectNext(std::make_shared<std::vector<tcp::endpoint>>(1, ep), 0);
        return;
    }
    m_resolver.Resolve(addr, [this](const error_code& ec, tcp::resolver::results_type results) {
        OnResolved(ec, std::move(results));
    });
}

void TcpSocketImpl::OnResolved(const error_code& ec, tcp::resolver::results_type results)
{
    m_context.Assert();
    if (ec) {
        ReportError(ec);
        return;
    }
    auto list = std::make_shared<std::vector<tcp::endpoint>>();
    for (const auto& entry : results) list->push_back(entry.endpoint());
    if (list->empty()) {
        ReportError(L"Cannot resolve DNS name", -1);
        return;
    }
    ConnectNext(list, 0);
}

void TcpSocketImpl::ConnectNext(const EndpointList& list, std::size_t index)
{
    m_context.Assert();
    auto done = m_alive.MakeCallback<void(const error_code&)>(
        [this, list, index](const error_code& ec) { OnConnect(ec, list, index); });
    // Opened here, close-on-exec; a failure completes at once with its error, as
    // async_connect's own opening would.
    error_code ec;
    if (!m_socket->is_open()) OpenCloseOnExec(*m_socket, (*list)[index].protocol(), ec);
    if (ec) {
        boost::asio::post(m_thread->GetIoService(), [done, ec] { done(ec); });
        return;
    }
    m_socket->async_connect((*list)[index], done);
}

void TcpSocketImpl::OnConnect(const error_code& ec, const EndpointList& list, std::size_t index)
{
    m_context.Assert();
    if (ec) {
        if (index + 1 < list->size()) {
            error_code closeEc;
            m_socket->close(closeEc);
            if (closeEc) {
                ReportError(closeEc);
                return;
            }
            ConnectNext(list, index + 1);
            return;
        }
        ReportError(ec);
        return;
    }
    if (m_noDelay) {
        error_code optEc;
        m_socket->set_option(tcp::no_delay(true), optEc);
        if (optEc) {
            ReportError(optEc);
            return;
        }
    }
    const tcp::endpoint& peer = (*list)[index];
    m_peer = HostAddr(peer.address(), peer.port());
    if (!Connected()) return;
    m_notify.OnConnected(m_id);
    StartRead();
}

bool TcpSocketImpl::Connected()
{
    m_context.Assert();
    // Reads and the owner's direct writes never block; asio's own operations do not mind.
    error_code ec;
    m_socket->non_blocking(true, ec);
    if (ec) {
        ReportError(ec);
        return false;
    }
    m_ready = true;  // before the owner hears of it: its first send must find it
    return true;
}

void TcpSocketImpl::StartRead()
{
    m_context.Assert();
    // A receive that peeks rather than a wait for readability: asio tries it at once and,
    // when nothing is there, leaves the descriptor's registration alone. A wait
    // re-registers the descriptor on every call, and on a writable socket that wakes this
    // thread once more for nothing. Peeking leaves the bytes in the kernel for a pause
    // that comes before they are taken.
    m_socket->async_receive(boost::asio::buffer(&m_peekByte, 1), tcp::socket::message_peek,
                            m_alive.MakeCallback<void(const error_code&, std::size_t)>(
                                [this](const error_code& ec, std::size_t) { OnReadable(ec); }));
}

void TcpSocketImpl::OnReadable(const error_code& ec)
{
    m_context.Assert();
    if (ec == boost::asio::error::operation_aborted) return;  // closed under the read by us
    if (ec) {
        // End of file or an error, with nothing more to hand on.
        Utils::ByteArray none;
        OnRead(ec, none);
        return;
    }
    if (m_userPaused.load()) {
        m_readPaused = true;  // paused while the read was armed: nothing is taken now
        return;
    }
    // One buffer of the network thread's for the first read; what the kernel holds
    // beyond it joins the same chunk (up to MaxReadChunk), so a large reply travels on
    // as one piece. The chunk is a buffer of its own size: a small reply costs a small one.
    if (m_readBuffer.empty()) m_readBuffer.resize(FirstReadSize);
    error_code readEc;
    const std::size_t bytes = m_socket->read_some(boost::asio::buffer(m_readBuffer), readEc);
    if (readEc == boost::asio::error::would_block || readEc == boost::asio::error::try_again) {
        StartRead();
        return;
    }
    int available = 0;
    if (readEc || bytes < m_readBuffer.size() ||
        ::ioctl(m_socket->native_handle(), FIONREAD, &available) != 0 || available < 0)
        available = 0;
    const unsigned more = std::min(unsigned(available), MaxReadChunk - unsigned(bytes));
    Utils::ByteArray data(m_readBuffer.data(), unsigned(bytes), unsigned(bytes) + more);
    if (more > 0) {
        data.Resize(unsigned(bytes) + more);
        const std::size_t got = m_socket->read_some(boost::asio::buffer(data.Data() + bytes, more), readEc);
        if (readEc == boost::asio::error::would_block || readEc == boost::asio::error::try_again)
            readEc = error_code();
        data.Resize(unsigned(bytes + got));
    }
    OnRead(readEc, data);
}

void TcpSocketImpl::OnRead(const error_code& ec, Utils::ByteArray& bytes)
{
    m_context.Assert();
    std::uint64_t inFlight = m_recvInFlight.load();
    if (!bytes.IsEmpty()) {
        // Bytes that arrived are handed on even when the same read also reports an error.
        auto data = boost::make_shared<SocketData>();
        data->m_id = m_id;
        data->m_peer = m_peer;
        data->m_data = bytes;
        // Counted before they are handed on, so the owner's DataTaken never comes first.
        inFlight = m_recvInFlight.fetch_add(bytes.Size()) + bytes.Size();
        m_notify.OnDataReceived(data);
    }
    if (ec) {
        ReportError(ec);
        return;
    }
    if (inFlight >= MaxReceiveInFlight || m_userPaused.load()) {
        m_readPaused = true;  // DataTaken or PauseReading re-arms the read
        return;
    }
    StartRead();
}

void TcpSocketImpl::DataTaken(std::size_t bytes)
{
    const std::uint64_t before = m_recvInFlight.fetch_sub(bytes);
    ESS_ASSERT(before >= bytes);
    if (before >= MaxReceiveInFlight && before - bytes < MaxReceiveInFlight) {
        boost::asio::post(m_thread->GetIoService(), m_alive.MakeCallback<void()>([this] { ResumeRead(); }));
    }
}

void TcpSocketImpl::PauseReading(bool paused)
{
    if (m_userPaused.exchange(paused) == paused || paused) return;
    boost::asio::post(m_thread->GetIoService(), m_alive.MakeCallback<void()>([this] { ResumeRead(); }));
}

void TcpSocketImpl::ResumeRead()
{
    m_context.Assert();
    if (!m_readPaused || !m_ready.load()) return;
    if (m_userPaused.load() || m_recvInFlight.load() >= MaxReceiveInFlight) return;
    m_readPaused = false;
    StartRead();
}

// Network thread, while it owns the writing: the front buffer from its offset.
void TcpSocketImpl::WriteFront()
{
    m_context.Assert();
    Utils::ByteArray front;  // read only: the writable Data() would detach a copy
    std::size_t offset = 0;
    {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        if (!m_ready.load() || m_sendQueue.empty()) return;
        front = m_sendQueue.front();
        offset = m_frontOffset;
    }
    auto done = m_alive.MakeCallback<void(const error_code&, std::size_t)>(
        [this, front](const error_code& ec, std::size_t bytes) { OnWrite(ec, bytes); });
    const unsigned char* bytes = std::as_const(front).Data();
    boost::asio::async_write(*m_socket, boost::asio::buffer(bytes + offset, front.Size() - offset), done);
}

void TcpSocketImpl::OnWrite(const error_code& ec, std::size_t bytes)
{
    m_context.Assert();
    if (ec) {
        ReportError(ec);
        return;
    }
    bool partial = false;
    bool more = false;
    {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        if (m_sendQueue.empty()) return;  // dead already
        if (bytes != m_sendQueue.front().Size() - m_frontOffset) {
            partial = true;
        } else {
            m_pendingBytes -= bytes;
            m_sendQueue.pop_front();
            m_frontOffset = 0;
            more = !m_sendQueue.empty();
            if (!more) m_sending = false;  // the owner writes directly again
        }
    }
    if (partial) {
        ReportError(L"Cannot send all data", -1);
        return;
    }
    if (more) {
        WriteFront();
        return;
    }
    m_notify.OnAllDataSent(m_id);
}

void TcpSocketImpl::ReportError(const error_code& ec)
{
    ReportError(Utils::LocaleStringToUnicode(ec.message()), ec.value());
}

void TcpSocketImpl::ReportError(const std::wstring& text, int code)
{
    m_context.Assert();
    {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        m_ready = false;
        m_sendQueue.clear();  // never sent now: no reason to keep the memory
    }
    auto error = boost::make_shared<SocketError>();
    error->m_id = m_id;
    error->m_message = text;
    error->m_code = code;
    m_notify.OnSocketError(error);
    m_alive.Reset();
}

} // namespace KtNet
