#pragma once
#include <sys/types.h>

#include "KtNet/Asio.h"

namespace KtNet {

struct TcpSocketOwner
{
    uid_t uid = 0;
    ino_t inode = 0;
};

// The owner and inode of the one TCP socket whose own end is `self` and whose far end is
// `far`, asked of the kernel by that address pair (socket diagnostics): a hash lookup,
// whatever the size of the system's socket table. False when no such socket exists, when
// no process holds it any more (closed before or after its accept: nobody owns it, and
// the kernel's uid 0 for it means nothing), or the kernel does not answer. IPv4-mapped
// IPv6 addresses stand for their IPv4 form.
// Any thread; no lock, one short-lived netlink socket per call.
bool LookupTcpSocket(const boost::asio::ip::tcp::endpoint& self, const boost::asio::ip::tcp::endpoint& far,
                     TcpSocketOwner& out);

// The same lookup over one netlink socket kept open, for a caller that asks about every
// connection (a server's admission filter). One thread at a time.
class TcpSocketLookup
{
public:
    TcpSocketLookup() = default;
    ~TcpSocketLookup();
    TcpSocketLookup(const TcpSocketLookup&) = delete;
    TcpSocketLookup& operator=(const TcpSocketLookup&) = delete;

    bool Find(const boost::asio::ip::tcp::endpoint& self, const boost::asio::ip::tcp::endpoint& far,
              TcpSocketOwner& out);

private:
    int m_fd = -1;  // opened at the first lookup, again after a failed one
    unsigned m_seq = 0;
};

} // namespace KtNet
