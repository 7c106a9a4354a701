// A jittery link replayed through our jitter buffer and, in the same run,
// SpeexDSP's: 20 ms packets with normal jitter (sigma 30 ms around 50 ms), 3 %
// loss and 1 % reordering, read every 20 ms of a simulated clock (one minute per
// seed). Counters: lost (the trace's own losses), late (delivered packets never
// played: their turn had passed), concealed (reads after the first frame that
// gave none), concealed_per_lost, added_ms (mean time from arrival to play-out)
// against limit_ms (the trace's 97th-percentile delay plus one frame).
#include <benchmark/benchmark.h>
#include <speex/speex_jitter.h>

#include "PjMediaCore/pjmedia.h"
#include "PjMediaCore/tests/JitterTrace.h"

namespace {

constexpr unsigned kPackets = 3000;

void Report(benchmark::State& state, const PjTest::JitterTrace& t, const PjTest::ReplayFigures& f)
{
    state.counters["lost"] = t.lost;
    state.counters["late"] = f.lateDiscarded;
    state.counters["concealed"] = f.concealed;
    state.counters["concealed_per_lost"] = t.lost ? double(f.concealed) / t.lost : 0;
    state.counters["added_ms"] = f.meanAddedMs;
    state.counters["limit_ms"] = t.p97DelayMs + t.frameMs;
}

void BM_JitterTrace_Ours(benchmark::State& state)
{
    const PjTest::JitterTrace t = PjTest::MakeJitterTrace(uint32_t(state.range(0)), kPackets);
    for (auto _ : state) {
        pjmedia_jbuf* jb = nullptr;
        pj_str_t name = pj_str(const_cast<char*>("bench"));
        pjmedia_jbuf_create(nullptr, &name, 160, 20, 25, &jb);
        const char in[160] = {};
        char out[160];
        const PjTest::ReplayFigures f = PjTest::ReplayTrace(
            t, [&](unsigned seq) { pjmedia_jbuf_put_frame3(jb, in, sizeof(in), 0, int(seq), seq * 160, nullptr); },
            [&] {
                char type = 0;
                int seq = -1;
                pjmedia_jbuf_get_frame3(jb, out, nullptr, &type, nullptr, nullptr, &seq);
                return type == PJMEDIA_JB_NORMAL_FRAME ? seq : -1;
            });
        pjmedia_jbuf_destroy(jb);
        Report(state, t, f);
    }
}
BENCHMARK(BM_JitterTrace_Ours)->DenseRange(1, 4)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_JitterTrace_SpeexDsp(benchmark::State& state)
{
    const PjTest::JitterTrace t = PjTest::MakeJitterTrace(uint32_t(state.range(0)), kPackets);
    for (auto _ : state) {
        JitterBuffer* jb = jitter_buffer_init(160);
        char in[160] = {}, out[160];
        const PjTest::ReplayFigures f = PjTest::ReplayTrace(
            t,
            [&](unsigned seq) {
                JitterBufferPacket p{};
                p.data = in;
                p.len = sizeof(in);
                p.timestamp = seq * 160;
                p.span = 160;
                p.sequence = spx_uint16_t(seq);
                jitter_buffer_put(jb, &p);
            },
            [&] {
                JitterBufferPacket o{};
                o.data = out;
                o.len = sizeof(out);
                const int r = jitter_buffer_get(jb, &o, 160, nullptr);
                jitter_buffer_tick(jb);
                return r == JITTER_BUFFER_OK ? int(o.timestamp / 160) : -1;
            });
        jitter_buffer_destroy(jb);
        Report(state, t, f);
    }
}
BENCHMARK(BM_JitterTrace_SpeexDsp)->DenseRange(1, 4)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
