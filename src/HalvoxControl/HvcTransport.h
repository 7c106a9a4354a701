#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "KtLogV2/KtLogNodeV2.h"
#include "KtMeta/KtMetaEnum.h"
#include "KtNet/HostAddr.h"
#include "Utils/Core/ByteArray.h"

namespace iCore { class MsgThread; }
namespace KtNet { class TcpSocket; }

namespace HalvoxControl {

// The state of a control transport with the reason it was entered.
class TranspState : public KtMeta::SmartEnumT<TranspState>
{
public:
    enum Value : int32_t { Disconnected = 0, Connected = 1, FatalError = 2 };

    TranspState() = default;
    explicit TranspState(Value v, const std::wstring& reason = {}, const std::wstring& extra = {})
        : SmartEnumT(v), m_reason(reason), m_extra(extra) {}
    static const KtMeta::EnumRawInfo& Table();

    bool Is(Value v) const { return CastToInt() == v; }
    // The name, then a blank and the reason when it is given and differs from the name.
    std::wstring Text() const;

    std::wstring m_reason;
    std::wstring m_extra;
};

// What a transport reports to its owner, on the owner's message thread.
class IHvcTranspEvents
{
public:
    virtual ~IHvcTranspEvents() = default;
    // The state changed (or no transport could be made); read it with GetState.
    virtual void OnStateChanged() = 0;
    // Received stream bytes in arrival order, unframed.
    virtual void OnRecvData(const Utils::ByteArray& data) = 0;
    // Everything given to Send so far has been passed on (SendBacklog is 0 again). A
    // relay that paused its source for this transport's backlog resumes it here.
    virtual void OnSendDrained() {}
};

// A byte-stream link to the control peer. Created, used and destroyed on one message
// thread; no locks. The owner's callbacks must outlive it.
class IHvcTransp
{
public:
    virtual ~IHvcTransp() = default;
    // Queues bytes for the peer; dropped (with a warning) unless connected.
    virtual void Send(const Utils::ByteArray& data) = 0;
    virtual TranspState GetState() const = 0;
    // Announces the end of the link to the peer (in band), which then closes it; a
    // link that is not connected is dropped at once. Nothing is sent afterwards.
    virtual void Disconnect(bool restart) = 0;
    // Closes the link at once because its stream is broken: FatalError with the
    // reason, reported to the owner at once. Not from inside the owner's own
    // OnStateChanged.
    virtual void Abort(const std::wstring& reason) = 0;
    // Bytes accepted by Send and not yet passed on to the peer's side; OnSendDrained
    // follows once it is back to 0.
    virtual std::size_t SendBacklog() const { return 0; }
    // Stops (true) or resumes the delivery of received bytes; what the peer sends
    // meanwhile waits in the link's own flow control, nothing is lost.
    virtual void PauseReceive(bool paused) { (void)paused; }
};

// How to reach the peer: nothing, a TCP address, or a text (unused by TCP).
using TranspSettings = std::variant<std::monostate, KtNet::HostAddr, std::string>;

// Reads a raw key of the configuration; nothing when it is absent.
using RawConfigFn = std::function<std::optional<std::string>(const std::string& key)>;

struct HvcTranspRequest
{
    iCore::MsgThread* thread = nullptr;
    const KtLogV2::Log* log = nullptr;        // parent of the transport's node
    IHvcTranspEvents* events = nullptr;
    TranspSettings settings;
    RawConfigFn rawConfig;                    // may be empty: no configuration
};

// The address of the raw key "HvcRemoteServer" ("host:port"), when it is set. A value
// that is not a usable address is logged as an error and gives the empty address, so
// that no transport is made.
std::optional<KtNet::HostAddr> GetRemoteServerOverride(const HvcTranspRequest& req);

// The transport for the request: "HvcRemoteServer" first, then the settings' TCP
// address; empty when there is no usable address. Must run on req.thread.
std::unique_ptr<IHvcTransp> CreateHvcTransp(const HvcTranspRequest& req);

// A TCP client transport that starts connecting at once, with TCP_NODELAY. Current
// message thread.
std::unique_ptr<IHvcTransp> CreateTcpTransp(const KtLogV2::Log& parent, const KtNet::HostAddr& addr,
                                            IHvcTranspEvents* events);

// The TCP control transport over a socket that a server accepted (connected; the
// state notification is posted). Current message thread.
std::unique_ptr<IHvcTransp> CreateAcceptedTcpTransp(std::shared_ptr<KtLogV2::Log> log,
                                                    std::shared_ptr<KtNet::TcpSocket> socket, IHvcTranspEvents* events);

// The in-band disconnect command "TcpTranspCmd Disc" (17 bytes, no header).
const Utils::ByteArray& TcpTranspCmdDisc();

} // namespace HalvoxControl
