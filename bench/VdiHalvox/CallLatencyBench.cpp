// The delay the engine adds to a call, measured on the engine program (a private copy,
// file audio backend, real-time pacing) over loopback with one PCMU stream:
//   mic_to_rtp   a click in the microphone WAV, from the device read that takes it
//                (the engine's open file position, read at each access event) to the
//                arrival of the RTP packet carrying it;
//   rtp_to_spk   a click sent by the peer, from the send of its packet to the device
//                write that puts its first sample into the speaker WAV (the file's size
//                at each modify event).
// Beside them, measured in the same run: the floor (one ptime plus one device frame,
// the frame taken from the reads) and a plain UDP round trip between two sockets.
// Counters in milliseconds (medians, and the worst click).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/crc.hpp>
#include <boost/filesystem.hpp>

extern char** environ;

namespace fs = boost::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

constexpr unsigned kMicRate = 48000;
constexpr unsigned kPtimeMs = 20;
// 8 samples per millisecond * 20 ms = 160, one byte each in PCMU.
constexpr unsigned kSpp = 8 * kPtimeMs;  // PCMU samples per packet
// The two directions take turns, so that the echo canceller never sees both talk at once:
// the microphone's clicks first, then the peer's (packet numbers from the first arrival).
constexpr int kClicks = 6;
// The last microphone click starts at 0.5 + 5 * 0.25 = 1.75 s, plus its shift of 35 ms, before the
// peer's first at 2.2 s.
constexpr double kFirstClickS = 0.5, kClickGapS = 0.25;
constexpr int kPeerFirstPacket = 110, kPeerClickEvery = 12;  // 2.2 s, then every 240 ms
// (110 + 6 * 12) * 20 ms = 3.64 s, plus 0.3 s for the last click to come through: 3.94 s.
constexpr double kCallS = (kPeerFirstPacket + kClicks * kPeerClickEvery) * kPtimeMs / 1000.0 + 0.3;
// The burst peaks at 0.7 * 32767, about 22900, and passes this level at its fourth sample at 48
// kHz, so an onset lies within 0.1 ms of the true start.
constexpr int kLoud = 8000;  // onset threshold on decoded samples

fs::path HalvoxProgram()
{
    if (const char* p = std::getenv("HALVOX_PROG")) return p;
    // Without HALVOX_PROG the engine is looked for beside the folder of this benchmark:
    // /x/bench/prog leads to /x/CitrixHalvox/Halvox. canonical throws when the path can't be
    // resolved.
    return fs::canonical("/proc/self/exe").parent_path().parent_path() / "CitrixHalvox" / "Halvox";
}

// ---------------------------------------------------------------- signals

std::vector<int16_t> Burst(unsigned rate)
{
    // 480 samples at 48 kHz, or 80 at 8 kHz, which is half of a packet.
    std::vector<int16_t> b(rate / 100);  // 10 ms of 1 kHz, loud
    for (size_t i = 0; i < b.size(); ++i) b[i] = int16_t(0.7 * 32767 * std::sin(2 * M_PI * 1000.0 * double(i) / rate));
    return b;
}

// Writes a 44-byte header and then the samples, 16-bit mono. The click offsets in the measurement
// count on these 44 bytes. Numbers go out in the host's byte order, so the host must be
// little-endian.
void WriteWav(const std::string& path, const std::vector<int16_t>& s, unsigned rate)
{
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t bytes = uint32_t(s.size() * 2);
    f.write("RIFF", 4); u32(36 + bytes); f.write("WAVEfmt ", 8); u32(16); u16(1); u16(1); u32(rate); u32(rate * 2);
    u16(2); u16(16); f.write("data", 4); u32(bytes);
    f.write(reinterpret_cast<const char*>(s.data()), std::streamsize(bytes));
}

