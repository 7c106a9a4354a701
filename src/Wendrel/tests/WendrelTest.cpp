// The simulated thin client drives the real libWendrel.so. Each scenario runs in a
// child process of its own (the plug-in's configuration is per process), in a folder
// holding a copy of the library and its "config.ini".
#include <gtest/gtest.h>

#include <spawn.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <streambuf>
#include <thread>

#include "KtVirtChannel/Driver.h"
#include "SimClient.h"

namespace fs = std::filesystem;
using namespace WendrelTest;
using namespace CitrixSdk;

namespace {

#define CHECK(c)                                                                          \
    do {                                                                                  \
        if (!(c)) {                                                                       \
            std::fprintf(stderr, "CHECK failed %s:%d: %s\n", __FILE__, __LINE__, #c);     \
            std::fflush(nullptr);                                                         \
            return 1;                                                                     \
        }                                                                                 \
    } while (0)

// A folder with a copy of the plug-in, its configuration and optionally the debug marker.
struct Plant
{
    Plant(const std::string& config, bool debug = false)
    {
        char tmpl[] = "/tmp/wendrel-XXXXXX";
        const char* base = std::getenv("TMPDIR");
        std::string t = std::string(base ? base : "/tmp") + "/wendrel-XXXXXX";
        dir = ::mkdtemp(t.data()) ? fs::path(t) : fs::path(::mkdtemp(tmpl));
        so = (dir / "libWendrel.so").string();
        fs::copy_file(WENDREL_SO, so);
        std::ofstream(dir / "config.ini") << "LogToCout = 1\n" << config;
        if (debug) std::ofstream(dir / "debug.mode") << "";
        fs::create_directories(dir / "tmp");
    }
    // In the child: the plug-in's data folder (the temporary folder when running as
    // root) becomes private to this plant.
    void Isolate() const { ::setenv("TMPDIR", (dir / "tmp").c_str(), 1); }
    ~Plant() { fs::remove_all(dir); }
    fs::path dir;
    std::string so;
};

struct ChildResult
{
    int status = -1;
    std::string out;
    // The last n bytes of the output: enough to see why a long run failed.
    std::string Tail(size_t n) const { return out.substr(out.size() > n ? out.size() - n : 0); }
};

// Every wait below ends on its event; these bounds only end a hang, and a loaded machine
// (a peer's interpreter can take half a minute to start there) must not reach them.
constexpr int CHangMs = 120000;
constexpr int CChildHangS = 300;
const std::string CPeerHangS = "240";  // the peers' own run limits

// Runs fn in a child process with its standard output and error captured; its result is
// the exit code (a fatal path of the plug-in exits with 3). The alarm only ends a hang
// (128 + SIGALRM).
ChildResult InChild(const std::function<int()>& fn, int limitS = CChildHangS)
{
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(p[1], 1);
        ::dup2(p[1], 2);
        ::close(p[0]);
        ::alarm(unsigned(limitS));
        int rc = 1;
        try {
            rc = fn();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "exception: %s\n", e.what());
        }
        std::fflush(nullptr);
        std::wcout.flush();
        ::_exit(rc);
    }
    ::close(p[1]);
    ChildResult r;
    char buf[8192];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
    ::close(p[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

bool WaitFor(const std::function<bool()>& pred, int limitMs = CHangMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Keeps what the plug-in writes to std::wcout (its console lines) while passing it on,
// so that a child can wait for one of them. The plug-in writes from its own threads.
class ConsoleTap : public std::wstreambuf
{
public:
    ConsoleTap() : m_next(std::wcout.rdbuf(this)) {}
    ~ConsoleTap() override { std::wcout.rdbuf(m_next); }
    ConsoleTap(const ConsoleTap&) = delete;
    ConsoleTap& operator=(const ConsoleTap&) = delete;

    bool Has(const std::wstring& text)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text.find(text) != std::wstring::npos;
    }

protected:
    int_type overflow(int_type c) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        m_text += traits_type::to_char_type(c);
        return m_next->sputc(traits_type::to_char_type(c));
    }
    std::streamsize xsputn(const wchar_t* p, std::streamsize n) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_text.append(p, size_t(n));
        return m_next->sputn(p, n);
    }
    int sync() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_next->pubsync();
    }

private:
    std::wstreambuf* m_next;
    std::mutex m_mutex;
    std::wstring m_text;
};

// A Python peer (script and its arguments) in a child that inherits fd, its standard
// output into out when given; the child's pid, or -1.
pid_t StartPeer(std::vector<std::string> args, int fd, const fs::path* out = nullptr)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (out) ::dup2(::open(out->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
        args.insert(args.begin(), KT_PYTHON);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::fcntl(fd, F_SETFD, 0);
        ::execv(KT_PYTHON, argv.data());
        ::_exit(127);
    }
    return pid;
}

// The echo peer on the other end of a socket pair.
struct EchoPeer
{
    EchoPeer(int fd, const std::vector<std::string>& args)
    {
        std::vector<std::string> a{KT_SOURCE_DIR "/tools/echopeer/echopeer.py", "--fd", std::to_string(fd)};
        a.insert(a.end(), args.begin(), args.end());
        pid = StartPeer(a, fd);
    }
    int Wait()
    {
        int st = 0;
        if (pid <= 0 || ::waitpid(pid, &st, 0) != pid) return -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    pid_t pid;
};

std::vector<uint8_t> Numbers(uint32_t from, uint32_t count)
{
    std::vector<uint8_t> b(count * 4);
    for (uint32_t i = 0; i < count; ++i) std::memcpy(&b[4 * i], &(from += (i ? 1 : 0)), 4);
    return b;
}

} // namespace

