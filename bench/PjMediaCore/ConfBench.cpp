// One conference tick at 48 kHz (10 ms) with 1 to 64 ports, every port
// hearing the microphone and every other port and heard on the speaker (how
// calls join the bridge). Ports at the bridge's own format, or codec-rate
// ports (16 kHz, 20 ms) that the bridge resamples and re-frames. Next to it,
// the same frames summed and saturated by a plain loop per listener (the bridge's
// former mixing, quadratic in the ports; the tick now sums once and subtracts
// each listener's own frame), and SpeexDSP's
// resampler alone doing the per-port conversions of one tick.
// Each run reports p50 and p99 of one tick in microseconds and p99 as a share
// of the 10 ms budget.
#include <benchmark/benchmark.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <vector>

#include "PjMediaCore/pjmedia.h"

namespace {
constexpr unsigned kRate = 48000;
constexpr unsigned kSpf = 480;

std::vector<int16_t> Tone(unsigned samples, unsigned rate, double freq)
{
    std::vector<int16_t> v(samples);
    for (unsigned i = 0; i < samples; ++i) v[i] = int16_t(9000 * std::sin(2 * M_PI * freq * i / rate));
    return v;
}

// Times each iteration of body and reports the percentiles.
template <class F>
void Timed(benchmark::State& state, F&& body)
{
    std::vector<double> us;
    us.reserve(1 << 16);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        body();
        const auto t1 = std::chrono::steady_clock::now();
        if (us.size() < us.capacity()) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(us.begin(), us.end());
    const double p50 = us[us.size() / 2];
    const double p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    state.counters["p99_budget_pct"] = p99 / 10000.0 * 100.0;
}

struct BenchPort {
    pjmedia_port port{};
    std::vector<int16_t> tone;
    BenchPort(unsigned rate, unsigned spf, double freq) : tone(Tone(spf, rate, freq))
    {
        pj_str_t name = pj_str(const_cast<char*>("bench"));
        pjmedia_port_info_init(&port.info, &name, 0, rate, 1, 16, spf);
        port.port_data.pdata = this;
        port.get_frame = [](pjmedia_port* p, pjmedia_frame* f) -> pj_status_t {
            auto* self = static_cast<BenchPort*>(p->port_data.pdata);
            std::memcpy(f->buf, self->tone.data(), self->tone.size() * 2);
            f->type = PJMEDIA_FRAME_TYPE_AUDIO;
            return PJ_SUCCESS;
        };
        port.put_frame = [](pjmedia_port*, pjmedia_frame*) -> pj_status_t { return PJ_SUCCESS; };
    }
};

void ConfTick(benchmark::State& state, bool codecRate)
{
    const int n = int(state.range(0));
    pjmedia_conf* conf = nullptr;
    pjmedia_conf_create(nullptr, 72, kRate, 1, kSpf, 16, PJMEDIA_CONF_NO_DEVICE, &conf);
    std::deque<BenchPort> ports;
    std::vector<unsigned> slots;
    for (int i = 0; i < n; ++i) {
        ports.emplace_back(codecRate ? 16000 : kRate, codecRate ? 320 : kSpf, 300 + 50 * i);
        unsigned s = 0;
        pjmedia_conf_add_port(conf, nullptr, &ports.back().port, nullptr, &s);
        pjmedia_conf_connect_port(conf, 0, s, 0);
        pjmedia_conf_connect_port(conf, s, 0, 0);
        for (unsigned o : slots) {
            pjmedia_conf_connect_port(conf, s, o, 0);
            pjmedia_conf_connect_port(conf, o, s, 0);
        }
        slots.push_back(s);
    }
    pjmedia_port* master = pjmedia_conf_get_master_port(conf);
    std::vector<int16_t> mic = Tone(kSpf, kRate, 200), out(kSpf);
    Timed(state, [&] {
        pjmedia_frame in{};
        in.type = PJMEDIA_FRAME_TYPE_AUDIO;
        in.buf = mic.data();
        in.size = kSpf * 2;
        pjmedia_port_put_frame(master, &in);
        pjmedia_frame f{};
        f.buf = out.data();
        f.size = kSpf * 2;
        pjmedia_port_get_frame(master, &f);
        benchmark::DoNotOptimize(out.data());
    });
    for (unsigned s : slots) pjmedia_conf_remove_port(conf, s);
    pjmedia_conf_destroy(conf);
}

void BM_ConfTick(benchmark::State& state) { ConfTick(state, false); }
void BM_ConfTickCodecRatePorts(benchmark::State& state) { ConfTick(state, true); }

// The mixing alone: every one of n + 1 sinks gets the saturated sum of the
// other n frames.
void BM_PlainSumLoop(benchmark::State& state)
{
    const int n = int(state.range(0)) + 1;
    std::vector<std::vector<int16_t>> frames;
    for (int i = 0; i < n; ++i) frames.push_back(Tone(kSpf, kRate, 200 + 50 * i));
    std::vector<int32_t> acc(kSpf);
    std::vector<int16_t> out(kSpf);
    Timed(state, [&] {
        for (int sink = 0; sink < n; ++sink) {
            std::fill(acc.begin(), acc.end(), 0);
            for (int src = 0; src < n; ++src) {
                if (src == sink) continue;
                const int16_t* p = frames[size_t(src)].data();
                for (unsigned i = 0; i < kSpf; ++i) acc[i] += p[i];
            }
            for (unsigned i = 0; i < kSpf; ++i) out[i] = int16_t(std::clamp(acc[i], -32768, 32767));
            benchmark::DoNotOptimize(out.data());
        }
    });
}

// SpeexDSP alone: per port, 10 ms at 16 kHz up to 48 kHz and 10 ms at 48 kHz
// down to 16 kHz, the conversions one tick needs for codec-rate ports.
void BM_SpeexResamplerAlone(benchmark::State& state)
{
    const int n = int(state.range(0));
    std::vector<SpeexResamplerState*> up, down;
    int err = 0;
    for (int i = 0; i < n; ++i) {
        up.push_back(speex_resampler_init(1, 16000, kRate, SPEEX_RESAMPLER_QUALITY_VOIP, &err));
        down.push_back(speex_resampler_init(1, kRate, 16000, SPEEX_RESAMPLER_QUALITY_VOIP, &err));
    }
    std::vector<int16_t> in16 = Tone(160, 16000, 400), in48 = Tone(kSpf, kRate, 400), out48(kSpf + 8), out16(168);
    Timed(state, [&] {
        for (int i = 0; i < n; ++i) {
            spx_uint32_t inLen = 160, outLen = spx_uint32_t(out48.size());
            speex_resampler_process_int(up[size_t(i)], 0, in16.data(), &inLen, out48.data(), &outLen);
            inLen = kSpf;
            outLen = spx_uint32_t(out16.size());
            speex_resampler_process_int(down[size_t(i)], 0, in48.data(), &inLen, out16.data(), &outLen);
        }
        benchmark::DoNotOptimize(out48.data());
        benchmark::DoNotOptimize(out16.data());
    });
    for (auto* s : up) speex_resampler_destroy(s);
    for (auto* s : down) speex_resampler_destroy(s);
}
}  // namespace

BENCHMARK(BM_ConfTick)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(15)->Arg(64);
BENCHMARK(BM_PlainSumLoop)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(15)->Arg(64);
BENCHMARK(BM_ConfTickCodecRatePorts)->Arg(1)->Arg(4)->Arg(8)->Arg(15);
BENCHMARK(BM_SpeexResamplerAlone)->Arg(1)->Arg(4)->Arg(8)->Arg(15);
