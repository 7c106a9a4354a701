// The stream: inter-packet interval of our sender and of GStreamer's
// rtppcmupay, measured by the same receiver in the same run; receive plus
// decode per packet next to the decoder called directly.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "../BenchSmoke.h"
#include "PjMediaCore/StreamInternal.h"
#include "PjMediaCore/pjmedia.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Receiver {
    int fd;
    uint16_t port;
    Receiver()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t l = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
        port = ntohs(a.sin_port);
    }
    ~Receiver() { close(fd); }
    // Arrival times of packets over seconds (after the first packet).
    std::vector<double> Collect(double seconds)
    {
        std::vector<double> t;
        char buf[2048];
        Clock::time_point end{};
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1) break;
            recv(fd, buf, sizeof(buf), 0);
            const auto now = Clock::now();
            if (t.empty()) end = now + std::chrono::milliseconds(int(seconds * 1000));
            t.push_back(std::chrono::duration<double, std::milli>(now.time_since_epoch()).count());
            if (now > end) break;
        }
        return t;
    }
};

void Report(benchmark::State& state, const std::vector<double>& t, double ptime)
{
    std::vector<double> dev;
    for (size_t i = 1; i < t.size(); ++i) dev.push_back(std::fabs((t[i] - t[i - 1]) - ptime));
    std::sort(dev.begin(), dev.end());
    state.counters["packets"] = double(t.size());
    state.counters["mean_ms"] = t.size() > 1 ? (t.back() - t.front()) / double(t.size() - 1) : 0;
    state.counters["p99_dev_ms"] = dev.empty() ? 0 : dev[std::min(dev.size() - 1, size_t(dev.size() * 0.99))];
}

struct StreamCore {
    pj_caching_pool cp;
    pjmedia_endpt* endpt = nullptr;
    StreamCore()
    {
        pj_init();
        pj_caching_pool_init(&cp, nullptr, 0);
        pjmedia_endpt_create(&cp.factory, nullptr, 1, &endpt);
        pjmedia_codec_register_audio_codecs(endpt, nullptr);
    }
};
StreamCore& TheStreamCore()
{
    static StreamCore c;
    return c;
}

struct PcmuStream {
    pjmedia_transport* tp = nullptr;
    pjmedia_stream* stream = nullptr;
    pjmedia_port* port = nullptr;
    pj_pool_t* pool = nullptr;
    explicit PcmuStream(uint16_t remotePort)
    {
        pjmedia_endpt* e = TheStreamCore().endpt;
        pool = pjmedia_endpt_create_pool(e, "bench", 4096, 4096);
        pjmedia_transport_udp_create3(e, PJ_AF_INET, "bench", nullptr, 0, 0, &tp);
        std::string text = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
                           std::to_string(remotePort) + " RTP/AVP 0\r\n";
        pjmedia_sdp_session* s;
        pjmedia_sdp_parse(pool, text.data(), text.size(), &s);
        pjmedia_stream_info si;
        pjmedia_stream_info_from_sdp(&si, pool, e, s, s, 0);
        pjmedia_stream_create(e, pool, &si, tp, nullptr, &stream);
        pjmedia_stream_start(stream);
        pjmedia_stream_get_port(stream, &port);
    }
    ~PcmuStream()
    {
        pjmedia_stream_destroy(stream);
        pjmedia_transport_close(tp);
        pj_pool_release(pool);
    }
};

// Our sender clocked like the device thread clocks it: a put every 20 ms.
void BM_SenderInterval_Ours(benchmark::State& state)
{
    for (auto _ : state) {
        Receiver rx;
        PcmuStream s(rx.port);
        std::thread clock([&] {
            std::vector<int16_t> pcm(160, 1000);
            auto next = Clock::now();
            for (int i = 0; i < 110; ++i) {
                pjmedia_frame f{PJMEDIA_FRAME_TYPE_AUDIO, pcm.data(), 320, {}, 0};
                pjmedia_port_put_frame(s.port, &f);
                next += std::chrono::milliseconds(20);
                std::this_thread::sleep_until(next);
            }
        });
        const auto t = rx.Collect(2.0);
        clock.join();
        Report(state, t, 20.0);
    }
}
BENCHMARK(BM_SenderInterval_Ours)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SenderInterval_GstRtppcmupay(benchmark::State& state)
{
    for (auto _ : state) {
        Receiver rx;
        const std::string cmd = "exec gst-launch-1.0 -q audiotestsrc is-live=true samplesperbuffer=160 ! "
                                "audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay ! udpsink host=127.0.0.1 port=" +
                                std::to_string(rx.port);
        const pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        const auto t = rx.Collect(2.0);
        kill(pid, SIGINT);
        waitpid(pid, nullptr, 0);
        Report(state, t, 20.0);
    }
}
BENCHMARK(BM_SenderInterval_GstRtppcmupay)->Iterations(1)->Unit(benchmark::kMillisecond);

