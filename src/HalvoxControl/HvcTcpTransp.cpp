#include <memory>

#include "ESS/Assert.h"
#include "HalvoxControl/HvcTransport.h"
#include "HvProtocol/HvStream.h"
#include "KtNet/TcpSocket.h"
#include "Utils/Core/StringUtils.h"
#include "iCore/MsgObject.h"

namespace HalvoxControl {

const KtMeta::EnumRawInfo& TranspState::Table()
{
    static const char* const names[] = {"Disconnected", "Connected", "FatalError"};
    static const int32_t values[] = {0, 1, 2};
    static const KtMeta::EnumRawInfo info = KtMeta::MakeEnumRawInfo(names, values);
    return info;
}

std::wstring TranspState::Text() const
{
    std::wstring name = Utils::Utf8ToUnicode(ToString());
    if (m_reason.empty() || m_reason == name) return name;
    return name + L" " + m_reason;
}

const Utils::ByteArray& TcpTranspCmdDisc()
{
    static const Utils::ByteArray cmd(std::string("TcpTranspCmd Disc"));
    return cmd;
}

namespace {

using KtLogV2::StdTags::Info;
using KtLogV2::StdTags::Warning;

// The TCP client transport. Received bytes pass a boundary scanner, so the in-band
// command is recognised wherever it stands between packets, however it was chunked.
class TranspTcp : public iCore::MsgObject, public IHvcTransp, public KtNet::ITcpSocketToUser
{
public:
    TranspTcp(const KtLogV2::Log& parent, const KtNet::HostAddr& addr, IHvcTranspEvents* events)
        : m_log(std::make_shared<KtLogV2::Log>(parent, "HvcTcpTransp")),
          m_socket(std::make_shared<KtNet::TcpSocket>(getMsgThread())), m_events(events),
          m_scanner(TcpTranspCmdDisc())
    {
        ESS_ASSERT(m_events != 0);
        // Small control packets must not wait for delayed acknowledgements.
        m_socket->SetNoDelay(true);
        m_socket->ConnectToHost(addr);
        m_socket->SetUser(Utils::SafeRef<KtNet::ITcpSocketToUser>(this));
        m_log->Add(Info, "Socket binded");
        m_log->Add(Info, "Socket created");
    }

    // Over a socket that a server accepted: connected at once, logging into the
    // server's node.
    TranspTcp(std::shared_ptr<KtLogV2::Log> log, std::shared_ptr<KtNet::TcpSocket> socket, IHvcTranspEvents* events)
        : m_log(std::move(log)), m_socket(std::move(socket)), m_events(events), m_scanner(TcpTranspCmdDisc())
    {
        ESS_ASSERT(m_events != 0);
        m_socket->SetNoDelay(true);
        m_socket->SetUser(Utils::SafeRef<KtNet::ITcpSocketToUser>(this));
        m_log->Add(Info, "Socket binded");
        m_state = TranspState(TranspState::Connected);
        PutMsgToThread(iCore::MakeFunctorMsg(this, [this] { m_events->OnStateChanged(); }), false);
    }

    ~TranspTcp() override { m_socket.reset(); }

    // IHvcTransp
    void Send(const Utils::ByteArray& data) override
    {
        CheckContext();
        // The socket may have ended already while its error still waits behind the data
        // read before it: the owner answering that data finds it closed.
        if (!m_state.Is(TranspState::Connected) || !m_socket || !m_socket->IsConnected()) {
            m_log->Add(Warning, "send data ignored due to state!");
            return;
        }
        if (m_discSent) {
            m_log->Add(Warning, "send data ignored after TcpTranspCmd disconnect");
            return;
        }
        m_socket->SendData(data);
    }

    TranspState GetState() const override { return m_state; }

    std::size_t SendBacklog() const override
    {
        return m_socket && m_socket->IsConnected() ? std::size_t(m_socket->PendingSendBytes()) : 0;
    }

    void PauseReceive(bool paused) override
    {
        if (m_socket) m_socket->PauseReading(paused);
    }

    void Disconnect(bool restart) override
    {
        CheckContext();
        if (!m_socket) return;
        if (restart) m_log->Add(Warning, "Restart isn`t supported");
        if (m_socket->IsConnected()) {
            if (m_discSent) return;
            m_log->Add(Info, "Send TcpTranspCmd disconnect {}", TcpTranspCmdDisc().IsNull());
            m_socket->SendData(TcpTranspCmdDisc());
            m_discSent = true;
            return;
        }
        m_socket.reset();
        m_state = TranspState(TranspState::Disconnected, L"Disconnected by user");
    }

    void Abort(const std::wstring& reason) override
    {
        CheckContext();
        if (!m_socket) return;
        m_log->Add(Warning, L"Link closed: {}", reason);
        m_socket.reset();
        m_state = TranspState(TranspState::FatalError, reason);
        m_events->OnStateChanged();
    }

    // KtNet::ITcpSocketToUser
    void OnConnected(const KtNet::SocketIdBase*) override
    {
        m_log->Add(Info, "connected");
        m_state = TranspState(TranspState::Connected);
        PutMsgToThread(iCore::MakeFunctorMsg(this, [this] { m_events->OnStateChanged(); }), false);
    }

