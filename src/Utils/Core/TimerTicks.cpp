/*
 * Reads the monotonic clock, or an installed substitute function, as a wrapping 32-bit millisecond
 * count, and builds a stopwatch on it. The stopwatch takes time through the virtual Now and works
 * with unsigned differences.
 */
#include "Utils/Core/TimerTicks.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <time.h>

namespace Utils {

namespace {

std::atomic<TickSourceFn> g_tickSource{nullptr};

unsigned MonotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return unsigned(std::uint64_t(ts.tv_sec) * 1000u + std::uint64_t(ts.tv_nsec) / 1000000u);
}

} // namespace

unsigned GetStartTickCount()
{
    if (const TickSourceFn fn = g_tickSource.load(std::memory_order_acquire)) return fn();
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Adding 999999 ns before the division rounds up: 5 s and 1 ns gives 5001 here but 5000 in
    // MonotonicMs.
    return unsigned(std::uint64_t(ts.tv_sec) * 1000u + (std::uint64_t(ts.tv_nsec) + 999999u) / 1000000u);
}

unsigned GetTickCount()
{
    // Loaded once, so a concurrent switch back to null cannot slip in between the test and the
    // call.
    const TickSourceFn fn = g_tickSource.load(std::memory_order_acquire);
    return fn ? fn() : MonotonicMs();
}

void SetTickSourceForTest(TickSourceFn fn) { g_tickSource.store(fn, std::memory_order_release); }

void TimerBase::Wait(unsigned ticks)
{
    m_period = ticks == 0 ? 1 : ticks;
    m_repeat = false;
    m_startTick = Now();
    while (Now() - m_startTick < m_period) std::this_thread::yield();
    if (m_repeat) {
        m_startTick = Now();
    } else {
        Reset();
    }
}

unsigned TimerBase::Start()
{
    m_startTick = Now();
    return m_startTick;
}

// Start tick 0xFFFFFFFE and current tick 3 give 5.
unsigned TimerBase::Elapsed() { return Now() - m_startTick; }

void TimerBase::Reset()
{
    m_startTick = 0;
    m_period = 0;
    m_repeat = false;
}

unsigned TimerTicks::Now() { return GetTickCount(); }

void TimerTicks::Wait(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

} // namespace Utils
