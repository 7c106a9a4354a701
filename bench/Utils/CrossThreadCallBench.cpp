// Round trip of a synchronous cross-thread call (post, run on the other thread, wait
// for the end) through the system's primitives, beside a plain mutex and condition
// variable handoff between two threads.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "Utils/BackgroundThread.h"
#include "Utils/Core/ThreadContext.h"

namespace {

const unsigned Infinite = 0xFFFFFFFFu;

void BM_BackgroundThreadExecSync(benchmark::State& state)
{
    auto bt = Utils::CreateBackgroundThread("Bench");
    int counter = 0;
    for (auto _ : state) bt->ExecSync([&counter] { ++counter; }, Infinite);
    benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_BackgroundThreadExecSync)->UseRealTime();

void BM_ThreadContextRunSync(benchmark::State& state)
{
    auto bt = Utils::CreateBackgroundThread("Bench");
    Utils::ThreadContext ctx([&bt](const boost::function<void()>& fn, int) { bt->Exec(fn); }, false);
    int counter = 0;
    for (auto _ : state) ctx.RunSync([&counter] { ++counter; }, Infinite);
    benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_ThreadContextRunSync)->UseRealTime();

// Reference: one request slot, one mutex, two condition variables.
void BM_PlainMutexCondvarHandoff(benchmark::State& state)
{
    std::mutex m;
    std::condition_variable toWorker, toCaller;
    bool request = false, done = false, stop = false;
    int counter = 0;
    std::thread worker([&] {
        std::unique_lock<std::mutex> l(m);
        for (;;) {
            toWorker.wait(l, [&] { return request || stop; });
            if (stop) return;
            request = false;
            ++counter;
            done = true;
            toCaller.notify_one();
        }
    });
    for (auto _ : state) {
        std::unique_lock<std::mutex> l(m);
        request = true;
        done = false;
        toWorker.notify_one();
        toCaller.wait(l, [&] { return done; });
    }
    {
        std::lock_guard<std::mutex> l(m);
        stop = true;
    }
    toWorker.notify_one();
    worker.join();
    benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_PlainMutexCondvarHandoff)->UseRealTime();

} // namespace
