#pragma once
#include <netinet/in.h>

namespace TestSupport {

// 127.0.0.1 with the port (0: any free one, for a bind).
sockaddr_in LoopbackAddr(int port = 0);
// A TCP connection to 127.0.0.1:port (close-on-exec); -1 when it fails.
int ConnectLoopback(int port);

} // namespace TestSupport