TEST(WendrelDriver, ModuleInformationMasksTablesAndQueries)
{
    Plant plant("CitrixClientEntryPoint = Undefined\n");
    auto r = InChild([&] {
        SimConfig cfg;
        cfg.channel = 5;
        SimClient sim(plant.so, cfg);
        CHECK(sim.Open() == 0);
        CHECK(sim.OpenMask() == 32u);
        CHECK(sim.Vd().ChannelMask == 32u);  // copied back by the glue
        std::vector<std::string> expected(std::begin(BoundTables), std::end(BoundTables));
        CHECK(sim.BoundTables() == expected);

        uint8_t buf[64];
        std::memset(buf, 0xCC, sizeof buf);
        DLLINFO info{buf, 47};
        uint16_t size = 0;
        CHECK(sim.Info(info, size) == CLIENT_ERROR_BUFFER_TOO_SMALL);
        CHECK(info.ByteCount == 48 && size == 8);
        CHECK(buf[0] == 0xCC);
        info.ByteCount = 64;
        CHECK(sim.Info(info, size) == 0);
        uint16_t count;
        uint32_t mask;
        std::memcpy(&count, buf, 2);
        std::memcpy(&mask, buf + 36, 4);
        CHECK(count == 48 && buf[3] == 3 && std::memcmp(buf + 19, "ICA", 4) == 0 && mask == 32 && buf[40] == 0 &&
              buf[41] == 0);
        for (int untouched : {2, 4, 18, 23, 35, 42, 47}) CHECK(buf[untouched] == 0xCC);

        uint8_t last[400];
        int returned = 0;
        CHECK(sim.Query(VdLastError, last, 291) == CLIENT_ERROR_BUFFER_TOO_SMALL);
        CHECK(sim.Query(VdLastError, last, 292, &returned) == 0 && returned == 292);
        CHECK(sim.Query(5, last, 10) == 0);
        for (int cls : {34, 5, 6, 7}) CHECK(sim.Set(cls) == 0);
        CHECK(sim.Close() == 0);
        CHECK(sim.Poll() == CLIENT_ERROR_NO_DRIVER_POLL);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Count(r.out, "DriverSetInformation VdSupportHighThroughput"), 1u) << r.out;
    EXPECT_EQ(Count(r.out, "DriverSetInformation VdDisableModule"), 1u);
    EXPECT_EQ(Count(r.out, "DriverInfo: CLIENT_ERROR_BUFFER_TOO_SMALL"), 1u);
    EXPECT_EQ(Count(r.out, "Entry: Undefined"), 1u);
}

TEST(WendrelDriver, EachSetUpStepFailingReturnsItsCodeAndLeavesNoCore)
{
    struct Case { const char* name; int SimConfig::*rc; int code; const char* line; };
    const Case cases[] = {{"open", &SimConfig::rcOpen, 11, "Could not open 'KtSpVCh' channel, rc: 11"},
                          {"hook", &SimConfig::rcHook, 12, "WdVirtualWriteHook failed, rc: 12"},
                          {"hookex", &SimConfig::rcHookEx, 13, "WdVirtualWriteHookEx failed, rc: 13"},
                          {"hpc", &SimConfig::rcHpc, 14, "WdHpcProperties failed, rc: 14"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plant plant("CitrixClientEntryPoint = Undefined\n");
        auto r = InChild([&] {
            SimConfig bad;
            bad.*c.rc = c.code;
            {
                SimClient sim(plant.so, bad);
                CHECK(sim.Open() == c.code);
                CHECK(sim.Poll() == CLIENT_ERROR_NO_DRIVER_POLL);  // no core
            }
            // A good open afterwards brings the configuration, which replays the lines.
            SimClient sim(plant.so, SimConfig{});
            CHECK(sim.Open() == 0);
            CHECK(sim.Close() == 0);
            return 0;
        });
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(Count(r.out, c.line), 1u) << r.out;
        EXPECT_EQ(Count(r.out, "DriverOpen, failed: " + std::to_string(c.code)), 1u);
    }
    // Without high throughput there is no properties request.
    Plant plant("CitrixClientEntryPoint = Undefined\n");
    auto r = InChild([&] {
        SimConfig cfg;
        cfg.highThroughput = false;
        SimClient sim(plant.so, cfg);
        CHECK(sim.Open() == 0);
        CHECK(sim.HpcCalls() == 0);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST(WendrelDriver, PollWritesItsLineOnceWithAndWithoutCore)
{
    Plant plant("CitrixClientEntryPoint = Undefined\n");
    auto r = InChild([&] {
        SimConfig cfg;
        cfg.pollThread = false;
        SimClient sim(plant.so, cfg);
        CHECK(sim.Poll() == CLIENT_ERROR_NO_DRIVER_POLL);
        CHECK(sim.Poll() == CLIENT_ERROR_NO_DRIVER_POLL);
        CHECK(sim.Open() == 0);
        for (int i = 0; i < 3; ++i) CHECK(sim.Poll() == 0);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Count(r.out, "KtVirtChannelDriverPoll: driver is null."), 1u) << r.out;
    EXPECT_EQ(Count(r.out, "OnPoll is called unexpectedly."), 1u) << r.out;
}

TEST(WendrelDriver, EntriesAfterDetachAnswer1029)
{
    // The detach step as a test seam: the entries linked statically into this program.
    using namespace Citrix::KtVirtChannel;
    DLLLINK link{};
    static std::vector<std::string> lines;
    lines.clear();  // the test may run more than once in a process
    static void* logTable[3] = {nullptr, nullptr,
                                reinterpret_cast<void*>(+[](uint32_t, uint32_t, const char* t) { lines.emplace_back(t); })};
    LIBMGRTABLE mgr{+[](const char* name, void*** table) {
        static void* none[3] = {};
        *table = std::strcmp(name, "CTXLOG") == 0 ? logTable : none;
        return 0;
    }};
    link.pLibMgr = &mgr;
    ASSERT_EQ(Load(&link), 0);
    ASSERT_EQ(link.ProcCount, 8);
    IDriverApi* first = GetDriver();
    EXPECT_EQ(GetDriver(), first);
    DetachDriver();
    VD vd{};
    VDOPEN open{};
    uint16_t size = 0;
    auto proc = [&](int i, void* b) { return reinterpret_cast<PDLLPROCEDURE>(link.pProcedures[i])(&vd, b, &size); };
    EXPECT_EQ(proc(2, &open), CLIENT_ERROR_DRIVER_BAD_CONFIG);  // binds the tables first
    DLLCLOSE close{};
    uint8_t buf[64];
    DLLINFO info{buf, 64};
    DLLPOLL poll{};
    VDQUERYINFORMATION q{5, buf, 10, 0};
    VDSETINFORMATION s{34, nullptr, 0};
    EXPECT_EQ(proc(3, &close), CLIENT_ERROR_DRIVER_BAD_CONFIG);
    EXPECT_EQ(proc(4, &info), CLIENT_ERROR_DRIVER_BAD_CONFIG);
    EXPECT_EQ(proc(5, &poll), CLIENT_ERROR_DRIVER_BAD_CONFIG);
    EXPECT_EQ(proc(6, &q), CLIENT_ERROR_DRIVER_BAD_CONFIG);
    EXPECT_EQ(proc(7, &s), CLIENT_ERROR_DRIVER_BAD_CONFIG);
    uint8_t last[292];
    VDQUERYINFORMATION le{0, last, 292, 0};
    EXPECT_EQ(proc(6, &le), CLIENT_ERROR_DRIVER_BAD_CONFIG);
    EXPECT_EQ(lines.size(), 7u);
    for (const auto& l : lines) EXPECT_EQ(l, "Failed! g_iDriver == nullptr;");
    // GetDriver before any attach creates the object again.
    EXPECT_EQ(GetDriver(), first);
    // The library exports nothing else.
    void* h = ::dlopen(WENDREL_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(h);
    EXPECT_TRUE(::dlsym(h, "Load"));
    EXPECT_TRUE(::dlsym(h, "GetDriver"));
    EXPECT_FALSE(::dlsym(h, "DriverOpen"));
    EXPECT_FALSE(::dlsym(h, "_ZN6Citrix12KtVirtChannel10DriverOpenEPN9CitrixSdk2VDEPNS1_6VDOPENEPt"));
}

TEST(WendrelConfig, EntryNamesSelectTheEntry)
{
    const struct { const char* config; const char* entry; const char* line; } cases[] = {
        {"", "StartVdiHalvox", "StartClient"},
        {"CitrixClientEntryPoint = citrixvirtchannelechotest\n", "StartVdiHalvox", "Run TCP socket transport"},
        {"CitrixClientEntryPoint = CitrixVirtChannelEchoTest\n", "CitrixVirtChannelEchoTest", "EchoServer starting."},
        {"CitrixClientEntryPoint = Undefined\nCitrixModuleShowConsole = maybe\n", "Undefined", "Unimplemented!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        Plant plant(c.config);
        auto r = InChild([&] {
            SimClient sim(plant.so, SimConfig{});
            CHECK(sim.Open() == 0);
            CHECK(sim.Close() == 0);
            return 0;
        });
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(Count(r.out, std::string("Entry: ") + c.entry), 1u) << r.out;
        EXPECT_GE(Count(r.out, c.line), 1u) << r.out;
    }
}

TEST(WendrelConfig, CrashReportFolderKeepsSixteenFiles)
{
    Plant plant("CitrixClientEntryPoint = Undefined\n");
    auto first = InChild([&] {
        plant.Isolate();
        SimClient sim(plant.so, SimConfig{});
        CHECK(sim.Open() == 0);
        return 0;
    });
    ASSERT_EQ(first.status, 0) << first.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(first.out, m, std::regex("Clean path '([^']*)' result: (-?[0-9]+)"))) << first.out;
    const fs::path folder = m[1].str();
    fs::create_directories(folder);
    for (int i = 0; i < 20; ++i) {
        std::ofstream(folder / ("r" + std::to_string(i) + ".crash")) << std::string(1000, 'x');
        fs::last_write_time(folder / ("r" + std::to_string(i) + ".crash"),
                            fs::file_time_type::clock::now() - std::chrono::hours(40 - i));
    }
    auto second = InChild([&] {
        plant.Isolate();
        SimClient sim(plant.so, SimConfig{});
        CHECK(sim.Open() == 0);
        return 0;
    });
    ASSERT_EQ(second.status, 0) << second.out;
    size_t left = 0;
    for (auto& e : fs::directory_iterator(folder)) left += e.path().extension() == ".crash";
    EXPECT_EQ(left, 16u);
    EXPECT_FALSE(fs::exists(folder / "r0.crash"));  // the oldest went first
    fs::remove_all(folder);
}

TEST(WendrelConfig, FatalAssertionLeavesTheAbnormalExitFileOnlyInDebugMode)
{
    for (bool debug : {false, true}) {
        SCOPED_TRACE(debug);
        // The bridge's crash test asks for a failed assertion on the bridge's thread.
        Plant plant("DoCrashJSON = {\"time_ms\": 1, \"crash_type\": \"Assert\"}\n", debug);
        auto r = InChild([&] {
            plant.Isolate();  // the crash report stays in the plant
            SimClient sim(plant.so, SimConfig{});
            CHECK(sim.Open() == 0);
            for (;;) ::pause();  // until the test crash ends the process
            return 0;
        });
        EXPECT_EQ(r.status, 3) << r.out;
        const fs::path file = plant.dir / "module_last_abnormal_exit.txt";
        EXPECT_EQ(fs::exists(file), debug);
        if (debug) {
            std::ifstream in(file);
            std::string text((std::istreambuf_iterator<char>(in)), {});
            EXPECT_NE(text.find("Winter is coming"), std::string::npos) << text;
            EXPECT_TRUE(std::regex_search(text, std::regex("^(\\xEF\\xBB\\xBF)?[0-9]{1,2}\\.[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"))) << text;
        }
    }
}

TEST(WendrelEcho, BlocksThroughTheSimulatedClientAndASecondOpen)
{
    Plant plant("CitrixClientEntryPoint = CitrixVirtChannelEchoTest\n");
    auto r = InChild([&] {
        SimConfig cfg;
        cfg.maxWrite = 1000;
        // The echo entry only logs a send the channel refuses: room for every echo, so a
        // slow peer never makes the client answer "try later" here.
        cfg.outLimit = 4 * 1024 * 1024;
        SimClient sim(plant.so, cfg);
        sim.Polling(true);
        for (int round = 0; round < 2; ++round) {
            CHECK(sim.Open() == 0);
            int sp[2];
            CHECK(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sp) == 0);
            sim.StartChannel(sp[0]);
            // 120 blocks of 625 numbers (2500 bytes): 75000 numbers, 7.5 cycles; each
            // echo leaves as 1000, 1000 and 500 bytes.
            const unsigned before = sim.Sends();
            EchoPeer peer(sp[1], {"--blocks", "120", "--numbers", "625", "--timeout", CPeerHangS});
            ::close(sp[1]);
            CHECK(peer.Wait() == 0);
            CHECK(sim.Sends() - before == 360);
            sim.StopChannel();
            ::close(sp[0]);
            CHECK(sim.Close() == 0);  // ends the echo thread
        }
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.Tail(4000);
    EXPECT_EQ(Count(r.out, "EchoServer starting."), 4u);  // log and console, twice
    EXPECT_EQ(Count(r.out, "Packet received, percent: 100"), 2u * 2 * 7);
    EXPECT_EQ(Count(r.out, "==========================="), 2u * 2 * 7);
    EXPECT_EQ(Count(r.out, "Test failed"), 0u);
}

TEST(WendrelEcho, WrongNumbersShortBlocksAndSendResults)
{
    Plant plant("CitrixClientEntryPoint = CitrixVirtChannelEchoTest\n");
    auto r = InChild([&] {
        ConsoleTap console;
        SimClient sim(plant.so, SimConfig{});
        CHECK(sim.Open() == 0);
        // Before the connected event a block cannot be cut: it is dropped with a line, so
        // the arrivals wait for the event itself.
        CHECK(WaitFor([&] { return console.Has(L"OnConnected: true"); }));
        auto send = [&](const std::vector<uint8_t>& b) { sim.Arrive(b.data(), uint16_t(b.size())); };
        auto block = Numbers(0, 100);
        const unsigned s0 = sim.Sends();
        sim.ScriptSends({0, 1016, 2201, 1});
        for (int i = 0; i < 4; ++i) send(i == 0 ? block : Numbers(100 + 100 * (i - 1), 100));
        CHECK(WaitFor([&] { return sim.Sends() == s0 + 4; }));
        send(Numbers(555, 10));                        // wrong number
        std::vector<uint8_t> six = Numbers(400, 1);    // expected 400 after the failure? no: still 400
        six.push_back(0xAB);
        six.push_back(0xCD);
        send(six);
        CHECK(WaitFor([&] { return sim.Sends() == s0 + 6; }));
        // A cookie that is not ours: the arrival goes nowhere.
        void* cookie = sim.Vd().pPrivate;
        sim.Vd().pPrivate = nullptr;
        send(block);
        sim.Vd().pPrivate = cookie;
        // Arrivals are verified and echoed in order: once the next good one (the number
        // 401) is echoed, a delivery of the stray block would have shown before it.
        const std::vector<uint8_t> next = Numbers(401, 1);
        send(next);
        CHECK(WaitFor([&] { return sim.Sends() >= s0 + 7; }));
        CHECK(sim.Close() == 0);
        CHECK(sim.Sends() == s0 + 7);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.out;
    for (const char* res : {"SendDataRes: Ok", "SendDataRes: Failed"}) EXPECT_GE(Count(r.out, res), 1u) << res;
    EXPECT_EQ(Count(r.out, "SendDataRes: TryLater"), 2u) << r.out;
    EXPECT_EQ(Count(r.out, "Packet received, percent: 1.0"), 2u);  // log and console
    EXPECT_EQ(Count(r.out, "Test failed. Invalid number sequence, expected 400, actual 555."), 2u) << r.out;
    EXPECT_EQ(Count(r.out, "OnDataReceived, packet size: 6"), 1u);
    EXPECT_EQ(Count(r.out, "ICADataArrival, incorrect pPrivate data"), 1u);
    // The stray block reached nothing: four blocks of 100 numbers, none after the cookie.
    EXPECT_EQ(Count(r.out, "OnDataReceived, packet size: 400"), 4u) << r.out;
    EXPECT_EQ(Count(r.out, "actual 0."), 0u) << r.out;
}

TEST(WendrelEcho, HighThroughputOffRefusesSendsOffThePollThread)
{
    Plant plant("CitrixClientEntryPoint = CitrixVirtChannelEchoTest\n");
    auto r = InChild([&] {
        SimConfig cfg;
        cfg.highThroughput = false;
        SimClient sim(plant.so, cfg);
        CHECK(sim.Open() == 0);
        auto b = Numbers(0, 10);
        const unsigned s0 = sim.Sends();
        sim.Arrive(b.data(), uint16_t(b.size()));
        CHECK(WaitFor([&] { return sim.Sends() == s0 + 1; }));
        CHECK(sim.Close() == 0);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Count(r.out, "SendDataRes: Failed"), 1u) << r.out;  // 2201 without high throughput
}

namespace {

// The desktop's end for the bridge: the Python session peer in the server role; its
// lines go to a file.
struct Desk
{
    Desk(int fd, const fs::path& out, const std::vector<std::string>& args) : out(out)
    {
        if (fd < 0) return;
        std::vector<std::string> a{KT_SOURCE_DIR "/tools/stlpeer/stlpeer.py", "server", "--fd", std::to_string(fd),
                                   "--seed", "3"};
        a.insert(a.end(), args.begin(), args.end());
        pid = StartPeer(a, fd, &out);
    }
    // The desk on the other end of a fresh socket pair whose first end the client's
    // channel takes.
    Desk(SimClient& sim, const fs::path& out, const std::vector<std::string>& args)
        : Desk(ChannelPair(sim), out, args)
    {
    }
    ~Desk()
    {
        if (pid <= 0) return;  // no child: kill(-1) would reach every process we may signal
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    std::string Text() const
    {
        std::ifstream in(out);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    pid_t pid = -1;
    fs::path out;
    int channel = -1;  // the client's end of the pair (the caller closes it)

private:
    // Both ends of the pair; the desk's end is closed here once the desk's process holds it.
    struct Pair
    {
        int channel = -1, desk = -1;
        ~Pair()
        {
            if (desk >= 0) ::close(desk);
        }
    };
    static Pair ChannelPair(SimClient& sim)
    {
        int sp[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sp) != 0) return {};
        sim.StartChannel(sp[0]);
        return {sp[0], sp[1]};
    }
    Desk(Pair&& pair, const fs::path& out, const std::vector<std::string>& args) : Desk(pair.desk, out, args)
    {
        channel = pair.channel;
    }
};

// Lines that start with prefix.
size_t Lines(const std::string& text, const std::string& prefix)
{
    size_t n = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) n += l.rfind(prefix, 0) == 0;
    return n;
}

std::string ReadFile(const fs::path& p)
{
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// How many threads of this process have a kernel name that starts with prefix.
size_t ThreadsNamed(const std::string& prefix)
{
    size_t n = 0;
    for (auto& e : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(e.path() / "comm");
        std::string name;
        std::getline(in, name);
        n += name.rfind(prefix, 0) == 0;
    }
    return n;
}

// Whether some file under dir holds text.
bool AnyFileHolds(const fs::path& dir, const std::string& text)
{
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file(ec) && ReadFile(it->path()).find(text) != std::string::npos) return true;
    return false;
}

// A plant with the engine stand-in as CitrixHalvox/Halvox.
void AddEngine(const Plant& plant, bool executable = true)
{
    fs::create_directories(plant.dir / "CitrixHalvox");
    fs::copy_file(FAKE_ENGINE, plant.dir / "CitrixHalvox" / "Halvox");
    if (!executable) fs::permissions(plant.dir / "CitrixHalvox" / "Halvox", fs::perms::owner_read | fs::perms::owner_write);
}

// A plant with the engine stand-in, which records what it saw into record.
struct EnginePlant : Plant
{
    explicit EnginePlant(bool debug = false) : Plant("", debug) { AddEngine(*this); }
    // In the child: Isolate(), and the stand-in's behaviour for the engines started from here.
    void IsolateWithFakeEngine(const char* mode) const
    {
        Isolate();
        ::setenv("FAKE_ENGINE_RECORD", record.c_str(), 1);
        ::setenv("FAKE_ENGINE_MODE", mode, 1);
    }
    const fs::path record = dir / "engine.txt";
};

} // namespace

namespace {

// Engine starts the plug-in logged as slower than ms (its bridge's thread waits through
// a start, and with it the channel's session).
size_t SlowStarts(const std::string& log, long ms)
{
    size_t n = 0;
    const std::regex slow("LaunchMediaExe: the start took ([0-9]+) ms");
    for (std::sregex_iterator it(log.begin(), log.end(), slow), end; it != end; ++it)
        n += std::stol((*it)[1].str()) > ms;
    return n;
}

} // namespace

TEST(WendrelBridge, ControlBytesCrossBothWaysAndCloseEndsTheEngineConnection)
{
    constexpr long CSessionRespMs = 8000;  // the channel session's answer time, set below
    EnginePlant plant;
    auto r = InChild([&] {
        plant.IsolateWithFakeEngine("echo");
        ::setenv("KT_TEST_SESSION_RESP_MS", std::to_string(CSessionRespMs).c_str(), 1);
        // A host that blocks SIGTERM and ignores SIGUSR1 on its threads: the engine starts
        // with neither.
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        CHECK(::pthread_sigmask(SIG_BLOCK, &term, nullptr) == 0);
        ::signal(SIGUSR1, SIG_IGN);
        SimConfig cfg;
        cfg.recut = true;
        cfg.outLimit = 16384;  // a slow desk: "try later" answers while its buffer is full
        SimClient sim(plant.so, cfg);
        sim.Polling(true);
        for (int round = 1; round <= 2; ++round) {
            CHECK(sim.Open() == 0);
            // Small packets and 1 MiB ones, sent once the engine's first packet arrived.
            Desk desk(sim, plant.dir / ("desk" + std::to_string(round) + ".txt"),
                      {"--hv-send", round == 1 ? "3:1048576" : "20:100", "--seconds", CPeerHangS});
            CHECK(desk.pid > 0);
            CHECK(WaitFor([&] { return desk.Text().find("echo-") != std::string::npos; }));
            CHECK(desk.Text().find("echo-ok") != std::string::npos);
            if (round == 1) CHECK(sim.TryLaters() > 0);  // the desk was slow at times
            // The engine is nobody's child here: no zombie of ours.
            for (auto& e : fs::directory_iterator("/proc")) {
                std::ifstream st(e.path() / "stat");
                std::string line;
                if (!std::getline(st, line)) continue;
                const auto close = line.rfind(')');
                if (close == std::string::npos) continue;
                std::istringstream rest(line.substr(close + 2));
                char state = 0;
                int ppid = 0;
                rest >> state >> ppid;
                CHECK(!(ppid == ::getpid() && state == 'Z'));
            }
            // Closing the driver with the engine connected closes its connection and ends
            // the bridge's and the network's threads before it returns.
            CHECK(ThreadsNamed("Bridge") == 1 && ThreadsNamed("HostBridge") == 1 && ThreadsNamed("NetThread") == 1);
            CHECK(sim.Close() == 0);
            CHECK(ThreadsNamed("Bridge") == 0 && ThreadsNamed("HostBridge") == 0 && ThreadsNamed("NetThread") == 0);
            CHECK(WaitFor([&] { return Count(ReadFile(plant.record), "eof") == size_t(round); }));
            sim.StopChannel();
            ::close(desk.channel);
        }
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.Tail(6000);
    // No session restart: the bytes crossed in the sessions the desks began with. A machine
    // that held an engine's start past the session's answer time held the session with it
    // (the bridge's thread waits through the start): the desk may then give it up, and the
    // new session starts an engine again.
    size_t restarts = 0;
    for (int round = 1; round <= 2; ++round) {
        const size_t sessions = Lines(ReadFile(plant.dir / ("desk" + std::to_string(round) + ".txt")), "connected ");
        EXPECT_GE(sessions, 1u) << round;
        restarts += sessions > 1 ? sessions - 1 : 0;
    }
    EXPECT_LE(restarts, SlowStarts(r.out, CSessionRespMs)) << r.Tail(6000);
    const std::string rec = ReadFile(plant.record);
    // Exact program, arguments and folder; only the standard descriptors; not our child.
    const std::string dir = fs::canonical(plant.dir).string();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(rec, m, std::regex("argc=4 argv=([^|]*)\\|Citrix\\|([0-9]+)\\|127\\.0\\.0\\.1:([0-9]+) "
                                                     "cwd=(\\S*) fds=(\\S*) ppid=([0-9]+)")))
        << rec;
    EXPECT_EQ(m[1].str(), dir + "/CitrixHalvox/Halvox");
    EXPECT_EQ(m[4].str(), dir);
    // Nothing of the host beyond 0, 1 and 2 (the runtime may open files of its own).
    EXPECT_EQ(m[5].str().find("socket:"), std::string::npos) << m[5].str();
    // A pipe of the engine's own runtime has both its ends there; a pipe of the host
    // would show one end.
    const std::string fdText = m[5].str();
    std::map<std::string, int> pipes;
    const std::regex pipeRe("pipe:\\[([0-9]+)\\]");
    for (std::sregex_iterator it(fdText.begin(), fdText.end(), pipeRe), end; it != end; ++it)
        ++pipes[(*it)[1].str()];
    for (const auto& p : pipes) EXPECT_EQ(p.second, 2) << fdText;
    EXPECT_EQ(m[5].str().rfind("0,1,2", 0), 0u) << m[5].str();
    EXPECT_NE(m[6].str(), m[2].str());  // the double fork: the host is not its parent
    // Default handlers and an empty mask, whatever the host thread had.
    EXPECT_EQ(Count(rec, "SigBlk=0000000000000000 SigIgn=0000000000000000"), 2u + restarts) << rec;
    EXPECT_EQ(Count(rec, "argc=4"), 2u + restarts);  // a second open started a second engine
    EXPECT_GE(Count(r.out, "accepted connection from 127.0.0.1"), 2u);
}

// A helper program that the host starts while the engine is connected inherits none of
// our descriptors: closing the plug-in still ends the engine's connection (the engine
// sees its end of file) while the helper runs on. The engine is the one connected at the
// close: a machine that held a start past the session's answer time makes the desk give
// the session up, and the new session starts an engine again. The answer time is long
// here (a start held 29 s past the usual 8 s was seen): the descriptors are under test.
TEST(WendrelBridge, AHelperTheHostStartsHoldsNoneOfOurDescriptors)
{
    constexpr long CSessionRespMs = 120000;
    EnginePlant plant;
    auto r = InChild([&] {
        plant.IsolateWithFakeEngine("echo");
        ::setenv("KT_TEST_SESSION_RESP_MS", std::to_string(CSessionRespMs).c_str(), 1);
        SimClient sim(plant.so, SimConfig());
        sim.Polling(true);
        CHECK(sim.Open() == 0);
        Desk desk(sim, plant.dir / "desk.txt", {"--hv-send", "3:100", "--seconds", CPeerHangS});
        CHECK(desk.pid > 0);
        CHECK(WaitFor([&] { return desk.Text().find("echo-ok") != std::string::npos; }));
        pid_t helper = 0;
        char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
        CHECK(::posix_spawn(&helper, "/bin/sleep", nullptr, nullptr, argv, environ) == 0);
        CHECK(sim.Close() == 0);
        const bool eof = WaitFor([&] {
            const std::string rec = ReadFile(plant.record);
            std::string last;  // the pid of the last engine started
            const std::regex started("argc=[^\n]* pid=([0-9]+)\n");
            for (std::sregex_iterator it(rec.begin(), rec.end(), started), end; it != end; ++it) last = (*it)[1].str();
            return !last.empty() && Count(rec, "eof pid=" + last + "\n") == 1;
        });
        ::kill(helper, SIGKILL);
        ::waitpid(helper, nullptr, 0);
        CHECK(eof);
        sim.StopChannel();
        ::close(desk.channel);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.Tail(6000);
    const size_t engines = Count(ReadFile(plant.record), "argc=4");
    EXPECT_GE(engines, 1u);
    EXPECT_LE(engines - 1, SlowStarts(r.out, CSessionRespMs)) << r.Tail(6000);
}

// A control packet as large as a session packet may carry crosses each way whole and in
// order, through the client's 256 KiB output buffer ("try later" while the desk reads)
// and an engine socket that takes it in parts: pushed back, never refused, no restart.
// The engine returns it once it has all of it, so the desk's answers to the session's
// pings never wait behind its own packet.
TEST(WendrelBridge, SixteenMiBControlPacketsCrossEachWayWithoutARestart)
{
    EnginePlant plant;
    auto r = InChild([&] {
        plant.IsolateWithFakeEngine("packets");
        // What crosses is under test, not how fast: an unoptimised build on a loaded
        // machine took longer than the session's usual 8 s answer timeout for the packet.
        ::setenv("KT_TEST_SESSION_RESP_MS", "120000", 1);
        SimClient sim(plant.so, SimConfig{});
        CHECK(sim.Open() == 0);
        // The control packet's 26-byte header and its payload fill one session packet.
        Desk desk(sim, plant.dir / "desk.txt",
                  {"--hv-send", "1:" + std::to_string((16 << 20) - 26), "--seconds", CPeerHangS});
        CHECK(desk.pid > 0);
        CHECK(WaitFor([&] { return desk.Text().find("echo-") != std::string::npos; }));
        CHECK(desk.Text().find("echo-ok") != std::string::npos);
        CHECK(Lines(desk.Text(), "connected ") == 1);
        std::printf("try later: %u sends\n", sim.TryLaters());
        CHECK(sim.Close() == 0);
        sim.StopChannel();
        ::close(desk.channel);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.Tail(6000);
    EXPECT_EQ(Count(r.out, "No buffer space"), 0u) << r.Tail(6000);
    EXPECT_EQ(Count(ReadFile(plant.record), "argc=4"), 1u);  // one engine: nothing restarted
}

TEST(WendrelBridge, RestartPolicyThreeRestartsThenTheChannelStaysDown)
{
    EnginePlant plant(true);  // debug mode: a plain log file, which the test reads
    auto r = InChild([&] {
        plant.IsolateWithFakeEngine("exit:50");
        ::setenv("XDG_DATA_HOME", (plant.dir / "tmp").c_str(), 1);
        // The allowance comes back once the gate file exists, after the fourth engine
        // has gone, however long a loaded machine takes to start the four.
        const fs::path gate = plant.dir / "restore-gate";
        ::setenv("KT_TEST_BRIDGE_RESTORE_MS", "20", 1);
        ::setenv("KT_TEST_BRIDGE_RESTORE_GATE", gate.c_str(), 1);
        SimClient sim(plant.so, SimConfig{});
        CHECK(sim.Open() == 0);
        Desk desk(sim, plant.dir / "desk.txt", {"--seconds", CPeerHangS});
        CHECK(desk.pid > 0);
        CHECK(WaitFor([&] { return AnyFileHolds(plant.dir / "tmp", "Restart: false"); }));
        CHECK(Count(ReadFile(plant.record), "argc=4") == 4);
        std::ofstream(gate) << "";
        // The allowance comes back, and that starts nothing by itself: no fifth engine.
        CHECK(WaitFor([&] { return AnyFileHolds(plant.dir / "tmp", "Restore restart limit by timeout"); }));
        CHECK(!WaitFor([&] { return Count(ReadFile(plant.record), "argc=4") > 4; }, 2000));
        CHECK(WaitFor([&] { return Lines(desk.Text(), "connected ") >= 4; }));
        CHECK(Lines(desk.Text(), "connected ") == 4);
        CHECK(sim.Close() == 0);
        sim.StopChannel();
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.Tail(6000);
    EXPECT_EQ(Count(r.out, "On Disc from client (Halvox) side. Restart: true"), 3u);
    EXPECT_EQ(Count(r.out, "On Disc from client (Halvox) side. Restart: false"), 1u);
    EXPECT_EQ(Count(r.out, "Restore restart limit by timeout: 0->3"), 1u);
}

TEST(WendrelBridge, LaunchFailuresFollowTheRestartPolicy)
{
    const struct { const char* name; bool present; const char* line; } cases[] = {
        {"missing", false, "LaunchMediaExe: cannot find MediaExe file by path"},
        {"not executable", true, "LaunchMediaExe: cannot launch MediaExe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Plant plant("");
        if (c.present) AddEngine(plant, false);
        auto r = InChild([&] {
            plant.Isolate();
            SimClient sim(plant.so, SimConfig{});
            CHECK(sim.Open() == 0);
            Desk desk(sim, plant.dir / "desk.txt", {"--seconds", CPeerHangS});
            CHECK(desk.pid > 0);
            CHECK(WaitFor([&] { return Lines(desk.Text(), "connected ") == 4 && Lines(desk.Text(), "disconnected") == 4; },
                          CHangMs));
            CHECK(sim.Close() == 0);
            sim.StopChannel();
            return 0;
        });
        EXPECT_EQ(r.status, 0) << r.Tail(4000);
        EXPECT_EQ(Count(r.out, c.line), 4u);
        EXPECT_EQ(Count(r.out, "Restart: false"), 1u);
    }
}

TEST(WendrelBridge, ChannelSessionDroppingClosesTheEngineConnectionWithoutRestart)
{
    EnginePlant plant;
    auto r = InChild([&] {
        plant.IsolateWithFakeEngine("echo");
        // The desktop's own end of the session is under test, not the answer timer: a
        // loaded machine held an engine start 36 s, past the usual 8 s, and the session
        // was given up before the desk's disconnect.
        ::setenv("KT_TEST_SESSION_RESP_MS", "120000", 1);
        SimClient sim(plant.so, SimConfig{});
        CHECK(sim.Open() == 0);
        Desk desk(sim, plant.dir / "desk.txt", {"--disc-after-data", "--seconds", CPeerHangS});
        CHECK(desk.pid > 0);
        CHECK(WaitFor([&] { return Count(ReadFile(plant.record), "eof") == 1; }));
        CHECK(Lines(desk.Text(), "disc sent") == 1);
        CHECK(sim.Close() == 0);
        sim.StopChannel();
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.Tail(4000);
    EXPECT_EQ(Count(r.out, "On Disc from client (Halvox) side"), 0u);  // the allowance is untouched
    EXPECT_EQ(Count(r.out, "ShutdownRemoteModule"), 1u);
    // Nor is the session the desktop ended reconnected (decided before the engine's side
    // closed, so it would show by now).
    EXPECT_NE(Count(r.out, "Disconnected: 0x"), 0u) << r.Tail(4000);
    EXPECT_EQ(Count(r.out, "Trying to reconnect"), 0u);
}

#ifdef HALVOX_EXE
namespace {

// Pids of the processes that run exe.
std::vector<pid_t> Running(const fs::path& exe)
{
    std::vector<pid_t> out;
    for (auto& e : fs::directory_iterator("/proc")) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(e.path() / "exe", ec);
        if (!ec && target == exe) out.push_back(pid_t(std::atoi(e.path().filename().c_str())));
    }
    return out;
}


} // namespace

// The plug-in with the engine program of the build: its ClientInfo and device lists
// reach the desk, a request sent after ClientInfo reaches the engine; killed, it is
// followed by a new session and a new engine.
TEST(WendrelEngine, RealHalvoxAnswersAndIsStartedAgainAfterAKill)
{
    Plant plant("");
    const fs::path bin = plant.dir / "CitrixHalvox";
    fs::create_directories(bin);
    fs::copy_file(HALVOX_EXE, bin / "Halvox");
    fs::copy_file(fs::path(HALVOX_EXE).parent_path() / "CrashWriter", bin / "CrashWriter");
    std::ofstream(bin / "config.ini") << "HV_DelayExit = 0\n";
    std::ofstream(bin / "debug.mode") << "";  // a plain log, which the test reads
    const fs::path exe = fs::canonical(bin / "Halvox");
    auto r = InChild([&] {
        plant.Isolate();
        ::setenv("XDG_DATA_HOME", (plant.dir / "data").c_str(), 1);
        ::setenv("HALVOX_AUDIO_BACKEND", "null", 1);  // the engine opens devices: never the machine's
        SimClient sim(plant.so, SimConfig());
        sim.Polling(true);
        CHECK(sim.Open() == 0);
        Desk desk(sim, plant.dir / "desk.txt", {"--hv-request", "GlobalState", "--seconds", CPeerHangS});
        CHECK(desk.pid > 0);
        CHECK(WaitFor([&] { return Lines(desk.Text(), "hv-sent GlobalState") == 1; }));
        CHECK(Lines(desk.Text(), "hv ClientInfo") == 1);
        CHECK(WaitFor([&] { return AnyFileHolds(plant.dir, "global state is changed, muted: false"); }));
        // The engine's device lists follow its ClientInfo; the desk decodes every packet
        // and stops at one it cannot decode.
        CHECK(WaitFor([&] { return Lines(desk.Text(), "hv AudioDeviceListUpdate") >= 1; }));
        const size_t lists = Lines(desk.Text(), "hv AudioDeviceListUpdate");
        const auto first = Running(exe);
        CHECK(first.size() == 1);
        CHECK(::kill(first[0], SIGKILL) == 0);
        // A new session with a new engine, whose ClientInfo and device lists arrive again.
        CHECK(WaitFor([&] { return Lines(desk.Text(), "hv ClientInfo") == 2; }));
        CHECK(WaitFor([&] { return Lines(desk.Text(), "hv AudioDeviceListUpdate") > lists; }));
        CHECK(Lines(desk.Text(), "connected ") == 2);
        const auto second = Running(exe);
        CHECK(second.size() == 1 && second[0] != first[0]);
        CHECK(sim.Close() == 0);
        CHECK(WaitFor([&] { return Running(exe).empty(); }));  // the engine ends with the connection
        sim.StopChannel();
        ::close(desk.channel);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.Tail(6000)
                           << ReadFile(plant.dir / "desk.txt");
}
#endif

// A host thread delivers data all the time while another opens and closes the driver:
// close stops new deliveries and waits for those in flight before the core goes.
TEST(WendrelDriver, CloseWhileDataArrivesOnAnotherThread)
{
    Plant plant("CitrixClientEntryPoint = CitrixVirtChannelEchoTest\n");
    auto r = InChild([&] {
        plant.Isolate();
        SimConfig cfg;
        cfg.pollThread = false;
        SimClient sim(plant.so, cfg);
        CHECK(sim.Open() == 0);
        const PVDWRITEPROCEDURE arrive = sim.ArrivalProc();
        VD* vd = sim.ArrivalVd();
        CHECK(arrive && vd);
        std::atomic<bool> stop{false};
        std::atomic<unsigned> delivered{0};
        auto deliver = [&] {
            const std::vector<uint8_t> block = Numbers(1, 16);
            while (!stop) {
                arrive(vd, 3, block.data(), uint16_t(block.size()));
                ++delivered;
            }
        };
        std::thread host1(deliver), host2(deliver);
#if defined(__SANITIZE_THREAD__)
        // The race detector sees an unordered access in any cycle; without it only a
        // crash shows the race, which takes many.
        const int CCycles = 30;
#else
        const int CCycles = 150;
#endif
        for (int i = 0; i < CCycles; ++i) {
            // Deliveries meet both the open driver and the closing one.
            const unsigned before = delivered;
            CHECK(WaitFor([&] { return delivered > before + 3; }));
            CHECK(sim.Close() == 0);
            CHECK(sim.Open() == 0);
        }
        stop = true;
        host1.join();
        host2.join();
        CHECK(sim.Close() == 0);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.Tail(4000);
}

// A failed open (a bad "config.ini" value) leaves nothing behind: the next open works
// once the file is mended, and an open while open is refused with a code, not a halt.
TEST(WendrelDriver, FailedOpenReleasesEverythingAndARepeatedOpenIsRefused)
{
    Plant plant("CitrixClientEntryPoint = CitrixVirtChannelEchoTest\nQuickDial = a\n");
    auto r = InChild([&] {
        plant.Isolate();
        SimConfig cfg;
        cfg.pollThread = false;
        SimClient sim(plant.so, cfg);
        CHECK(sim.Open() == CLIENT_ERROR_DRIVER_BAD_CONFIG);
        CHECK(sim.Poll() == CLIENT_ERROR_NO_DRIVER_POLL);  // no core kept
        CHECK(ThreadsNamed("EchoServer") == 0);
        std::ofstream(plant.dir / "config.ini", std::ios::trunc) << "CitrixClientEntryPoint = CitrixVirtChannelEchoTest\n";
        CHECK(sim.Open() == 0);
        CHECK(ThreadsNamed("EchoServer") == 1);
        CHECK(sim.Open() == CLIENT_ERROR_DRIVER_BAD_CONFIG);
        CHECK(sim.Poll() == 0);  // the first open's core is still whole
        CHECK(sim.Close() == 0);
        CHECK(ThreadsNamed("EchoServer") == 0);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.Tail(4000);
    EXPECT_NE(r.out.find("Can't find '=' in a"), std::string::npos) << r.Tail(4000);
}

// A host that ends without DriverClose (also one that loaded the module by a relative
// path): the plug-in's threads end before the static objects go; no crash, no report.
TEST(WendrelDriver, ExitWithoutCloseEndsCleanly)
{
#if defined(__SANITIZE_THREAD__)
    const int CRuns = 1;
#else
    const int CRuns = 3;
#endif
    for (int run = 0; run < CRuns; ++run) {
        SCOPED_TRACE(run);
        EnginePlant plant;
        auto r = InChild([&] {
            plant.IsolateWithFakeEngine("echo");
            if (::chdir(plant.dir.c_str()) != 0) return 2;
            SimConfig cfg;
            cfg.pollThread = false;
            SimClient sim("./libWendrel.so", cfg);
            CHECK(sim.Open() == 0);
            CHECK(ThreadsNamed("Bridge") == 1);
            std::fflush(nullptr);
            std::exit(0);
        });
        EXPECT_EQ(r.status, 0) << r.Tail(4000);
        EXPECT_EQ(r.out.find("Aborted!"), std::string::npos) << r.Tail(4000);
        EXPECT_FALSE(AnyFileHolds(plant.dir / "tmp", "Unhandled")) << r.Tail(4000);
    }
}

// The host's own fault handler: a fault on a host thread is the host's (here a guard
// page that its handler opens), not a crash of the plug-in; the last close gives the
// host its handlers back.
namespace {
char* g_guardPage = nullptr;
std::atomic<int> g_hostFaults{0};
void HostFaultHandler(int, siginfo_t* si, void*)
{
    ++g_hostFaults;
    if (static_cast<char*>(si->si_addr) == g_guardPage) ::mprotect(g_guardPage, 4096, PROT_READ | PROT_WRITE);
}
} // namespace

TEST(WendrelDriver, HostFaultsStayTheHostsAndCloseRestoresItsHandlers)
{
    Plant plant("CitrixClientEntryPoint = CitrixVirtChannelEchoTest\n");
    auto r = InChild([&] {
        plant.Isolate();
        struct sigaction host{};
        host.sa_sigaction = &HostFaultHandler;
        host.sa_flags = SA_SIGINFO;
        sigemptyset(&host.sa_mask);
        CHECK(::sigaction(SIGSEGV, &host, nullptr) == 0);
        auto handler = [] {
            struct sigaction now{};
            ::sigaction(SIGSEGV, nullptr, &now);
            return now.sa_sigaction;
        };
        SimConfig cfg;
        cfg.pollThread = false;
        SimClient sim(plant.so, cfg);
        for (int round = 1; round <= 2; ++round) {
            CHECK(sim.Open() == 0);
            CHECK(handler() != &HostFaultHandler);  // the crash hook is in place
            g_guardPage = static_cast<char*>(
                ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            CHECK(g_guardPage != MAP_FAILED);
            *reinterpret_cast<volatile char*>(g_guardPage) = 1;  // the host's handler opens it
            CHECK(g_hostFaults == round);
            CHECK(sim.Close() == 0);
            CHECK(handler() == &HostFaultHandler);
            ::munmap(g_guardPage, 4096);
        }
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.Tail(4000);
    EXPECT_FALSE(AnyFileHolds(plant.dir / "tmp", "Unhandled")) << r.Tail(4000);
}

// LeakSanitizer's switch (read at exit): a forked child that leaves the parent's
// objects alone, as it must, ends with them still allocated.
std::atomic<bool> g_noLeakCheck{false};
extern "C" int __lsan_is_turned_off() { return g_noLeakCheck ? 1 : 0; }

// A child that the host forks while the driver is open, and that ends with exit() or
// calls our close first: our exit handler, the module's destructor and the close have no
// threads of ours to end there, and must not wait for the parent's. A child forked after
// the parent's close opens and closes a driver of its own as usual.
TEST(WendrelDriver, ForkedChildOfAnOpenHostExitsAndClosesAtOnce)
{
    enum Mode { Exit, Close, OwnAfterParentClosed };
    for (const Mode mode : {Exit, Close, OwnAfterParentClosed}) {
        SCOPED_TRACE(mode);
        EnginePlant plant;
        auto r = InChild([&] {
            plant.IsolateWithFakeEngine("echo");
            SimConfig cfg;
            cfg.pollThread = false;
            SimClient sim(plant.so, cfg);
            CHECK(sim.Open() == 0);
            CHECK(ThreadsNamed("Bridge") == 1);
            if (mode == OwnAfterParentClosed) CHECK(sim.Close() == 0);
            std::fflush(nullptr);
            const pid_t child = ::fork();
            if (child == 0) {
                g_noLeakCheck = true;
                if (mode == Close && sim.Close() != 0) std::exit(8);
                if (mode == OwnAfterParentClosed) {
                    if (sim.Open() != 0 || ThreadsNamed("Bridge") != 1) std::exit(9);
                    if (sim.Close() != 0 || ThreadsNamed("Bridge") != 0) std::exit(10);
                }
                std::exit(7);
            }
            int st = 0;
            // The hang bound only; an exit or a close that hangs never ends at all.
            CHECK(WaitFor([&] { return ::waitpid(child, &st, WNOHANG) == child; }, 60000) ||
                  (::kill(child, SIGKILL), false));
            CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 7);
            if (mode == OwnAfterParentClosed) return 0;
            CHECK(ThreadsNamed("Bridge") == 1);  // the parent's driver is untouched
            CHECK(sim.Close() == 0);
            return 0;
        });
        EXPECT_EQ(r.status, 0) << r.Tail(4000);
    }
}

namespace {

// A point of the simulated client where a test sees a host's thread pass, and holds it
// while armed.
class HoldPoint
{
public:
    // At the point (the host's thread).
    void Pass()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_passes;
        m_held += m_armed;
        m_cv.notify_all();
        m_cv.wait(lock, [this] { return !m_armed; });
    }
    void Arm()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_armed = true;
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_armed = false;
        m_held = 0;
        m_cv.notify_all();
    }
    int Passes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_passes;
    }
    // Wait until the point has been passed more than `than` times, or a thread is held
    // there (hang bounds only).
    bool WaitPassed(int than) { return Wait([&] { return m_passes > than; }); }
    bool WaitHeld() { return Wait([&] { return m_held > 0; }); }

private:
    template<class P>
    bool Wait(P pred)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(CHangMs), pred);
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_passes = 0;
    int m_held = 0;
    bool m_armed = false;
};

// What a forked child's open gets when it may open a driver of its own: the simulated
// channel set-up refuses it, so that no thread is started in a forked child.
constexpr int COwnOpenRefused = 77;

// Forks, from the calling thread, one child that closes, one that opens and one that
// only exits. Each ends with 7 when its call answered as expected: the close 0; the open
// the busy code, or, where busyOnly is false, its own open's result.
std::vector<pid_t> ForkCloseOpenExit(SimClient& sim, bool busyOnly)
{
    std::vector<pid_t> pids;
    for (int what = 0; what < 3; ++what) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            g_noLeakCheck = true;
            if (what == 0 && sim.Close() != 0) std::exit(8);
            if (what == 1) {
                sim.SetOpenResult(COwnOpenRefused);
                const int rc = sim.Open();
                if (rc != CLIENT_ERROR_DRIVER_BAD_CONFIG && (busyOnly || rc != COwnOpenRefused)) std::exit(9);
            }
            std::exit(7);
        }
        pids.push_back(pid);
    }
    return pids;
}

// Whether every child ended with 7; the bound only ends a hang (those left are killed).
bool ChildrenEnded(std::vector<pid_t> pids, std::string& failed)
{
    bool ok = true;
    WaitFor([&] {
        for (auto it = pids.begin(); it != pids.end();) {
            int st = 0;
            if (::waitpid(*it, &st, WNOHANG) != *it) {
                ++it;
                continue;
            }
            if (!WIFEXITED(st) || WEXITSTATUS(st) != 7) {
                ok = false;
                failed += " status " + std::to_string(st);
            }
            it = pids.erase(it);
        }
        return pids.empty();
    }, 60000);
    for (const pid_t pid : pids) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        failed += " hung";
    }
    return ok && pids.empty();
}

// Whether the echo entry sends back what arrives (it echoes once its connected event
// has come, so the arrival is repeated until the echo is seen).
bool Echoes(SimClient& sim)
{
    const unsigned before = sim.Sends();
    const std::vector<uint8_t> block = Numbers(0, 4);
    return WaitFor([&] {
        sim.Arrive(block.data(), uint16_t(block.size()));
        return WaitFor([&] { return sim.Sends() > before; }, 20);
    });
}

} // namespace

// A host that forks on one thread while another opens or closes the plug-in: whatever
// the moment, its children close, open and exit at once, and the parent's driver goes
// on. Each open and close is held at a point inside our lock (the channel set-up, a
// close waiting for a sender that the channel holds), and then swept by forks at a
// series of delays. A child forked after the parent's close has ended opens a driver of
// its own.
TEST(WendrelDriver, ForkedChildrenOfAHostInsideAnOpenOrACloseAnswerAtOnce)
{
    Plant plant("CitrixClientEntryPoint = CitrixVirtChannelEchoTest\n");
    auto r = InChild([&] {
        plant.Isolate();
        HoldPoint atOpen, atSend;
        SimConfig cfg;
        cfg.pollThread = false;
        cfg.onChannelOpen = [&] { atOpen.Pass(); };
        cfg.onSend = [&] { atSend.Pass(); };
        SimClient sim(plant.so, cfg);
        std::string failed;
        auto check = [&](bool ok, const std::string& what) {
            if (!ok) failed += " [" + what + "]";
        };
        // Delays of the sweep, from the moment the operation is known to have begun.
#if defined(__SANITIZE_THREAD__)
        const int CStepUs = 750;  // each child costs the sanitizer's runtime a lot more
#else
        const int CStepUs = 250;
#endif
        std::vector<int> delaysUs{-1};  // -1: held at the point
        for (int us = 0; us <= 3000; us += CStepUs) delaysUs.push_back(us);
        for (const int us : delaysUs) {
            const std::string round = std::to_string(us) + " us";
            // The open: forked once the open reached the channel set-up (held there, or
            // after the delay while it goes on).
            if (us < 0) atOpen.Arm();
            const int passes = atOpen.Passes();
            std::vector<pid_t> children;
            std::thread forker([&] {
                if (!atOpen.WaitPassed(passes)) return;
                if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
                children = ForkCloseOpenExit(sim, true);
                atOpen.Release();
            });
            check(sim.Open() == 0, "open " + round);
            forker.join();
            check(ChildrenEnded(children, failed), "children of the open " + round);
            check(ThreadsNamed("EchoServer") == 1 && Echoes(sim), "session after the open " + round);
            // The close: the echo entry's sender is held by the channel, so the close
            // waits for it inside our lock. Held: forked once the close has taken the
            // core (a poll finds none); swept: forked after the delay from the close's
            // call, the sender released after the forks. Either way the close cannot
            // end before the forks.
            atSend.Arm();
            const std::vector<uint8_t> block = Numbers(0, 4);
            sim.Arrive(block.data(), uint16_t(block.size()));
            check(atSend.WaitHeld(), "sender held " + round);
            std::atomic<bool> closing{false};
            forker = std::thread([&] {
                while (!closing) std::this_thread::yield();
                if (us < 0) check(WaitFor([&] { return sim.Poll() == CLIENT_ERROR_NO_DRIVER_POLL; }), "close held");
                else std::this_thread::sleep_for(std::chrono::microseconds(us));
                children = ForkCloseOpenExit(sim, true);
                atSend.Release();
            });
            closing = true;
            check(sim.Close() == 0, "close " + round);
            forker.join();
            check(ChildrenEnded(children, failed), "children of the close " + round);
            check(ThreadsNamed("EchoServer") == 0, "no entry after the close " + round);
            // The close without a hold, swept to its end and beyond: a child forked
            // after the close has ended opens a driver of its own.
            if (us < 0) continue;
            check(sim.Open() == 0, "open again " + round);
            std::atomic<bool> go{false};
            forker = std::thread([&] {
                while (!go) std::this_thread::yield();
                std::this_thread::sleep_for(std::chrono::microseconds(us));
                children = ForkCloseOpenExit(sim, false);
            });
            go = true;
            check(sim.Close() == 0, "unheld close " + round);
            forker.join();
            check(ChildrenEnded(children, failed), "children of the unheld close " + round);
        }
        if (!failed.empty()) std::fprintf(stderr, "failed:%s\n", failed.c_str());
        return failed.empty() ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0) << r.Tail(4000);
}

namespace {

// A UDP socket on a loopback port of its own: the destination of "LogToUdp".
struct UdpSink
{
    UdpSink()
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~UdpSink() { ::close(fd); }
    // Whether a datagram holding text arrives (waits on the socket, hang bound only).
    bool Receives(const std::string& text, int limitMs = CHangMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        char buf[2048];
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0 && std::string(buf, size_t(n)).find(text) != std::string::npos) return true;
        }
        return false;
    }
    // Forgets what arrived so far.
    void Drain()
    {
        char buf[2048];
        while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {}
    }
    int fd = -1;
    uint16_t port = 0;
};

} // namespace

// The UDP log output ends with the close and comes back with the next open.
TEST(WendrelDriver, UdpLogComesBackAfterACloseAndAReopen)
{
    UdpSink sink;
    Plant plant("CitrixClientEntryPoint = CitrixVirtChannelEchoTest\nLogToUdp = 127.0.0.1:" +
                std::to_string(sink.port) + "\n");
    auto r = InChild([&] {
        plant.Isolate();
        SimConfig cfg;
        cfg.pollThread = false;
        SimClient sim(plant.so, cfg);
        for (int round = 1; round <= 3; ++round) {
            CHECK(sim.Open() == 0);
            // Every open logs the entry it starts.
            CHECK(sink.Receives("Entry: CitrixVirtChannelEchoTest"));
            CHECK(sim.Close() == 0);
            sink.Drain();
        }
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.Tail(4000);
}

// Two copies of the module opened a, b and closed a, b: b put back the handler it found,
// a's, which a had uninstalled already. A host fault then stays the host's: its handler
// takes it, or without one the process ends by the signal, with no report of ours.
TEST(WendrelDriver, HostFaultAfterTwoCopiesClosedIsNotOurCrash)
{
    for (const bool hostHandler : {true, false}) {
        SCOPED_TRACE(hostHandler ? "host handler" : "default action");
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || defined(__has_feature)
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
        // A sanitizer's runtime takes the default action's fault itself and reports it.
        if (!hostHandler) continue;
#endif
#endif
        Plant plant("CitrixClientEntryPoint = CitrixVirtChannelEchoTest\n");
        const std::string second = (plant.dir / "libWendrel2.so").string();
        fs::copy_file(plant.so, second);
        auto r = InChild([&] {
            plant.Isolate();
            if (hostHandler) {
                struct sigaction host{};
                host.sa_sigaction = &HostFaultHandler;
                host.sa_flags = SA_SIGINFO;
                sigemptyset(&host.sa_mask);
                CHECK(::sigaction(SIGSEGV, &host, nullptr) == 0);
            }
            SimConfig cfg;
            cfg.pollThread = false;
            SimClient a(plant.so, cfg);
            SimClient b(second, cfg);
            CHECK(a.Handle() != b.Handle());  // two copies
            CHECK(a.Open() == 0);
            CHECK(b.Open() == 0);
            CHECK(a.Close() == 0);
            CHECK(b.Close() == 0);
            g_guardPage = static_cast<char*>(::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            CHECK(g_guardPage != MAP_FAILED);
            std::fflush(nullptr);
            *reinterpret_cast<volatile char*>(g_guardPage) = 1;  // mended by the host's handler, if any
            CHECK(g_hostFaults == 1);
            return 0;
        });
        EXPECT_EQ(r.status, hostHandler ? 0 : 128 + SIGSEGV) << r.Tail(4000);
        EXPECT_EQ(r.out.find("Aborted!"), std::string::npos) << r.Tail(4000);
        EXPECT_FALSE(AnyFileHolds(plant.dir / "tmp", "Unhandled")) << r.Tail(4000);
    }
}

// The host closes the driver with the session up and opens it again on the same channel:
// the desk hears the disconnect request before the new session's connect, so it takes
// that connect at once instead of spending it on closing the old session.
TEST(WendrelBridge, CloseSendsTheDisconnectRequestAndTheReopenConnectsAtOnce)
{
    EnginePlant plant;
    auto r = InChild([&] {
        plant.IsolateWithFakeEngine("echo");
        SimClient sim(plant.so, SimConfig{});
        sim.Polling(true);
        CHECK(sim.Open() == 0);
        Desk desk(sim, plant.dir / "desk.txt", {"--seconds", CPeerHangS});
        CHECK(desk.pid > 0);
        CHECK(WaitFor([&] { return Lines(desk.Text(), "connected ") == 1; }));
        CHECK(sim.Close() == 0);
        const auto reopened = std::chrono::steady_clock::now();
        CHECK(sim.Open() == 0);
        CHECK(WaitFor([&] { return Lines(desk.Text(), "connected ") == 2; }));
        // The figure, not the verdict: a loaded machine may take longer.
        std::printf("reopen to connected: %lld ms\n",
                    (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                      reopened).count());
        CHECK(sim.Close() == 0);
        sim.StopChannel();
        ::close(desk.channel);
        const std::string text = desk.Text();
        std::printf("desk:\n%s", text.c_str());
        // The old session ended by our request, before the second connect.
        const auto disc = text.find("disconnected dcDiscRemote");
        CHECK(disc != std::string::npos);
        CHECK(disc < text.rfind("\nconnected "));
        CHECK(text.find("dcWrongHeader") == std::string::npos);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.Tail(6000);
    const auto figure = r.out.find("reopen to connected");
    if (figure != std::string::npos) std::printf("%s\n", r.out.substr(figure, r.out.find('\n', figure) - figure).c_str());
}
