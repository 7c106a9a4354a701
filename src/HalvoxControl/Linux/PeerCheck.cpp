// Identifies the process behind a loopback TCP connection. SO_PEERCRED carries nothing
// on TCP sockets, so the connecting socket is looked up by its address pair in
// /proc/net/tcp (owner uid, inode) and its inode among the engine's descriptors.
#include <dirent.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "HalvoxControl/HvcServerTransp.h"

namespace HalvoxControl::PeerCheck {

namespace {

bool ToBytes(const KtNet::HostAddr& a, std::array<uint8_t, 16>& out, bool& v4)
{
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(a.Host(), ec);
    if (ec) return false;
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
    v4 = ip.is_v4();
    out.fill(0);
    if (v4) {
        const auto b = ip.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), out.begin());
    } else {
        const auto b = ip.to_v6().to_bytes();
        std::copy(b.begin(), b.end(), out.begin());
    }
    return true;
}

// "0100007F:1F90" (IPv4) or 32 hex digits ":port" (IPv6): 32-bit words in host order.
bool ParseProcAddr(const std::string& text, std::array<uint8_t, 16>& bytes, bool& v4, int& port)
{
    const auto colon = text.find(':');
    if (colon == std::string::npos) return false;
    const std::string hex = text.substr(0, colon);
    port = int(std::stoul(text.substr(colon + 1), nullptr, 16));
    if (hex.size() != 8 && hex.size() != 32) return false;
    bytes.fill(0);
    for (size_t w = 0; w < hex.size() / 8; ++w) {
        uint32_t word = uint32_t(std::stoul(hex.substr(w * 8, 8), nullptr, 16));
        for (int i = 0; i < 4; ++i) bytes[w * 4 + i] = uint8_t(word >> (8 * i));  // little-endian host
    }
    v4 = hex.size() == 8;
    if (!v4) {
        // An IPv4-mapped IPv6 entry stands for its IPv4 address.
        static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (std::equal(prefix, prefix + 12, bytes.begin())) {
            std::array<uint8_t, 16> v{};
            std::copy(bytes.begin() + 12, bytes.end(), v.begin());
            bytes = v;
            v4 = true;
        }
    }
    return true;
}

} // namespace

bool IsLoopback(const KtNet::HostAddr& addr)
{
    std::array<uint8_t, 16> b;
    bool v4 = false;
    if (!ToBytes(addr, b, v4)) return false;
    if (v4) return b[0] == 127;
    static const std::array<uint8_t, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return b == one;
}

bool FindTcpSocket(const KtNet::HostAddr& local, const KtNet::HostAddr& remote, SocketOwner& out,
                   const std::string& procRoot)
{
    std::array<uint8_t, 16> lb, rb;
    bool lv4 = false, rv4 = false;
    if (!ToBytes(local, lb, lv4) || !ToBytes(remote, rb, rv4)) return false;
    for (const char* file : {"/net/tcp", "/net/tcp6"}) {
        std::ifstream in(procRoot + file);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream s(line);
            std::string sl, la, ra, st, queues, timer, retr;
            unsigned long uid = 0, timeout = 0, inode = 0;
            if (!(s >> sl >> la >> ra >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
            std::array<uint8_t, 16> a, b;
            bool av4 = false, bv4 = false;
            int ap = 0, bp = 0;
            try {
                if (!ParseProcAddr(la, a, av4, ap) || !ParseProcAddr(ra, b, bv4, bp)) continue;
            } catch (const std::exception&) {
                continue;
            }
            if (ap == local.Port() && bp == remote.Port() && av4 == lv4 && bv4 == rv4 && a == lb && b == rb) {
                out.uid = uid;
                out.inode = inode;
                return true;
            }
        }
    }
    return false;
}

bool ProcessHoldsSocket(pid_t pid, unsigned long inode, const std::string& procRoot)
{
    const std::string dir = fmt::format("{}/{}/fd", procRoot, pid);
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    const std::string want = fmt::format("socket:[{}]", inode);
    bool found = false;
    while (dirent* e = ::readdir(d)) {
        char target[256];
        const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, size_t(n)) == want) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

PeerCheckFn EngineCheck(std::function<pid_t()> expectedPid)
{
    return [expectedPid](const KtNet::HostAddr& peer, const KtNet::HostAddr& local, std::string& who) {
        who = fmt::format("{}:{}", peer.Host(), peer.Port());
        if (!IsLoopback(peer)) {
            who += " (not loopback)";
            return false;
        }
        SocketOwner owner;
        if (!FindTcpSocket(peer, local, owner)) {
            who += " (socket not found)";
            return false;
        }
        const pid_t pid = expectedPid ? expectedPid() : 0;
        who += fmt::format(" uid {} inode {}", owner.uid, owner.inode);
        if (pid > 0) {
            if (ProcessHoldsSocket(pid, owner.inode)) return true;
            who += fmt::format(" (not held by the engine, pid {})", pid);
            return false;
        }
        // No engine started (its launch failed, or it is not known yet): nobody else may
        // stand in for it, not even a process of this user.
        who += " (no engine started)";
        return false;
    };
}

} // namespace HalvoxControl::PeerCheck