    void OnAllDataSent(const KtNet::SocketIdBase*) override { m_events->OnSendDrained(); }

    // The stream is followed here, in the socket's event, so that a broken frame stops
    // the delivery at once instead of behind every chunk read meanwhile.
    void OnDataReceived(boost::shared_ptr<KtNet::SocketData> data) override
    {
        if (m_scanDone) return;
        HvProtocol::BoundaryScanner::Result r = m_scanner.Feed(data->m_data);
        m_scanDone = r.marker || !r.broken.empty();
        if (!r.data.IsEmpty() || r.marker) {
            PutMsgToThread(iCore::MakeFunctorMsg(this, [this, r] { HandleData(r.data, r.marker); }), false);
        }
        if (!r.broken.empty()) {
            const std::wstring reason = L"Broken control stream: " + r.broken;
            PutMsgToThread(iCore::MakeFunctorMsg(this, [this, reason] { Abort(reason); }), false);
        }
    }

    // The error takes the same road as the data: it is handled behind every chunk read
    // before it, so requests sent just before the peer closed still reach the owner.
    void OnSocketError(boost::shared_ptr<KtNet::SocketError> error) override
    {
        PutMsgToThread(iCore::MakeFunctorMsg(this, [this, error] { HandleError(*error); }), false);
    }

private:
    // Runs as a message of the transport's own, so the socket may be dropped here.
    void HandleData(const Utils::ByteArray& bytes, bool marker)
    {
        if (!m_state.Is(TranspState::Connected) || !m_socket) {
            m_log->Add(Warning, "ReceiveData after disconnect");
            return;
        }
        if (!bytes.IsEmpty()) m_events->OnRecvData(bytes);
        if (!marker || !m_socket) return;
        m_log->Add(Info, "On TcpTranspCmd disconnect. Reset socket..");
        m_state = TranspState(TranspState::Disconnected, L"Disconnected by TcpTranspCmd from remote side");
        m_socket.reset();
        m_events->OnStateChanged();
    }

    // A link already dropped here (in-band command, abort, disconnect) ignores the
    // socket's closing error; otherwise the link ends in FatalError. The socket stays.
    void HandleError(const KtNet::SocketError& error)
    {
        if (!m_socket) return;
        const std::wstring line = L"sock error: " + error.m_message;
        m_log->Put(Info, line, true);
        m_state = TranspState(TranspState::FatalError, line);
        m_events->OnStateChanged();
    }

    std::shared_ptr<KtLogV2::Log> m_log;
    std::shared_ptr<KtNet::TcpSocket> m_socket;
    IHvcTranspEvents* m_events;
    TranspState m_state;
    HvProtocol::BoundaryScanner m_scanner;
    bool m_discSent = false;
    bool m_scanDone = false;  // marker or broken frame seen: later bytes are dropped
};

} // namespace

std::unique_ptr<IHvcTransp> CreateAcceptedTcpTransp(std::shared_ptr<KtLogV2::Log> log,
                                                    std::shared_ptr<KtNet::TcpSocket> socket, IHvcTranspEvents* events)
{
    return std::make_unique<TranspTcp>(std::move(log), std::move(socket), events);
}

std::unique_ptr<IHvcTransp> CreateTcpTransp(const KtLogV2::Log& parent, const KtNet::HostAddr& addr,
                                            IHvcTranspEvents* events)
{
    return std::make_unique<TranspTcp>(parent, addr, events);
}

std::optional<KtNet::HostAddr> GetRemoteServerOverride(const HvcTranspRequest& req)
{
    if (!req.rawConfig) return std::nullopt;
    std::optional<std::string> value = req.rawConfig("HvcRemoteServer");
    if (!value) return std::nullopt;
    std::wstring problem;
    try {
        KtNet::Addr addr(*value, "");
        KtNet::HostAddr::Addr host(addr.Host());
        if (!host.m_service.empty() || host.m_host.empty()) problem = L"no host";
        else if (addr.Port() < 1 || addr.Port() > 65535) problem = L"port out of range";
        else return KtNet::HostAddr(addr.Host(), addr.Port());
    } catch (const ESS::BaseException& e) {
        problem = e.Message();
    } catch (const std::exception& e) {
        problem = Utils::Utf8ToUnicode(e.what());
    }
    if (req.log) {
        req.log->Add(KtLogV2::StdTags::Error, L"Bad HvcRemoteServer value '{}' (expected host:port): {}",
                     Utils::Utf8ToUnicode(*value), problem);
    }
    return KtNet::HostAddr();
}

std::unique_ptr<IHvcTransp> CreateHvcTransp(const HvcTranspRequest& req)
{
    ESS_ASSERT(req.log != 0 && req.events != 0);
    std::optional<KtNet::HostAddr> addr = GetRemoteServerOverride(req);
    if (!addr) {
        if (const auto* tcp = std::get_if<KtNet::HostAddr>(&req.settings)) addr = *tcp;
    }
    if (!addr || addr->IsEmpty()) return {};
    return CreateTcpTransp(*req.log, *addr, req.events);
}

} // namespace HalvoxControl