// Receive path (decode, validation, parse, jitter buffer) plus playback of one
// PCMU packet, next to the PCMU decoder alone.
void BM_Ours_ReceiveAndDecode(benchmark::State& state)
{
    Receiver sink;
    PcmuStream s(sink.port);
    std::vector<uint8_t> pkt(12 + 160, 0xD5);
    pkt[0] = 0x80;
    std::vector<int16_t> out(160);
    uint16_t seq = 0;
    uint32_t ts = 0;
    for (auto _ : state) {
        pkt[2] = uint8_t(seq >> 8);
        pkt[3] = uint8_t(seq);
        pkt[4] = uint8_t(ts >> 24);
        pkt[5] = uint8_t(ts >> 16);
        pkt[6] = uint8_t(ts >> 8);
        pkt[7] = uint8_t(ts);
        PjMediaCore::StreamReceiveRtp(s.stream, pkt.data(), pkt.size());
        pjmedia_frame f{PJMEDIA_FRAME_TYPE_NONE, out.data(), 320, {}, 0};
        pjmedia_port_get_frame(s.port, &f);
        benchmark::DoNotOptimize(out.data());
        ++seq;
        ts += 160;
    }
}
BENCHMARK(BM_Ours_ReceiveAndDecode);

// The media core's first codec (PCMU) opened with its defaults, for the
// benchmarks that drive a codec directly.
struct OpenPcmu
{
    OpenPcmu()
    {
        mgr = pjmedia_endpt_get_codec_mgr(TheStreamCore().endpt);
        const pjmedia_codec_info* info;
        pjmedia_codec_mgr_get_codec_info(mgr, 0, &info);
        pjmedia_codec_param p;
        pjmedia_codec_mgr_get_default_param(mgr, info, &p);
        pjmedia_codec_mgr_alloc_codec(mgr, info, &codec);
        codec->op->open(codec, &p);
    }
    ~OpenPcmu()
    {
        codec->op->close(codec);
        pjmedia_codec_mgr_dealloc_codec(mgr, codec);
    }
    OpenPcmu(const OpenPcmu&) = delete;
    OpenPcmu& operator=(const OpenPcmu&) = delete;

    pjmedia_codec_mgr* mgr = nullptr;
    pjmedia_codec* codec = nullptr;
};

