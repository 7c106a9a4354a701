// The audio gap an RTP peer sees while a call is moved to another pair of devices: the
// whole media object rebuilt (endpoint, device lists, driver, stream restarted, state
// applied), as the device switch does, next to a plain stop and start of the same stream
// on the same media object. Null audio backend in real time, PCMU over loopback; the
// time per iteration is the gap between the last packet of the old stream and the first
// of the new one at the peer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "AppUtils/Core/AppConfig.h"
#include "KtLogV2/KtLogRootV2.h"
#include "PjsAudioDev/MatchPjAndSysAudioDevs.h"
#include "VdiHalvox/PjMedia.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "VdiHalvox/tests/MediaDoubles.h"

#include "../BenchSmoke.h"

namespace {

using VdiHalvoxTest::NullClient;
using VdiHalvoxTest::NullLevel;

using Clock = std::chrono::steady_clock;

// The peer: one socket; a thread notes the arrival time and SSRC of every packet.
class Peer
{
public:
    Peer()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        timeval tv{0, 50000};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        m_thread = std::thread([this] { Run(); });
    }
    ~Peer()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    int Port() const { return m_port; }

    // The SSRC of the latest packet (0 before any).
    uint32_t Current()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ssrc;
    }
    // Waits for a packet of another SSRC than old; the gap to old's last packet, or
    // nothing when no new stream is heard within 20 s.
    std::optional<std::chrono::duration<double>> GapFrom(uint32_t old)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_ssrc != 0 && m_ssrc != old) return m_firstOfCurrent - m_lastOfPrevious;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return std::nullopt;
    }

private:
    void Run()
    {
        char buf[2048];
        while (!m_stop) {
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n < 12 || (uint8_t(buf[0]) >> 6) != 2) continue;
            const uint8_t pt = uint8_t(buf[1]) & 0x7F;
            if (pt >= 72 && pt <= 76) continue;  // RTCP
            uint32_t ssrc;
            std::memcpy(&ssrc, buf + 8, 4);
            ssrc = ntohl(ssrc);
            const auto now = Clock::now();
            std::lock_guard<std::mutex> lock(m_mutex);
            if (ssrc != m_ssrc) {
                m_lastOfPrevious = m_last;
                m_firstOfCurrent = now;
                m_ssrc = ssrc;
            }
            m_last = now;
        }
    }

    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    uint32_t m_ssrc = 0;
    Clock::time_point m_last, m_lastOfPrevious, m_firstOfCurrent;
    std::thread m_thread;
};

KtLogV2::Log& SwitchGapLog()
{
    static KtLogV2::LogRoot root{[](KtLogV2::LogDirections&) {}};
    static KtLogV2::Log log{root.RootLog(), "Bench"};
    return log;
}

// The engine's thread with one media object, a config and one call to the peer.
struct Engine
{
    iCore::MsgThread thread{"Halvox"};
    NullClient client;
    NullLevel level;
    std::string cfgPath;
    std::optional<AppUtils::AppConfig> cfg;
    std::unique_ptr<VdiHalvox::PjMedia> media;
    HalvoxControl::StreamStartData call;

    Engine(int peerPort, const char* backend)
    {
        setenv("HALVOX_AUDIO_BACKEND", backend, 1);
        setenv("HALVOX_AUDIO_PACING", "realtime", 1);
        const char* tmp = std::getenv("TMPDIR");
        cfgPath = std::string(tmp ? tmp : "/tmp") + "/switchgap_" + std::to_string(::getpid()) + ".ini";
        std::ofstream(cfgPath, std::ios::trunc) << "";
        AppUtils::AppConfigParams p;
        p.m_configName = std::wstring(cfgPath.begin(), cfgPath.end());
        cfg.emplace(p);
        const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                "m=audio " + std::to_string(peerPort) +
                                " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=ptime:20\r\n";
        call.m_name = "call";
        call.m_localSdp = sdp;
        call.m_remoteSdp = sdp;
        On([this] {
            Build();
            media->StartStream(call);
        });
    }
    ~Engine()
    {
        On([this] { media.reset(); });
        std::remove(cfgPath.c_str());
    }

    void On(const boost::function<void()>& fn) { iCore::MsgThreadFnBlocked(thread, fn); }

    void Build()
    {
        media = std::make_unique<VdiHalvox::PjMedia>(SwitchGapLog(), client, level);
        media->SetSndDevice(L"", L"", *cfg, boost::none);
    }

    // What the device switch does to the media object.
    void Switch()
    {
        On([this] {
            const auto streams = media->StartedStreams();
            HalvoxControl::GlobalState state;
            state.m_muted = media->Muted();
            state.m_micTrackiinkEnabled = media->MicTracking();
            media.reset();
            media = std::make_unique<VdiHalvox::PjMedia>(SwitchGapLog(), client, level);
            const auto mics = PjsAudioDev::MatchPjAndSysAudioDevs::BuildAudioDevList(
                SwitchGapLog(), static_cast<const PlatformMedia::AudioDeviceWatcher*>(nullptr), true);
            const auto spks = PjsAudioDev::MatchPjAndSysAudioDevs::BuildAudioDevList(
                SwitchGapLog(), static_cast<const PlatformMedia::AudioDeviceWatcher*>(nullptr), false);
            media->SetSndDevice(PjsAudioDev::ResolveToPjNameOrDefault(mics, L""),
                                PjsAudioDev::ResolveToPjNameOrDefault(spks, L""), *cfg, boost::none);
            for (const auto& s : streams) media->StartStream(s);
            media->ApplyState(state);
        });
    }

    void StopStart()
    {
        On([this] {
            media->RemoveStream(call.m_name, false);
            media->StartStream(call);
        });
    }
};

template<bool rebuild>
void GapBench(benchmark::State& state, const char* backend)
{
    Peer peer;
    Engine engine(peer.Port(), backend);
    for (auto _ : state) {
        // A steady stream first.
        while (peer.Current() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const uint32_t old = peer.Current();
        if (rebuild) engine.Switch();
        else engine.StopStart();
        const auto gap = peer.GapFrom(old);
        if (!gap) {
            state.SkipWithError("no packet of a new stream");
            break;
        }
        state.SetIterationTime(gap->count());
    }
}

void BM_DeviceSwitchGap(benchmark::State& state) { GapBench<true>(state, "null"); }
void BM_StopStartGap(benchmark::State& state) { GapBench<false>(state, "null"); }

BENCHMARK(BM_DeviceSwitchGap)->UseManualTime()->Iterations(KtBench::Iterations(5))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopStartGap)->UseManualTime()->Iterations(KtBench::Iterations(5))->Unit(benchmark::kMillisecond);

} // namespace
