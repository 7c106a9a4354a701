#include <benchmark/benchmark.h>

#include "ESS/Exception.h"
#include "Platform/Base/StackTrace.h"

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

// The first throw of a process: symbol tables not loaded. The trace is kept as addresses,
// so the throw itself loads nothing.
static void BM_EssThrowCatchColdSymbols(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        Platform::ReleaseSymbolCache();
        state.ResumeTiming();
        try { ESS_THROW_MSG(ESS::Exception, L"x"); }
        catch (const ESS::Exception& e) { benchmark::DoNotOptimize(&e); }
    }
}
BENCHMARK(BM_EssThrowCatchColdSymbols);

// Raising and printing: the trace's text is made when it is asked for.
static void BM_EssThrowCatchPrint(benchmark::State& state)
{
    for (auto _ : state) {
        try { ESS_THROW_MSG(ESS::Exception, L"x"); }
        catch (const ESS::Exception& e) { benchmark::DoNotOptimize(e.what()); }
    }
}
BENCHMARK(BM_EssThrowCatchPrint);

static void BM_StdThrowCatch(benchmark::State& state)
{
    for (auto _ : state) {
        try { throw std::runtime_error("x"); }
        catch (const std::exception& e) { benchmark::DoNotOptimize(&e); }
    }
}
BENCHMARK(BM_StdThrowCatch);
