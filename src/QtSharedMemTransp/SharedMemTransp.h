#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include <boost/function.hpp>
#include <boost/variant.hpp>

#include "Utils/Core/ByteArray.h"

// A byte-stream transport between two processes of one machine over one named shared
// memory segment: a header, a ring for each direction, a status word and a liveness
// (tick) word per side. Nothing notifies a side that data arrived: each side polls the
// segment on a timer of its own message thread, writes what it has queued, reads what
// arrived, stamps its tick word and watches the peer's. Its peer is a second instance
// of this transport in another process.
//
// Segment layout (native 32-bit words; A and B from the server's profile):
//   0 magic 0x5600A307 | 4 A | 8 B | 12 server tick | 16 client tick | 20 status
//   24 ring A (server to client): write offset, read offset, A data bytes
//   32 + A ring B (client to server): write offset, read offset, B data bytes
// Status: 0 no client yet, 1 a client runs, 2 a side has left.
namespace QtSharedMemTransp {

enum State : std::int32_t
{
    Initial = 0,
    Connected = 1,
    Disconnected = 2,
    Error = 3,
};

// "Initial", "Connected", "Disconnected", "Error"; empty outside 0..3.
std::string StateName(std::int32_t state);

struct StateInfo
{
    State m_state = Initial;
    std::wstring m_reason;  // of the last transition; empty for Connected
};

struct EventNone
{
};
// The state changed: ask GetState.
struct EventStateChanged
{
};
// Every queued byte is in the send ring (not: read by the peer).
struct EventSendBuffEmpty
{
};
// What one tick read from the receive ring; message boundaries are not kept.
struct EventData
{
    Utils::ByteArray m_data;
};

// The event kind is the variant's index: 0 None (never posted), 1 StateChanged,
// 2 SendBuffEmpty, 3 Data.
class Event : public boost::variant<EventNone, EventStateChanged, EventSendBuffEmpty, EventData>
{
public:
    using None = EventNone;
    using StateChanged = EventStateChanged;
    using SendBuffEmpty = EventSendBuffEmpty;
    using Data = EventData;
    using Base = boost::variant<EventNone, EventStateChanged, EventSendBuffEmpty, EventData>;

    Event() = default;
    Event(const None& e) : Base(e) {}
    Event(const StateChanged& e) : Base(e) {}
    Event(const SendBuffEmpty& e) : Base(e) {}
    Event(const Data& e) : Base(e) {}
};

using EventFn = boost::function<void(const Event&)>;

// Parameters of either side.
struct ClientProfile
{
    ClientProfile(const std::wstring& name, const EventFn& eventFn) : m_name(name), m_eventFn(eventFn) {}

    std::wstring m_name;              // the segment's key; must not be empty
    EventFn m_eventFn;                // must be set
    std::int32_t m_tickPeriodMs = 50;
    // How long the peer's tick word may stay unchanged while connected.
    std::int32_t m_disconnectTimeoutMs = 16000;
    // The send queue holds at most (send ring size * factor) unwritten bytes.
    double m_sendQueueFactor = 8.0;
};

struct ServerProfile : ClientProfile
{
    ServerProfile(const std::wstring& name, const EventFn& eventFn) : ClientProfile(name, eventFn) {}

    // Ring A: server to client. Its size must be a multiple of 4 (ring B's offset words
    // follow it and are accessed atomically).
    std::uint32_t m_serverToClientSize = 16384;
    std::uint32_t m_clientToServerSize = 16384;
};

// The user's handle. Created, called and destroyed on one iCore message thread, which
// also runs the timer and receives every event. Deleting it leaves the link (status 2).
class ITransp
{
public:
    virtual ~ITransp() = default;
    // The current state and the reason of the last transition (a copy).
    virtual StateInfo GetState() const = 0;
    // Queues the bytes (shared, not copied) and writes what fits at once. Failure shows
    // only in the state: outside Connected ("Sending data in a wrong state '<name>'")
    // or beyond the queue limit ("send queue limit") the transport goes to Error, the
    // data is dropped and the transport is finished.
    virtual void Send(const Utils::ByteArray& data) = 0;
};

// Always return a transport; a segment that cannot be used gives one in Error whose
// StateChanged is already posted. The event function is called later on the calling
// thread (never inside a call into the transport), in posting order; events still
// queued when the transport is deleted are dropped.
// Reasons of Error at creation:
//   "unable to create memory, name '<key>': <system text>" (server; a segment left by a
//       crashed process is removed and created again first; a size beyond what the
//       system can map is refused with the same form),
//   "unable to attach to memory, name '<key>': <system text>" (client),
//   "wrong magic" (client; the segment is not written),
//   "corrupt segment" (client: sizes that do not fit the mapping; not written),
//   "segment in use" (client: status word not 0; not written).
// While connected, an offset in the segment outside its ring gives Error "corrupt
// segment", after which the segment is not touched again.
// Fatal: an empty name ("!name.isEmpty()"), a call off a message thread.
// The segment's key file for a name: in the user's private folder (Platform::
// GetPrivateDir), so that no other user can place it, replace it or find the segment
// through it. Empty when there is no private folder: the transport then refuses to work
// (Error "... no private folder for the key file"). Any thread.
std::wstring SegmentKeyFile(const std::wstring& name);

std::unique_ptr<ITransp> CreateClient(const ClientProfile& profile);
std::unique_ptr<ITransp> CreateServer(const ServerProfile& profile);

} // namespace QtSharedMemTransp