// Samples of a 16-bit mono WAV and the byte offset of its data; a data chunk whose size
// is not final yet runs to the end of the file.
std::vector<int16_t> ReadWav(const std::string& path, size_t& dataOffset)
{
    std::ifstream f(path, std::ios::binary);
    std::vector<char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Skips the 12 bytes of RIFF, size and WAVE; chunks of an 8-byte head and a body follow.
    size_t pos = 12;
    while (pos + 8 <= raw.size()) {
        uint32_t size;
        std::memcpy(&size, &raw[pos + 4], 4);
        if (std::memcmp(&raw[pos], "data", 4) == 0) {
            dataOffset = pos + 8;
            size_t end = (size == 0 || dataOffset + size > raw.size()) ? raw.size() : dataOffset + size;
            std::vector<int16_t> out((end - dataOffset) / 2);
            std::memcpy(out.data(), &raw[dataOffset], out.size() * 2);
            return out;
        }
        // Chunk bodies are padded to an even length, and the padding is not part of the size.
        pos += 8 + size + (size & 1);
    }
    // Without a data chunk the result is empty and dataOffset keeps the caller's value.
    return {};
}

// The stored byte is inverted: a sign bit, three exponent bits and four mantissa bits. 0xFF turns
// into 0 and gives (132 << 0) - 132 = 0, which is silence; 0x80 gives (252 << 7) - 132 = 32124,
// the loudest positive value.
int16_t UlawDecode(uint8_t u)
{
    u = uint8_t(~u);
    const int exp = (u >> 4) & 7, mant = u & 0x0F;
    const int s = (((mant << 3) + 0x84) << exp) - 0x84;
    return int16_t((u & 0x80) ? -s : s);
}

// Works on 14-bit magnitudes with a bias of 33. For 1000: 250 + 33 = 283, segment 3, mantissa (283
// >> 4) & 15 = 1, so 0x31 ^ 0xFF = 0xCE, which decodes to 988. The limit of 8158 keeps the biased
// value at 8191 or less; a larger one would reach segment 8 and spill into the sign bit.
uint8_t UlawEncode(int16_t pcm)
{
    int v = pcm >> 2;
    const int mask = v < 0 ? 0x7F : 0xFF;
    v = std::min(8158, v < 0 ? -v : v) + 0x21;
    int seg = 0;
    for (int t = v >> 6; t; t >>= 1) ++seg;
    return uint8_t((((seg << 4) | ((v >> (seg + 1)) & 0x0F)) ^ mask) & 0xFF);
}

// Starts of the loud parts, at least 100 ms apart.
std::vector<size_t> Onsets(const std::vector<int16_t>& s, unsigned rate)
{
    std::vector<size_t> out;
    // The distance is taken from the last onset reported, not from the last loud sample. A 10 ms
    // burst crosses the threshold many times but counts once, since at 8 kHz the next onset must
    // be more than 800 samples later.
    for (size_t i = 0; i < s.size(); ++i)
        if (std::abs(int(s[i])) >= kLoud && (out.empty() || i - out.back() > rate / 10)) out.push_back(i);
    return out;
}

