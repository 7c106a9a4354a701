#pragma once
// Boost 1.74's asio uses std::exchange without including <utility> itself.
#include <utility>
#include <boost/asio.hpp>

#include <sys/socket.h>
#include <unistd.h>

namespace KtNet {

// Opens socket s for protocol p, close-on-exec from its creation (asio's open leaves it
// inheritable by a program the host starts). ec as asio's open gives it.
template<class Socket, class Protocol>
void OpenCloseOnExec(Socket& s, const Protocol& p, boost::system::error_code& ec)
{
    const int fd = ::socket(p.family(), p.type() | SOCK_CLOEXEC, p.protocol());
    if (fd < 0) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return;
    }
    s.assign(p, fd, ec);
    if (ec) ::close(fd);
}

} // namespace KtNet
