#pragma once
#include <netinet/in.h>

namespace TestSupport {

// 127.0.0.1 with the port (0: any free one, for a bind).
sockaddr_in LoopbackAddr(int port = 0);
// A TCP connection to 127.0.0.1:port (close-on-exec); -1 when it fails.
int ConnectLoopback(int port);

// Moves the calling process into a network namespace of its own with only its loopback,
// up, so that fixed ports it binds are neither taken nor disturbed by other programs of
// the machine (every engine takes its media ports from the bottom of one range). Call it
// from main, before any thread starts. Where root alone may make one, a user namespace
// maps the process's own ids to themselves. False, and nothing changed, where the
// machine allows neither.
bool PrivateLoopback();

} // namespace TestSupport
