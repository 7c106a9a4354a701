#include <benchmark/benchmark.h>

#include "ESS/Exception.h"

// The cost of raising and catching one exception through the hook chain, beside a
// plain std::runtime_error.
static void BM_EssThrowCatch(benchmark::State& state)
{
    for (auto _ : state) {
        try { ESS_THROW_MSG(ESS::Exception, L"x"); }
        catch (const ESS::Exception& e) { benchmark::DoNotOptimize(&e); }
    }
}
BENCHMARK(BM_EssThrowCatch);

static void BM_StdThrowCatch(benchmark::State& state)
{
    for (auto _ : state) {
        try { throw std::runtime_error("x"); }
        catch (const std::exception& e) { benchmark::DoNotOptimize(&e); }
    }
}
BENCHMARK(BM_StdThrowCatch);
