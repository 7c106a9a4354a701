// Posted calls between two threads: throughput (the caller posts, a message thread runs)
// and post-to-run latency (one call in flight at a time), beside Boost.Asio's
// io_context::post doing the same work on a thread that runs the io_context.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include <boost/asio.hpp>

#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Counter : iCore::MsgObject
{
    using iCore::MsgObject::MsgObject;
    std::atomic<long> done{0};
};

void WaitFor(const std::atomic<long>& done, long target)
{
    while (done.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

// A message thread with one object on it, made and destroyed on that thread.
struct IcoreFixture
{
    iCore::MsgThread thread{"BenchMsg"};
    Counter* obj = nullptr;
    IcoreFixture()
    {
        iCore::MsgThreadFnBlocked(thread, [this] { obj = new Counter(thread); });
    }
    ~IcoreFixture()
    {
        iCore::MsgThreadFnBlocked(thread, [this] { delete obj; });
    }
};

void BM_MsgObjectPostThroughput(benchmark::State& state)
{
    IcoreFixture f;
    Counter* obj = f.obj;
    long posted = 0;
    for (auto _ : state) {
        obj->PutMsgToThread(iCore::MakeFunctorMsg(obj, [obj] { obj->done.fetch_add(1, std::memory_order_release); }),
                            false);
        ++posted;
    }
    WaitFor(obj->done, posted);
    state.SetItemsProcessed(posted);
}
BENCHMARK(BM_MsgObjectPostThroughput)->UseRealTime();

void BM_MsgThreadFnThroughput(benchmark::State& state)
{
    IcoreFixture f;
    Counter* obj = f.obj;
    long posted = 0;
    for (auto _ : state) {
        iCore::MsgThreadFn(f.thread, [obj] { obj->done.fetch_add(1, std::memory_order_release); });
        ++posted;
    }
    WaitFor(obj->done, posted);
    state.SetItemsProcessed(posted);
}
BENCHMARK(BM_MsgThreadFnThroughput)->UseRealTime();

struct AsioFixture
{
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::thread runner{[this] { io.run(); }};
    ~AsioFixture()
    {
        work.reset();
        runner.join();
    }
};

void BM_AsioPostThroughput(benchmark::State& state)
{
    AsioFixture f;
    std::atomic<long> done{0};
    long posted = 0;
    for (auto _ : state) {
        boost::asio::post(f.io, [&done] { done.fetch_add(1, std::memory_order_release); });
        ++posted;
    }
    WaitFor(done, posted);
    state.SetItemsProcessed(posted);
}
BENCHMARK(BM_AsioPostThroughput)->UseRealTime();

// Latency: each iteration posts one call stamped with the post time and waits until it
// has run; the counter reports the mean time from post to the start of the call.
template<class Post>
void MeasureLatency(benchmark::State& state, Post post)
{
    std::atomic<long> done{0};
    std::atomic<long long> totalNs{0};
    long n = 0;
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        post([t0, &done, &totalNs] {
            totalNs.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count(),
                              std::memory_order_relaxed);
            done.fetch_add(1, std::memory_order_release);
        });
        ++n;
        WaitFor(done, n);
    }
    state.counters["post_to_run_ns"] = n ? double(totalNs.load()) / double(n) : 0.0;
}

void BM_MsgObjectPostLatency(benchmark::State& state)
{
    IcoreFixture f;
    Counter* obj = f.obj;
    MeasureLatency(state, [obj](auto fn) { obj->PutMsgToThread(iCore::MakeFunctorMsg(obj, fn), false); });
}
BENCHMARK(BM_MsgObjectPostLatency)->UseRealTime();

void BM_AsioPostLatency(benchmark::State& state)
{
    AsioFixture f;
    MeasureLatency(state, [&f](auto fn) { boost::asio::post(f.io, fn); });
}
BENCHMARK(BM_AsioPostLatency)->UseRealTime();

} // namespace