void BM_Direct_PcmuDecode(benchmark::State& state)
{
    OpenPcmu pcmu;
    pjmedia_codec* c = pcmu.codec;
    std::vector<uint8_t> in(160, 0xD5);
    std::vector<int16_t> out(160);
    for (auto _ : state) {
        pjmedia_frame i{PJMEDIA_FRAME_TYPE_AUDIO, in.data(), 160, {}, 0};
        pjmedia_frame o{PJMEDIA_FRAME_TYPE_NONE, out.data(), 0, {}, 0};
        c->op->decode(c, &i, 320, &o);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Direct_PcmuDecode);

// Clock drift: one simulated hour of a 630 Hz tone in 20 ms PCMU packets from
// a sender whose clock runs ppm (parts per million) slower (> 0) or faster
// than the device's, the stream read every 20 ms of device time. Ours keeps
// the playout delay by pitch-aligned shortening and stretching; the reference
// is the jitter buffer as it was (its own drops, the device running dry),
// switched on in the same stream. Counters: hard_cuts (received frames the
// jitter buffer dropped), dry_outs (reads that found it empty and were
// concealed), changes (pitch-aligned shortenings and stretchings), disturbed
// (20 ms blocks across frame boundaries whose tone share fell below 0.9: what a listener hears as a
// click or a gap), and the playout delay's bounds in ms after the first 10 s.
void DriftHour(benchmark::State& state, bool smooth)
{
    const double ppm = double(state.range(0));
    const double seconds = KtBench::Smoke() ? 60 : 3600;
    OpenPcmu pcmu;
    pjmedia_codec* encoder = pcmu.codec;
    // 630 Hz: 12.6 cycles a frame, so a dropped or repeated frame jumps in phase.
    constexpr double kFreq = 630;
    const double c = 2 * std::cos(2 * M_PI * kFreq / 8000.0);
    std::vector<int16_t> pcm(160);
    for (auto _ : state) {
        Receiver sink;
        PcmuStream s(sink.port);
        PjMediaCore::StreamSetSmoothPlayout(s.stream, smooth);
        std::vector<uint8_t> pkt(12 + 160);
        pkt[0] = 0x80;
        std::vector<int16_t> out(160), window(160);
        const double period = 20.0 * (1 + ppm * 1e-6);  // the sender's 20 ms in device time
        unsigned long sent = 0, disturbed = 0;
        double minHeld = 1e9, maxHeld = 0;
        const unsigned long reads = (unsigned long)(seconds * 50);
        for (unsigned long k = 0; k < reads; ++k) {
            for (; double(sent) * period <= double(k) * 20.0; ++sent) {
                const uint16_t seq = uint16_t(sent);
                const uint32_t ts = uint32_t(sent * 160);
                pkt[2] = uint8_t(seq >> 8);
                pkt[3] = uint8_t(seq);
                pkt[4] = uint8_t(ts >> 24);
                pkt[5] = uint8_t(ts >> 16);
                pkt[6] = uint8_t(ts >> 8);
                pkt[7] = uint8_t(ts);
                for (unsigned i = 0; i < 160; ++i)
                    pcm[i] = int16_t(std::lround(8000 * std::sin(2 * M_PI * kFreq * double(sent * 160 + i) / 8000.0)));
                pjmedia_frame in{PJMEDIA_FRAME_TYPE_AUDIO, pcm.data(), 320, {}, 0};
                pjmedia_frame enc{PJMEDIA_FRAME_TYPE_NONE, pkt.data() + 12, 0, {}, 0};
                encoder->op->encode(encoder, &in, 160, &enc);
                PjMediaCore::StreamReceiveRtp(s.stream, pkt.data(), pkt.size());
            }
            pjmedia_frame f{PJMEDIA_FRAME_TYPE_NONE, out.data(), 320, {}, 0};
            pjmedia_port_get_frame(s.port, &f);
            // The block straddles the frame boundary, where a drop or a gap jumps.
            std::copy(out.begin(), out.begin() + 80, window.begin() + 80);
            const std::vector<int16_t> block = window;
            std::copy(out.begin() + 80, out.end(), window.begin());
            if (k < 500) continue;  // start-up
            double s1 = 0, s2 = 0, energy = 0;
            for (int16_t x : block) {
                const double s0 = x + c * s1 - s2;
                s2 = s1;
                s1 = s0;
                energy += double(x) * x;
            }
            const double share = energy > 0 ? 2 * (s1 * s1 + s2 * s2 - c * s1 * s2) / (160 * energy) : 0;
            disturbed += share < 0.9;
            const double held = double(PjMediaCore::StreamGetPlayoutStats(s.stream).heldSamples) / 8.0;
            minHeld = std::min(minHeld, held);
            maxHeld = std::max(maxHeld, held);
        }
        const PjMediaCore::PlayoutStats st = PjMediaCore::StreamGetPlayoutStats(s.stream);
        state.counters["hard_cuts"] = double(st.jbDiscarded);
        state.counters["dry_outs"] = double(st.emptyReads);
        state.counters["changes"] = double(st.shortened + st.stretched);
        state.counters["disturbed"] = double(disturbed);
        state.counters["delay_min_ms"] = minHeld;
        state.counters["delay_max_ms"] = maxHeld;
    }
}
void BM_DriftHour_Ours(benchmark::State& state) { DriftHour(state, true); }
void BM_DriftHour_Reference(benchmark::State& state) { DriftHour(state, false); }
BENCHMARK(BM_DriftHour_Ours)->Arg(1000)->Arg(-1000)->Arg(100)->Arg(-100)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DriftHour_Reference)->Arg(1000)->Arg(-1000)->Arg(100)->Arg(-100)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