// Sorts its own copy, so the caller's order stays. With an even count it takes the upper middle
// value: 1, 2, 3, 4 gives 3. No values give NAN, which shows in the counters as a missing result.
double Median(std::vector<double> v)
{
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// ---------------------------------------------------------------- control packets

void Put32(std::string& s, uint32_t v)
{
    // Most significant byte first: 26 is written as 00 00 00 1A.
    for (int i = 3; i >= 0; --i) s.push_back(char((v >> (8 * i)) & 0xFF));
}

// A request: the 26-byte header (CRC-32 over its first 18 bytes), then each text field
// as its type code and an old-style msgpack raw.
std::string Request(int cmd, const std::vector<std::string>& texts)
{
    std::string payload;
    for (const auto& t : texts) {
        payload.push_back(char(10));
        // Up to 31 bytes the length sits in the type byte: "latency" has 7 and gets 0xA7. Longer
        // texts, such as the SDPs, take 0xDA and a 16-bit length, so a text may have 65535 bytes
        // at most.
        if (t.size() < 32) {
            payload.push_back(char(0xA0 | t.size()));
        } else {
            payload.push_back(char(0xDA));
            payload.push_back(char(t.size() >> 8));
            payload.push_back(char(t.size() & 0xFF));
        }
        payload += t;
    }
    std::string h;
    h.push_back(1);
    h.push_back(0);
    Put32(h, uint32_t(cmd));
    Put32(h, 0);
    Put32(h, 0);
    Put32(h, 1);
    // Has to run here, while h holds 1 + 1 + 4 * 4 = 18 bytes: the payload size and the checksum
    // itself are appended afterwards and are not covered.
    boost::crc_32_type crc;
    crc.process_bytes(h.data(), h.size());
    Put32(h, uint32_t(payload.size()));
    Put32(h, crc.checksum());
    return h + payload;
}

// Offers PCMU alone, so the stream can be decoded with the two functions above. The ptime in the
// text has to stay equal to kPtimeMs.
std::string Sdp(int port)
{
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " + std::to_string(port) +
           " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=ptime:20\r\na=sendrecv\r\n";
}

bool WriteAll(int fd, const std::string& s)
{
    size_t off = 0;
    while (off < s.size()) {
        // A stream socket may take part of the data; the loop goes on from there.
        const ssize_t w = ::write(fd, s.data() + off, s.size() - off);
        if (w <= 0) return false;
        off += size_t(w);
    }
    return true;
}

// ---------------------------------------------------------------- processes and sockets

int UdpSocket(uint16_t* port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // The port stays 0, so the system picks a free one, which getsockname then reads back for the
    // caller. Parallel runs don't collide this way.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// Median of plain UDP round trips between two loopback sockets, in ms.
double UdpRoundTripMs(int rounds)
{
    uint16_t pa = 0, pb = 0;
    const int a = UdpSocket(&pa), b = UdpSocket(&pb);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // 12 + 160 = 172 bytes, the size of one RTP packet of the call, so the round trip carries a
    // comparable load.
    uint8_t buf[12 + kSpp] = {0x80};
    std::vector<double> rtt;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        to.sin_port = htons(pb);
        ::sendto(a, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ::recv(b, buf, sizeof buf, 0);
        to.sin_port = htons(pa);
        ::sendto(b, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ::recv(a, buf, sizeof buf, 0);
        rtt.push_back(Ms(Clock::now() - t0));
    }
    ::close(a);
    ::close(b);
    return Median(rtt);
}

// The engine in a private folder, connected to our control socket.
class EngineRun
{
public:
    // Prepares the folder and the microphone file, opens the control socket, then starts the
    // engine and waits for it to connect back. The socket must listen before the start, because
    // its port is passed on the command line.
    EngineRun()
    {
        std::string tmpl = (fs::temp_directory_path() / "halvox-latency.XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        m_root = tmpl;
        for (const char* d : {"CitrixHalvox", "tmp", "data"}) fs::create_directories(m_root / d);
        const fs::path exe = m_root / "CitrixHalvox" / "Halvox";
        fs::copy_file(HalvoxProgram(), exe);
        fs::permissions(exe, fs::owner_all);
        std::ofstream((m_root / "CitrixHalvox" / "config.ini").string()) << "HV_DelayExit = 0\n";
        m_mic = (m_root / "mic.wav").string();
        m_spk = (m_root / "speaker.wav").string();

        // Silence for the whole call and one second more, so that the file doesn't run out before
        // the call ends.
        std::vector<int16_t> mic(size_t(kCallS * kMicRate) + kMicRate);
        const auto b = Burst(kMicRate);
        // The clicks start at 500, 757, 1014, 1271, 1528 and 1785 ms. Within a 20 ms packet that
        // is 0, 17, 14, 11, 8 and 5 ms, so the median covers different waits for the packet to
        // fill.
        for (int k = 0; k < kClicks; ++k) {
            // Each click a little later in its frame than the one before.
            const size_t at = size_t((kFirstClickS + k * kClickGapS) * kMicRate) + size_t(k) * kMicRate * 7 / 1000;
            std::copy(b.begin(), b.end(), mic.begin() + long(at));
            // Kept as a sample index; the measurement turns it into a file offset.
            m_micClicks.push_back(at);
        }
        WriteWav(m_mic, mic, kMicRate);

        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listen, 1) != 0)
            throw std::runtime_error("listen");
        socklen_t len = sizeof a;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);

        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string v = *e;
            // rfind with position 0 returns 0 when the variable starts with the prefix, and so
            // drops it. Inherited settings are removed before ours are added, since a name that
            // occurs twice could resolve to the wrong one.
            if (v.rfind("TMPDIR=", 0) && v.rfind("XDG_DATA_HOME=", 0) && v.rfind("HALVOX_AUDIO_", 0) &&
                v.rfind("PULSE_SERVER=", 0))
                env.push_back(v);
        }
        env.push_back("TMPDIR=" + (m_root / "tmp").string());
        env.push_back("XDG_DATA_HOME=" + (m_root / "data").string());
        env.push_back("HALVOX_AUDIO_BACKEND=file");
        env.push_back("HALVOX_AUDIO_PACING=realtime");
        env.push_back("HALVOX_AUDIO_MIC_FILE=" + m_mic);
        env.push_back("HALVOX_AUDIO_SPK_FILE=" + m_spk);
        const std::vector<std::string> args = {exe.string(), "Citrix", std::to_string(::getpid()),
                                               "127.0.0.1:" + std::to_string(ntohs(a.sin_port))};
        // These arrays point into the strings of args and env, which must not change or go away
        // before posix_spawn returns. Both end with a null pointer.
        std::vector<char*> argv, envp;
        for (const auto& s : args) argv.push_back(const_cast<char*>(s.c_str()));
        argv.push_back(nullptr);
        for (const auto& s : env) envp.push_back(const_cast<char*>(s.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Keeps the engine's output out of the benchmark's report.
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        const int r = posix_spawn(&m_pid, argv[0], &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (r != 0) throw std::runtime_error("posix_spawn");
        // The limit of 30 s turns an engine that fails to start into an error, where accept alone
        // would wait for good.
        pollfd p{m_listen, POLLIN, 0};
        if (::poll(&p, 1, 30000) != 1) throw std::runtime_error("the engine did not connect");
        m_ctl = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        // Sends small requests at once, without waiting to join them with later data.
        const int one = 1;
        ::setsockopt(m_ctl, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~EngineRun()
    {
        if (m_ctl >= 0) ::close(m_ctl);
        ::close(m_listen);
        // After Finish the process is already collected and m_pid is -1, so this kills and
        // collects an engine left over from an early exit.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int st;
            while (::waitpid(m_pid, &st, 0) < 0 && errno == EINTR) {}
        }
        // With an error code the removal reports failure without throwing, which a destructor must
        // not do.
        boost::system::error_code ec;
        fs::remove_all(m_root, ec);
    }
    // Ends the session; true when the engine exits with 0.
    bool Finish()
    {
        ::close(m_ctl);
        m_ctl = -1;
        int st = 0;
        // Waits without a limit: the engine is expected to end by itself once its control
        // connection closes.
        while (::waitpid(m_pid, &st, 0) < 0 && errno == EINTR) {}
        m_pid = -1;
        return WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }
    bool Send(const std::string& packet) { return WriteAll(m_ctl, packet); }
    pid_t Pid() const { return m_pid; }
    const std::string& Mic() const { return m_mic; }
    const std::string& Spk() const { return m_spk; }
    std::string Folder() const { return m_root.string(); }
    const std::vector<size_t>& MicClicks() const { return m_micClicks; }

private:
    fs::path m_root;
    std::string m_mic, m_spk;
    std::vector<size_t> m_micClicks;
    int m_listen = -1, m_ctl = -1;
    pid_t m_pid = -1;
};

// The engine's descriptor of `path`, -1 while it has none open.
int FindFd(pid_t pid, const std::string& path)
{
    // Each entry in this folder is a link named by the descriptor number. The link's text has to
    // equal path exactly, so path must be absolute and without symbolic links in it.
    const fs::path dir = "/proc/" + std::to_string(pid) + "/fd";
    boost::system::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        boost::system::error_code e2;
        if (fs::read_symlink(it->path(), e2).string() == path) return std::stoi(it->path().filename().string());
    }
    return -1;
}

std::optional<long long> FdPos(pid_t pid, int fd)
{
    // The file holds pairs of a key and a number, "pos:" among them. The position counts from the
    // start of the file, header included. Nothing is returned when the process or the descriptor
    // is gone.
    std::ifstream f("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    std::string key;
    long long v;
    while (f >> key >> v)
        if (key == "pos:") return v;
    return std::nullopt;
}

// A byte count and the time it was seen: the read position for the microphone file, the size for
// the speaker file.
struct Sample {
    Clock::time_point t;
    long long bytes;
};

// First time `bytes` went past `offset`.
std::optional<Clock::time_point> FirstPast(const std::vector<Sample>& s, long long offset)
{
    // The comparison is strict because offset names the byte itself: for offset 44 a count of 44
    // covers bytes 0 to 43, and a larger one is needed. Samples must be in time order.
    for (const auto& x : s)
        if (x.bytes > offset) return x.t;
    return std::nullopt;
}

// Runs one call from a single loop that plays the peer and watches the engine's files, so all
// times come from one clock and thread. The loop just collects arrivals, file positions and send
// times; onsets are searched for and matched after the engine has ended.
void BM_CallAddedLatency(benchmark::State& state)
{
    for (auto _ : state) {
        EngineRun run;
        uint16_t peerPort = 0;
        const int udp = UdpSocket(&peerPort);
        // Non-blocking, so that the read loop below can drain the queue and stop.
        const int ino = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        const int micWatch = ::inotify_add_watch(ino, run.Mic().c_str(), IN_ACCESS);
        // The folder is watched, not the speaker file, because nothing here creates that file and
        // it may not exist yet.
        const int dirWatch = ::inotify_add_watch(ino, run.Folder().c_str(), IN_MODIFY);
        if (micWatch < 0 || dirWatch < 0) {
            state.SkipWithError("inotify");
            break;
        }
        run.Send(Request(0, {"latency", Sdp(4000), Sdp(peerPort)}));

        std::vector<Sample> reads, writes;
        int micFd = -1;
        sockaddr_in engine{};
        bool engineKnown = false;
        // The map puts packets that arrive out of order back into sequence before they are
        // decoded.
        std::map<uint16_t, std::pair<Clock::time_point, std::vector<uint8_t>>> rx;  // by sequence
        std::vector<Clock::time_point> clicksSent;
        const auto burst = Burst(8000);
        uint16_t seq = 100;
        uint32_t ts = 0;
        const auto begin = Clock::now();
        Clock::time_point firstRx{}, nextSend{}, streamStop{};
        int packetsSent = 0;
        bool stopped = false;
        while (true) {
            const auto now = Clock::now();
            // Gives up when no RTP has come within 10 s; the error is reported after the loop.
            if (!engineKnown && now - begin > std::chrono::seconds(10)) break;
            // The call's length counts from the first packet received, not from the request, so a
            // slow start doesn't cut off the last clicks.
            if (engineKnown && !stopped && now - firstRx > std::chrono::duration<double>(kCallS)) {
                run.Send(Request(1, {"latency"}));
                stopped = true;
                streamStop = now;
            }
            // Goes on for 300 ms after the stop request to catch the last packets and file events.
            if (stopped && now - streamStop > std::chrono::milliseconds(300)) break;
            int waitMs = 5;
            if (engineKnown && !stopped) {
                if (now >= nextSend) {
                    // Silence, with a click at the start of some packets once the microphone's are over.
                    uint8_t pkt[12 + kSpp];
                    // 0xFF is the u-law code for 0.
                    std::memset(pkt + 12, 0xFF, kSpp);
                    // Packets 110, 122 and so on up to 170, which is 2.2 s to 3.4 s after the
                    // first.
                    const bool click = packetsSent >= kPeerFirstPacket &&
                                       (packetsSent - kPeerFirstPacket) % kPeerClickEvery == 0 &&
                                       int(clicksSent.size()) < kClicks;
                    if (click)
                        for (unsigned i = 0; i < burst.size(); ++i) pkt[12 + i] = UlawEncode(burst[i]);
                    pkt[0] = 0x80;
                    pkt[1] = 0;
                    const uint16_t nseq = htons(seq++);
                    const uint32_t nts = htonl(ts), ssrc = htonl(0x1A7E9C11);
                    // The timestamp counts samples, so it grows by 160 for each packet, clicks or
                    // not.
                    ts += kSpp;
                    std::memcpy(pkt + 2, &nseq, 2);
                    std::memcpy(pkt + 4, &nts, 4);
                    std::memcpy(pkt + 8, &ssrc, 4);
                    // Taken before the send, so the measured delay includes the send itself.
                    const auto t = Clock::now();
                    ::sendto(udp, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&engine), sizeof engine);
                    if (click) clicksSent.push_back(t);
                    ++packetsSent;
                    // Advances by a fixed step and not from the current time, so a late packet
                    // doesn't delay those after it. After a stall the loop sends one packet per
                    // pass until it has caught up.
                    nextSend += std::chrono::milliseconds(kPtimeMs);
                }
                // The lower limit of 0 matters: poll takes a negative timeout as no limit at all.
                waitMs = int(std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        nextSend - Clock::now()).count()));
            }
            pollfd p[2] = {{udp, POLLIN, 0}, {ino, POLLIN, 0}};
            ::poll(p, 2, std::min(waitMs, 5));
            // Read right after the wait, before any parsing, and shared by all that this pass
            // finds.
            const auto t = Clock::now();
            if (p[1].revents & POLLIN) {
                alignas(inotify_event) char buf[4096];
                ssize_t n;
                bool access = false, modify = false;
                // Drains all queued events first, so that several accesses give one sample with
                // the newest position.
                while ((n = ::read(ino, buf, sizeof buf)) > 0)
                    for (char* q = buf; q < buf + n;) {
                        auto* ev = reinterpret_cast<inotify_event*>(q);
                        if (ev->wd == micWatch) access = true;
                        if (ev->wd == dirWatch && ev->len && std::strcmp(ev->name, "speaker.wav") == 0) modify = true;
                        // Records vary in length: ev->len bytes of name, padding included, follow
                        // the fixed part.
                        q += sizeof(inotify_event) + ev->len;
                    }
                if (access) {
                    // Looked up at the first access, when the engine has the file open, and kept.
                    // While it isn't found, the next event tries again.
                    if (micFd < 0) micFd = FindFd(run.Pid(), run.Mic());
                    if (micFd >= 0)
                        if (auto pos = FdPos(run.Pid(), micFd)) reads.push_back({t, *pos});
                }
                if (modify) {
                    struct stat st{};
                    if (::stat(run.Spk().c_str(), &st) == 0) writes.push_back({t, st.st_size});
                }
            }
            if (p[0].revents & POLLIN) {
                uint8_t buf[2048];
                sockaddr_in from{};
                socklen_t fl = sizeof from;
                const ssize_t n = ::recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
                // Takes RTP version 2 with payload type 0 and something after the 12-byte header;
                // the mask ignores the marker bit.
                if (n > 12 && (buf[0] >> 6) == 2 && (buf[1] & 0x7F) == 0) {
                    if (!engineKnown) {
                        // The source of the first packet is where our packets go, and its arrival
                        // starts both the call's clock and the sending schedule.
                        engine = from;
                        engineKnown = true;
                        firstRx = t;
                        nextSend = t;
                    }
                    const uint16_t s = uint16_t((buf[2] << 8) | buf[3]);
                    // Skips the optional list of contributing sources, 4 bytes each; with none the
                    // payload starts at 12.
                    const size_t off = 12 + 4 * (buf[0] & 0x0F);
                    if (size_t(n) > off) rx[s] = {t, std::vector<uint8_t>(buf + off, buf + n)};
                }
            }
        }
        ::close(ino);
        ::close(udp);
        // Comes before the speaker file is read, so the engine has finished writing it.
        const bool exitOk = run.Finish();
        if (!engineKnown || rx.empty()) {
            state.SkipWithError("the engine sent no RTP (no stream)");
            break;
        }

        // Microphone to RTP: each onset in the received stream, against the read that took
        // the click before it.
        std::vector<double> micToRtp;
        {
            std::vector<int16_t> pcm;
            std::vector<Clock::time_point> pktTime;  // per sample: the arrival of its packet
            for (const auto& [s, v] : rx) {  // a lost packet only shifts later samples: times stay right
                for (uint8_t u : v.second) {
                    pcm.push_back(UlawDecode(u));
                    pktTime.push_back(v.first);
                }
            }
            std::vector<Clock::time_point> taken;
            // Turns the sample index into a file offset behind the 44-byte header: the first
            // click, sample 24000, lies at 44 + 48000 = 48044.
            for (size_t c : run.MicClicks())
                if (auto t = FirstPast(reads, 44 + 2 * (long long)c)) taken.push_back(*t);
            for (size_t i : Onsets(pcm, 8000)) {
                const auto arrival = pktTime[i];
                std::optional<Clock::time_point> best;
                // The times ascend, so the last one that fits is the latest read before the
                // arrival.
                for (auto t : taken)
                    if (t <= arrival) best = t;
                // Clicks are 257 ms apart. If the read of a click was missed, the onset would pair
                // with the click before it at more than that, and this limit drops it.
                if (best && arrival - *best < std::chrono::milliseconds(250)) micToRtp.push_back(Ms(arrival - *best));
            }
        }
        // RTP to speaker: each onset in the speaker WAV, against the send of the click before it.
        std::vector<double> rtpToSpk;
        {
            size_t dataOffset = 0;
            const auto played = ReadWav(run.Spk(), dataOffset);
            unsigned rate = 0;
            {
                std::ifstream f(run.Spk(), std::ios::binary);
                char h[28] = {};
                f.read(h, sizeof h);
                // The sample rate sits at byte 24 of a plain header. A file too short to hold it
                // leaves 0, and kMicRate is used.
                std::memcpy(&rate, h + 24, 4);
            }
            for (size_t i : Onsets(played, rate ? rate : kMicRate)) {
                // The onset's byte in the file; the first size beyond it tells when the sample was
                // written.
                const auto written = FirstPast(writes, (long long)(dataOffset + 2 * i));
                if (!written) continue;
                std::optional<Clock::time_point> best;
                for (auto t : clicksSent)
                    if (t <= *written) best = t;
                if (best && *written - *best < std::chrono::milliseconds(400)) rtpToSpk.push_back(Ms(*written - *best));
            }
        }
        double frameMs = NAN;
        // The device frame is the median growth of the read position: 960 bytes would be 480
        // samples, or 10 ms. Steps that stand still or go back are left out. With too few reads
        // the value stays NAN, and so does the floor.
        if (reads.size() > 10) {
            std::vector<double> steps;
            for (size_t i = 1; i < reads.size(); ++i)
                if (reads[i].bytes > reads[i - 1].bytes) steps.push_back(double(reads[i].bytes - reads[i - 1].bytes));
            frameMs = Median(steps) / 2.0 * 1000.0 / kMicRate;
        }
        state.counters["mic_to_rtp_ms"] = Median(micToRtp);
        state.counters["mic_to_rtp_max_ms"] = micToRtp.empty() ? NAN : *std::max_element(micToRtp.begin(), micToRtp.end());
        // Compare with kClicks: a smaller count means that some clicks were not matched and are
        // absent from the median and the maximum.
        state.counters["mic_clicks"] = double(micToRtp.size());
        state.counters["rtp_to_spk_ms"] = Median(rtpToSpk);
        state.counters["rtp_to_spk_max_ms"] = rtpToSpk.empty() ? NAN : *std::max_element(rtpToSpk.begin(), rtpToSpk.end());
        state.counters["spk_clicks"] = double(rtpToSpk.size());
        state.counters["device_frame_ms"] = frameMs;
        // One packet has to fill and one device frame has to pass: with 10 ms frames that is 20 +
        // 10 = 30 ms.
        state.counters["floor_ms"] = kPtimeMs + frameMs;
        state.counters["udp_rtt_ms"] = UdpRoundTripMs(200);
        if (!exitOk) state.SkipWithError("the engine did not end with 0");
        if (micToRtp.empty() || rtpToSpk.empty()) state.SkipWithError("no click found at one end");
    }
}
// One iteration is a whole call of about four seconds with its own engine. The counters are
// assigned, not summed, so further iterations would overwrite them.
BENCHMARK(BM_CallAddedLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

// Reference: a plain UDP round trip between two loopback sockets.
void BM_PlainUdpRoundTrip(benchmark::State& state)
{
    uint16_t pa = 0, pb = 0;
    const int a = UdpSocket(&pa), b = UdpSocket(&pb);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // 172 bytes, as in UdpRoundTripMs; here the library reports the mean time, there it is the
    // median.
    uint8_t buf[172] = {0x80};
    for (auto _ : state) {
        to.sin_port = htons(pb);
        ::sendto(a, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ::recv(b, buf, sizeof buf, 0);
        to.sin_port = htons(pa);
        ::sendto(b, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ::recv(a, buf, sizeof buf, 0);
    }
    ::close(a);
    ::close(b);
}
BENCHMARK(BM_PlainUdpRoundTrip)->Unit(benchmark::kMicrosecond);

} // namespace
