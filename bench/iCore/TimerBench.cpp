// Timers: the cost of starting and stopping 10,000 timers, and the firing jitter of 100
// concurrent 10 ms timers, beside Boost.Asio's steady_timer doing the same work.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/MsgTimer.h"

#include "../BenchSmoke.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int ManyTimers = 10000;
constexpr int JitterTimers = 100;
constexpr auto JitterPeriod = std::chrono::milliseconds(10);

// Many bare timers on one object; each tick records when it ran.
struct TimerOwner : iCore::MsgObject
{
    // The vector gets its full size here and is not resized later, so the timers stay at fixed
    // addresses after they are bound to this object.
    TimerOwner(iCore::MsgThread& thread, int count) : iCore::MsgObject(thread), timers(count)
    {
        for (auto& t : timers) {
            t.InitOwner(this);
            t.BindEvent(this, &TimerOwner::OnTick);
        }
        // Room for one tick per timer, so that push_back in OnTick does not reallocate while
        // lateness is being measured; clear() between rounds keeps the capacity.
        fired.reserve(count);
    }
    void OnTick(iCore::MsgTimer*)
    {
        fired.push_back(Clock::now());
        // Counted after the time is stored: a waiter that reads the full count with acquire also
        // knows that all the entries of the round are in place.
        done.fetch_add(1, std::memory_order_release);
    }
    std::vector<iCore::MsgTimer> timers;
    std::vector<Clock::time_point> fired;  // owner's thread
    std::atomic<int> done{0};
};

struct TimerFixture
{
    iCore::MsgThread thread{"BenchTimers"};
    TimerOwner* owner = nullptr;
    explicit TimerFixture(int count)
    {
        iCore::MsgThreadFnBlocked(thread, [this, count] { owner = new TimerOwner(thread, count); });
    }
    ~TimerFixture()
    {
        // Runs before the members are destroyed, so the thread is still there to delete the owner.
        iCore::MsgThreadFnBlocked(thread, [this] { delete owner; });
    }
};

void ReportLateness(benchmark::State& state, const std::vector<double>& lateUs)
{
    if (lateUs.empty()) return;
    double sum = 0;
    for (double v : lateUs) sum += v;
    std::vector<double> sorted = lateUs;
    std::sort(sorted.begin(), sorted.end());
    state.counters["late_mean_us"] = sum / double(sorted.size());
    // The index stays below the size for any non-empty set: 5000 samples give 4950, a single
    // sample gives 0.
    state.counters["late_p99_us"] = sorted[sorted.size() * 99 / 100];
    state.counters["late_max_us"] = sorted.back();
}

void BM_IcoreTimerStartStop10k(benchmark::State& state)
{
    TimerFixture f(ManyTimers);
    for (auto _ : state) {
        iCore::MsgThreadFnBlocked(f.thread, [&f] {
            // Delays run from 60000 to 69999 ms, so the timers differ in due time and are stopped
            // long before they would fire.
            for (int i = 0; i < ManyTimers; ++i) f.owner->timers[i].Start(60000 + i, false);
            for (auto& t : f.owner->timers) t.Stop();
        });
    }
    // One item is a start together with its stop.
    state.SetItemsProcessed(state.iterations() * ManyTimers);
}
BENCHMARK(BM_IcoreTimerStartStop10k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AsioSteadyTimerStartStop10k(benchmark::State& state)
{
    boost::asio::io_context io;
    std::vector<std::unique_ptr<boost::asio::steady_timer>> timers;
    for (int i = 0; i < ManyTimers; ++i) timers.push_back(std::make_unique<boost::asio::steady_timer>(io));
    for (auto _ : state) {
        for (int i = 0; i < ManyTimers; ++i) {
            timers[i]->expires_after(std::chrono::milliseconds(60000 + i));
            timers[i]->async_wait([](const boost::system::error_code&) {});
        }
        for (auto& t : timers) t->cancel();
        // run() leaves the context stopped when it runs out of work. Without the restart, the next
        // run() would return at once and the cancelled handlers would pile up from round to round.
        io.restart();
        io.run();  // the cancelled handlers
    }
    state.SetItemsProcessed(state.iterations() * ManyTimers);
}
BENCHMARK(BM_AsioSteadyTimerStartStop10k)->Unit(benchmark::kMillisecond)->UseRealTime();

// Ticks stamp their own time on the owner's thread, so the 200 us polling of the waiting loop
// lengthens the iteration but does not enter the reported lateness.
void BM_IcoreTimerJitter100x10ms(benchmark::State& state)
{
    TimerFixture f(JitterTimers);
    std::vector<double> lateUs;
    for (auto _ : state) {
        Clock::time_point start;
        iCore::MsgThreadFnBlocked(f.thread, [&] {
            f.owner->fired.clear();
            f.owner->done.store(0);
            // Taken once, before the first Start, so the time spent starting the earlier timers
            // counts as lateness of the later ones.
            start = Clock::now();
            for (auto& t : f.owner->timers) t.Start(unsigned(JitterPeriod.count()), false);
        });
        while (f.owner->done.load(std::memory_order_acquire) < JitterTimers) std::this_thread::sleep_for(std::chrono::microseconds(200));
        iCore::MsgThreadFnBlocked(f.thread, [&] {
            // A tick 10.3 ms after start gives 300 us.
            for (const auto& t : f.owner->fired)
                lateUs.push_back(std::chrono::duration<double, std::micro>(t - start - JitterPeriod).count());
        });
    }
    ReportLateness(state, lateUs);
}
BENCHMARK(BM_IcoreTimerJitter100x10ms)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(KtBench::Iterations(50));

void BM_AsioSteadyTimerJitter100x10ms(benchmark::State& state)
{
    boost::asio::io_context io;
    // Keeps run() from returning while no timer is pending, before the first round and between
    // rounds.
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    std::vector<std::unique_ptr<boost::asio::steady_timer>> timers;
    for (int i = 0; i < JitterTimers; ++i) timers.push_back(std::make_unique<boost::asio::steady_timer>(io));
    std::vector<Clock::time_point> fired;  // io thread
    fired.reserve(JitterTimers);
    std::atomic<int> done{0};
    std::vector<double> lateUs;
    for (auto _ : state) {
        // A promise can be fulfilled only once, so each round needs a new one.
        std::promise<Clock::time_point> started;
        boost::asio::post(io, [&] {
            fired.clear();
            done.store(0);
            const Clock::time_point start = Clock::now();
            for (auto& t : timers) {
                t->expires_after(JitterPeriod);
                t->async_wait([&](const boost::system::error_code&) {
                    fired.push_back(Clock::now());
                    done.fetch_add(1, std::memory_order_release);
                });
            }
            // Handlers run on this same thread, so none can run before this post has armed all the
            // timers and handed over the start time.
            started.set_value(start);
        });
        const Clock::time_point start = started.get_future().get();
        while (done.load(std::memory_order_acquire) < JitterTimers) std::this_thread::sleep_for(std::chrono::microseconds(200));
        // Reading here without a lock works because the acquire load saw all 100 handlers finish,
        // and nothing touches the vector again until the next post.
        for (const auto& t : fired)
            lateUs.push_back(std::chrono::duration<double, std::micro>(t - start - JitterPeriod).count());
    }
    work.reset();
    // The join comes before the locals that the handlers refer to go out of scope.
    runner.join();
    ReportLateness(state, lateUs);
}
BENCHMARK(BM_AsioSteadyTimerJitter100x10ms)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(KtBench::Iterations(50));

} // namespace
