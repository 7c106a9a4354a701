// One 20 ms frame of DTMF tones, with 1 to 100 000 digits queued: the cost of a frame
// must not depend on the length of the digit string.
#include <benchmark/benchmark.h>

#include "KtDsp/DtmfGenerator.h"

namespace {

void BM_DtmfFrame(benchmark::State& state)
{
    KtDsp::DtmfGenerator gen(KtDsp::DtmfGeneratorProfile{});
    const std::string digits(size_t(state.range(0)), '7');
    gen.Add(digits);
    short frame[160];
    for (auto _ : state)
    {
        if (gen.SamplesLeft() < 160) gen.Add(digits);
        for (short& s : frame) s = short(gen.NextSample());
        benchmark::DoNotOptimize(frame);
    }
}
BENCHMARK(BM_DtmfFrame)->Arg(1)->Arg(1000)->Arg(100000);

void BM_DtmfAdd(benchmark::State& state)
{
    const std::string digits(size_t(state.range(0)), '7');
    for (auto _ : state)
    {
        KtDsp::DtmfGenerator gen(KtDsp::DtmfGeneratorProfile{});
        gen.Add(digits);
        benchmark::DoNotOptimize(gen.SamplesLeft());
    }
}
BENCHMARK(BM_DtmfAdd)->Arg(1)->Arg(1000);

} // namespace
