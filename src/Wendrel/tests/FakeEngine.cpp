// Stands in for the engine: records its arguments, folder, open descriptors and signal
// mask and ignored signals (SigBlk, SigIgn of /proc/self/status), connects
// to the control address, sends one control packet ("hello") and then, by
// FAKE_ENGINE_MODE: "echo" (default) returns every byte until the connection ends;
// "packets" reads each control packet whole before it returns it; "exit:<ms>" leaves
// after that many milliseconds.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "HvProtocol/HvStream.h"

int main(int argc, char* argv[])
{
    const char* record = std::getenv("FAKE_ENGINE_RECORD");
    std::string fds;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        const int self = ::dirfd(d);
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.' || std::atoi(e->d_name) == self) continue;
            char target[256] = {};
            const ssize_t n = ::readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), target, sizeof target - 1);
            fds += std::string(fds.empty() ? "" : ",") + e->d_name;
            if (std::atoi(e->d_name) > 2 && n > 0) fds += std::string("=") + target;
        }
        ::closedir(d);
    }
    // The signal mask and the ignored signals it started with.
    std::string sigs;
    {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0)
                sigs += " " + line.substr(0, 6) + "=" + line.substr(line.find_first_not_of(" \t", 7));
    }
    char cwd[4096] = {};
    (void)!::getcwd(cwd, sizeof cwd);
    if (record) {
        std::ofstream out(record, std::ios::app);
        out << "argc=" << argc << " argv=";
        for (int i = 0; i < argc; ++i) out << (i ? "|" : "") << argv[i];
        out << " cwd=" << cwd << " fds=" << fds << " ppid=" << ::getppid() << sigs << " pid=" << ::getpid() << "\n";
    }
    if (argc != 4) return 2;
    const std::string addr = argv[3];
    const auto colon = addr.rfind(':');
    const int port = std::atoi(addr.c_str() + colon + 1);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 3;
    HvProtocol::PackHeader h;
    h.ver = 1;
    Utils::ByteArray head = HvProtocol::SerializeStreamHeader(h, 5);
    std::string hello(reinterpret_cast<const char*>(head.Data()), head.Size());
    hello += "hello";
    (void)!::send(fd, hello.data(), hello.size(), 0);
    const char* mode = std::getenv("FAKE_ENGINE_MODE");
    if (mode && std::strncmp(mode, "exit:", 5) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(mode + 5)));
        return 0;
    }
    if (mode && std::strcmp(mode, "packets") == 0) {
        // Nothing goes back while a packet is still arriving: the two directions do not
        // wait for each other.
        auto readAll = [fd](char* p, size_t n) {
            for (ssize_t got; n > 0; p += got, n -= size_t(got))
                if ((got = ::recv(fd, p, n, 0)) <= 0) return false;
            return true;
        };
        std::string packet;
        for (;;) {
            packet.assign(26, '\0');
            if (!readAll(packet.data(), 26)) break;
            const auto* h = reinterpret_cast<const unsigned char*>(packet.data());
            const size_t payload = size_t(h[18]) << 24 | size_t(h[19]) << 16 | size_t(h[20]) << 8 | h[21];
            packet.resize(26 + payload);
            if (!readAll(packet.data() + 26, payload)) break;
            for (size_t off = 0; off < packet.size();) {
                const ssize_t n = ::send(fd, packet.data() + off, packet.size() - off, 0);
                if (n <= 0) break;
                off += size_t(n);
            }
        }
    } else {
        char buf[65536];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) (void)!::send(fd, buf, size_t(n), 0);
    }
    if (record) std::ofstream(record, std::ios::app) << "eof pid=" << ::getpid() << "\n";
    return 0;
}
