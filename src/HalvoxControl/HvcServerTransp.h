#pragma once
#include <functional>
#include <memory>
#include <string>

#include <sys/types.h>

#include "HalvoxControl/HvcTransport.h"
#include "KtNet/HostAddr.h"
#include "KtNet/TcpSocketServer.h"
#include "Platform/Linux/Handles.h"

namespace HalvoxControl {

// Decides whether an accepted control connection may stay: peer is the connecting
// side's address, local ours. who receives a description for the log either way.
using PeerCheckFn = std::function<bool(const KtNet::HostAddr& peer, const KtNet::HostAddr& local, std::string& who)>;

// Who may connect. filter runs first, on the network thread, for every connection in
// arrival order (constant time: a refused one costs the next one only that); check then
// runs on the server's thread for what the filter let through. Refusals of either and
// surplus connections are logged as one summary line per summaryMs, each reason
// counted apart, and the summary of a period not yet over when the server goes; the
// first refusal of a period for each reason of the filter (closed or not found, another
// user, not on loopback) and the first by the check are also logged at once, with their
// details. Never a line per connection.
struct ServerAdmission
{
    KtNet::TcpAdmissionFn filter;
    PeerCheckFn check;
    int summaryMs = 60000;
};

// The server side of the control connection (one engine connection at a time),
// listening on 127.0.0.1 and the given port (0: chosen by the system). A connection that
// the admission refuses is closed at once. With outAddr given and listening
// successful it receives the bound address. Current message thread; the events sink
// gets OnStateChanged and OnRecvData there, never from inside this call.
std::unique_ptr<IHvcTransp> CreateHvcServerTransp(const KtLogV2::Log& parent, int port, IHvcTranspEvents* events,
                                                  KtNet::HostAddr* outAddr, ServerAdmission admission = {});

namespace PeerCheck {

// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback.
bool IsLoopback(const KtNet::HostAddr& addr);

// Whether process holds socket inode among its descriptors and still runs once they
// have been read (a pid that went to another process meanwhile is not taken for it).
bool ProcessHoldsSocket(const Linux::ProcessHandle& process, unsigned long inode,
                        const std::string& procRoot = "/proc");

// The network-thread filter: a loopback peer whose socket belongs to this process's
// (effective) user, asked of the kernel by the address pair; a socket that its process
// closed already is not found. A refusal's reason is one of KtNet::TcpRefusal; its
// description names the address and, when known, the owner's uid. Any thread.
KtNet::TcpAdmissionFn SameUserFilter();

// The engine check: a loopback peer whose socket belongs to this process's user and is
// held by the running process engine() returns; with none (no engine started, or its
// launch failed) no connection is admitted.
using EngineFn = std::function<std::shared_ptr<const Linux::ProcessHandle>()>;
PeerCheckFn EngineCheck(EngineFn engine);

// Both of the above, for the engine's control server.
ServerAdmission EngineAdmission(EngineFn engine);

} // namespace PeerCheck

} // namespace HalvoxControl
