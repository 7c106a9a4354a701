// The DTMF detector port's cost per 20 ms frame on the thread that clocks the bridge
// (copy and two posts), beside the detection it hands to the engine thread (both
// receivers over the same frame, as if run inline). Items per second are frames.
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "KtDsp/DtmfDetector.h"
#include "KtDsp/DtmfGenerator.h"
#include "KtLogV2/KtLogNodeV2.h"
#include "KtLogV2/KtLogRootV2.h"
#include "../BenchLog.h"
#include "PjShared/PjDtmfDetector.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace {

// Every digit once in the DTMF player's tones, in 160-sample frames.
std::vector<short> Signal()
{
    KtDsp::DtmfGenerator g(KtDsp::DtmfGeneratorProfile{});
    g.Add("0123456789*#ABCD");
    std::vector<short> s;
    while (g.SamplesLeft() > 0) s.push_back(short(g.NextSample()));
    s.resize(s.size() / 160 * 160);
    return s;
}

void BM_DetectorPortPutFrame(benchmark::State& state)
{
    const std::vector<short> sig = Signal();
    KtLogV2::Log& log = KtBench::QuietLog();
    iCore::MsgThread engine("Engine");
    std::unique_ptr<PjShared::PjDtmfDetector> det;
    size_t texts = 0;
    iCore::MsgThreadFnBlocked(engine, [&] {
        det.reset(new PjShared::PjDtmfDetector(log, [&](const std::string&) { ++texts; }));
    });
    pjmedia_port& port = det->Port();
    size_t off = 0, sincePause = 0;
    for (auto _ : state)
    {
        pjmedia_frame f{};
        f.type = PJMEDIA_FRAME_TYPE_AUDIO;
        f.buf = const_cast<short*>(sig.data() + off);
        f.size = 320;
        benchmark::DoNotOptimize(port.put_frame(&port, &f));
        off = (off + 160) % sig.size();
        if (++sincePause == 500)
        {
            // Let the engine thread catch up so the queue stays small (not timed).
            state.PauseTiming();
            iCore::MsgThreadFnBlocked(engine, [] {});
            sincePause = 0;
            state.ResumeTiming();
        }
    }
    iCore::MsgThreadFnBlocked(engine, [&] { det.reset(); });
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_DetectorPortPutFrame);

// What the port spares the bridge's thread: both receivers over the frame.
void BM_InlineDetectionPerFrame(benchmark::State& state)
{
    const std::vector<short> sig = Signal();
    KtDsp::DtmfDetectorProfile std, special;
    special.special = true;
    KtDsp::DtmfDetector a(std), b(special);
    size_t off = 0, found = 0;
    for (auto _ : state)
    {
        for (size_t i = off; i < off + 160; ++i)
        {
            a.PutSample(sig[i]);
            found += a.TakeDetected().size();
            b.PutSample(sig[i]);
            found += b.TakeDetected().size();
        }
        off = (off + 160) % sig.size();
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_InlineDetectionPerFrame);

} // namespace
