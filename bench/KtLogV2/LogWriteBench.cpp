/*
 * Measures what one log record costs with no file or console behind it, for KtLogV2 beside spdlog,
 * in time and in calls of operator new. Each benchmark builds a logger that ends in a null output,
 * sets its level so that Info records are either dropped early or go the whole way, and hands one
 * logging call to Measure. Measure repeats that call and takes the difference of g_allocs, which
 * the replaced global operators update for the whole program. Work inside the lambda is therefore
 * counted, and set-up before Measure is not.
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include "AppUtils/Core/LogMsgTrimmer.h"
#include "KtLogV2/KtLogDirectionsV2.h"
#include "KtLogV2/KtLogRootV2.h"

// Calls of operator new made by the measured loop, per record (Qt allocates with
// malloc directly, so the active rows undercount; the inactive path calls nothing).
static std::atomic<long> g_allocs{0};

void* operator new(std::size_t n)
{
    // Relaxed order is enough because only the total matters; no other data is published through
    // this counter.
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like exhausted memory, so a request for zero
    // bytes asks for one.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Memory from the replaced new comes from malloc, so both forms of delete must hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace KtLogV2;

class NullSink : public IFormatter
{
public:
    std::wstring Format(const LogRecord& r) override
    {
        benchmark::DoNotOptimize(&r);
        return {};
    }
};

struct KtLogFixture
{
    LogRoot root{[](LogDirections& d) { d.Add({"null", std::make_shared<NullSink>(), std::make_shared<DevNull>()}); }};
    // log is initialised from root, so root must stay declared above it.
    Log log{root.RootLog(), "Bench"};
    KtLogFixture(std::uint32_t mask) { log.SetLevel(mask, false); }
};

std::shared_ptr<spdlog::logger> MakeSpdlog(spdlog::level::level_enum level)
{
    auto logger = std::make_shared<spdlog::logger>(
        "bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(level);
    return logger;
}

template<class Fn>
void Measure(benchmark::State& state, Fn&& fn)
{
    long before = g_allocs.load();
    for (auto _ : state) fn();
    // For example, 3000 calls of new over 1000 iterations are reported as 3 per record.
    state.counters["new_calls/record"] =
        benchmark::Counter(double(g_allocs.load() - before) / double(state.iterations()));
    state.SetItemsProcessed(state.iterations());
}

const std::string g_text = "some text";

} // namespace

// A record whose level the node disables: one alive check and one bit test.
static void BM_KtLog_InactiveAdd(benchmark::State& state)
{
    KtLogFixture f(0x3);
    int i = 0;
    Measure(state, [&] { f.log.Add(StdTags::Info, "value {} text {}", ++i, g_text); });
}
BENCHMARK(BM_KtLog_InactiveAdd);

static void BM_KtLog_InactiveStream(benchmark::State& state)
{
    KtLogFixture f(0x3);
    int i = 0;
    Measure(state, [&] { f.log.MakeStream(StdTags::Info) << "value " << ++i << g_text; });
}
BENCHMARK(BM_KtLog_InactiveStream);

static void BM_Spdlog_InactiveNullSink(benchmark::State& state)
{
    // The info call ranks below warn, so spdlog drops it before formatting.
    auto logger = MakeSpdlog(spdlog::level::warn);
    int i = 0;
    Measure(state, [&] { logger->info("value {} text {}", ++i, g_text); });
}
BENCHMARK(BM_Spdlog_InactiveNullSink);

// Active records: formatting, the record (time, thread, path) and delivery to a null output.
static void BM_KtLog_FormattedNullOutput(benchmark::State& state)
{
    KtLogFixture f(0xFFFFFFFF);
    int i = 0;
    Measure(state, [&] { f.log.Add(StdTags::Info, "value {} text {}", ++i, g_text); });
}
BENCHMARK(BM_KtLog_FormattedNullOutput);

static void BM_KtLog_FormattedWideNullOutput(benchmark::State& state)
{
    KtLogFixture f(0xFFFFFFFF);
    int i = 0;
    Measure(state, [&] { f.log.Add(StdTags::Info, L"value {} text {}", ++i, g_text); });
}
BENCHMARK(BM_KtLog_FormattedWideNullOutput);

static void BM_Spdlog_FormattedNullSink(benchmark::State& state)
{
    auto logger = MakeSpdlog(spdlog::level::trace);
    int i = 0;
    Measure(state, [&] { logger->info("value {} text {}", ++i, g_text); });
}
BENCHMARK(BM_Spdlog_FormattedNullSink);

// An active record of 1000 characters with trimming on (head 200, tail 100, the
// configuration's trimmer) beside the same record with trimming off.
static void TrimmedRecord(benchmark::State& state, bool trimming)
{
    KtLogFixture f(0xFFFFFFFF);
    AppUtils::SetLogTrimming(f.root, trimming,
                             trimming ? std::optional(AppUtils::TrimmLogMsgParam{200, 100}) : std::nullopt);
    // Built before Measure so that its own allocation stays out of the count.
    const std::wstring text(1000, L'x');
    Measure(state, [&] { f.log.Put(StdTags::Info, text, true); });
}
static void BM_KtLog_LongRecordTrimmingOff(benchmark::State& state) { TrimmedRecord(state, false); }
BENCHMARK(BM_KtLog_LongRecordTrimmingOff);
static void BM_KtLog_LongRecordTrimmingOn(benchmark::State& state) { TrimmedRecord(state, true); }
BENCHMARK(BM_KtLog_LongRecordTrimmingOn);
