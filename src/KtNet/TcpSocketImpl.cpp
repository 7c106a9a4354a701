#include "KtNet/TcpSocketImpl.h"

#include <boost/make_shared.hpp>

#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "Utils/StringUtils.h"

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
    m_ready = true;
    StartRead(std::make_shared<Utils::ByteArray>(0u, 0, ReadChunk));
}

TcpSocketImpl::~TcpSocketImpl()
{
    m_context.Assert();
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
    if (!m_ready.load()) return;
    const std::uint64_t pending = m_pendingBytes.fetch_add(data.Size()) + data.Size();
    if (pending > MaxPendingSendBytes) {
        boost::asio::post(m_thread->GetIoService(), m_alive.MakeCallback<void()>([this] {
            ReportError(boost::asio::error::no_buffer_space);
        }));
        return;
    }
    boost::asio::post(m_thread->GetIoService(), m_alive.MakeCallback<void()>([this, data] { QueueSend(data); }));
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
    // async_connect opens a closed socket for the endpoint's protocol and completes at
    // once with the error when that fails.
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
    m_ready = true;
    m_notify.OnConnected(m_id);
    StartRead(std::make_shared<Utils::ByteArray>(0u, 0, ReadChunk));
}

void TcpSocketImpl::StartRead(const BufferPtr& buffer)
{
    m_context.Assert();
    auto done = m_alive.MakeCallback<void(const error_code&, std::size_t)>(
        [this, buffer](const error_code& ec, std::size_t bytes) { OnRead(ec, bytes, buffer); });
    m_socket->async_read_some(boost::asio::buffer(buffer->Data(), buffer->Capacity()), done);
}

void TcpSocketImpl::OnRead(const error_code& ec, std::size_t bytes, const BufferPtr& buffer)
{
    m_context.Assert();
    if (ec == boost::asio::error::operation_aborted) return;  // closed under the read by us
    std::uint64_t inFlight = 0;
    if (bytes > 0) {
        // Bytes that arrived are handed on even when the same read also reports an error.
        buffer->Resize(static_cast<unsigned>(bytes));
        auto data = boost::make_shared<SocketData>();
        data->m_id = m_id;
        data->m_peer = m_peer;
        data->m_data = *buffer;
        // Counted before they are handed on, so the owner's DataTaken never comes first.
        inFlight = m_recvInFlight.fetch_add(bytes) + bytes;
        m_notify.OnDataReceived(data);
    }
    if (ec) {
        ReportError(ec);
        return;
    }
    if (inFlight >= MaxReceiveInFlight) {
        m_readPaused = true;  // DataTaken re-arms the read once the owner caught up
        return;
    }
    StartRead(bytes > 0 ? std::make_shared<Utils::ByteArray>(0u, 0, ReadChunk) : buffer);
}

void TcpSocketImpl::DataTaken(std::size_t bytes)
{
    const std::uint64_t before = m_recvInFlight.fetch_sub(bytes);
    ESS_ASSERT(before >= bytes);
    if (before >= MaxReceiveInFlight && before - bytes < MaxReceiveInFlight) {
        boost::asio::post(m_thread->GetIoService(), m_alive.MakeCallback<void()>([this] { ResumeRead(); }));
    }
}

void TcpSocketImpl::ResumeRead()
{
    m_context.Assert();
    if (!m_readPaused || !m_ready.load()) return;
    m_readPaused = false;
    StartRead(std::make_shared<Utils::ByteArray>(0u, 0, ReadChunk));
}

void TcpSocketImpl::QueueSend(const Utils::ByteArray& data)
{
    m_context.Assert();
    if (!m_ready.load()) return;
    if (!m_sending) {
        m_sending = true;
        SendNextData(data);
        return;
    }
    m_sendQueue.push_back(data);
}

void TcpSocketImpl::SendNextData(const Utils::ByteArray& data)
{
    ESS_ASSERT(m_ready.load());
    data.AssertIsNotNull();
    auto done = m_alive.MakeCallback<void(const error_code&, std::size_t)>(
        [this, data](const error_code& ec, std::size_t bytes) { OnWrite(ec, bytes, data); });
    boost::asio::async_write(*m_socket, boost::asio::buffer(data.Data(), data.Size()), done);
}

void TcpSocketImpl::OnWrite(const error_code& ec, std::size_t bytes, const Utils::ByteArray& data)
{
    m_context.Assert();
    if (ec) {
        ReportError(ec);
        return;
    }
    if (bytes != data.Size()) {
        ReportError(L"Cannot send all data", -1);
        return;
    }
    m_pendingBytes.fetch_sub(data.Size());
    if (!m_sendQueue.empty()) {
        Utils::ByteArray next = m_sendQueue.front();
        m_sendQueue.pop_front();
        SendNextData(next);
        return;
    }
    m_sending = false;
    m_notify.OnAllDataSent(m_id);
}

void TcpSocketImpl::ReportError(const error_code& ec)
{
    ReportError(Utils::LocaleStringToUnicode(ec.message()), ec.value());
}

void TcpSocketImpl::ReportError(const std::wstring& text, int code)
{
    m_context.Assert();
    m_ready = false;
    m_sendQueue.clear();  // never sent now: no reason to keep the memory
    auto error = boost::make_shared<SocketError>();
    error->m_id = m_id;
    error->m_message = text;
    error->m_code = code;
    m_notify.OnSocketError(error);
    m_alive.Reset();
}

} // namespace KtNet
