/*
 * Times stack traces as text with a cold and a warm symbol cache, beside the bare address walk and
 * glibc's calls. The cache outlives a single call, so the cold case empties it before each trace
 * and the warm case fills it once before its loop.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <execinfo.h>

#include "Platform/Base/StackTrace.h"

#include "../BenchSmoke.h"

// The first trace of a process loads the symbol tables and debug information; later
// traces reuse them. glibc's backtrace + backtrace_symbols (no lines, no demangling) is
// the reference.

static void BM_StackTraceFirst(benchmark::State& state)
{
    for (auto _ : state) {
        // The clock stands still here, so dropping the cache is not billed to the trace.
        state.PauseTiming();
        Platform::ReleaseSymbolCache();
        state.ResumeTiming();
        benchmark::DoNotOptimize(Platform::GetStackTraceText());
    }
}
BENCHMARK(BM_StackTraceFirst)->Unit(benchmark::kMillisecond)->Iterations(KtBench::Iterations(5));

static void BM_StackTraceLater(benchmark::State& state)
{
    Platform::GetStackTraceText();
    for (auto _ : state) benchmark::DoNotOptimize(Platform::GetStackTraceText());
}
BENCHMARK(BM_StackTraceLater)->Unit(benchmark::kMicrosecond);

static void BM_CaptureAddressesOnly(benchmark::State& state)
{
    uintptr_t frames[128];
    for (auto _ : state) benchmark::DoNotOptimize(Platform::CaptureStackAddresses(nullptr, frames, 128));
}
BENCHMARK(BM_CaptureAddressesOnly)->Unit(benchmark::kMicrosecond);

static void BM_GlibcBacktraceSymbols(benchmark::State& state)
{
    void* frames[128];
    for (auto _ : state) {
        int n = backtrace(frames, 128);
        char** names = backtrace_symbols(frames, n);
        benchmark::DoNotOptimize(names);
        // backtrace_symbols returns one malloc'ed block holding pointers and strings, so a single
        // free releases it.
        std::free(names);
    }
}
BENCHMARK(BM_GlibcBacktraceSymbols)->Unit(benchmark::kMicrosecond);
