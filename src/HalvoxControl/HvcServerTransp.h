#pragma once
#include <functional>
#include <memory>
#include <string>

#include <sys/types.h>

#include "HalvoxControl/HvcTransport.h"
#include "KtNet/HostAddr.h"

namespace HalvoxControl {

// Decides whether an accepted control connection may stay: peer is the connecting
// side's address, local ours. who receives a description for the log either way.
using PeerCheckFn = std::function<bool(const KtNet::HostAddr& peer, const KtNet::HostAddr& local, std::string& who)>;

// The server side of the control connection (one engine connection at a time),
// listening on 127.0.0.1 and the given port (0: chosen by the system). A connection that
// the check refuses is closed at once and logged. With outAddr given and listening
// successful it receives the bound address. Current message thread; the events sink
// gets OnStateChanged and OnRecvData there, never from inside this call.
std::unique_ptr<IHvcTransp> CreateHvcServerTransp(const KtLogV2::Log& parent, int port, IHvcTranspEvents* events,
                                                  KtNet::HostAddr* outAddr, PeerCheckFn check = {});

namespace PeerCheck {

// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback.
bool IsLoopback(const KtNet::HostAddr& addr);

struct SocketOwner
{
    unsigned long uid = 0;
    unsigned long inode = 0;
};

// The socket whose local address is `local` and remote address `remote`, from
// procRoot/net/tcp and tcp6; false when no such line exists.
bool FindTcpSocket(const KtNet::HostAddr& local, const KtNet::HostAddr& remote, SocketOwner& out,
                   const std::string& procRoot = "/proc");
// Whether process pid holds socket inode among its descriptors.
bool ProcessHoldsSocket(pid_t pid, unsigned long inode, const std::string& procRoot = "/proc");

// The engine check: a loopback peer whose socket belongs to the process expectedPid()
// (when it is above 0); with no engine started (0 or below) no connection is admitted.
PeerCheckFn EngineCheck(std::function<pid_t()> expectedPid);

} // namespace PeerCheck

} // namespace HalvoxControl
