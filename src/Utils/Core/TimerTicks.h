#pragma once

namespace Utils {

// The system's 32-bit millisecond tick count: CLOCK_MONOTONIC in milliseconds, cut to
// 32 bits, so it wraps after 2^32 ms; differences are taken in unsigned arithmetic.
// Any thread.
unsigned GetTickCount();

// The same tick count rounded up instead of down: a start tick taken from it never lies
// before the true moment, so "start + interval" is never reached early. Equal to
// GetTickCount under a test tick source. Any thread.
unsigned GetStartTickCount();

// Replaces the tick source of GetTickCount (tests only); null restores the clock.
using TickSourceFn = unsigned (*)();
void SetTickSourceForTest(TickSourceFn fn);

// Minimal stopwatch over an abstract tick source. No lock: one owner.
class TimerBase
{
public:
    virtual ~TimerBase() = default;
    // The current tick.
    virtual unsigned Now() = 0;
    // Waits at least ticks ticks (at least 1), by polling Now.
    virtual void Wait(unsigned ticks);

    unsigned Start();
    // Now minus the start tick, modulo 2^32: right across a wrap of the counter.
    unsigned Elapsed();
    void Reset();

private:
    unsigned m_startTick = 0;
    unsigned m_period = 0;
    bool m_repeat = false;
};

// Milliseconds of GetTickCount; Wait sleeps.
class TimerTicks : public TimerBase
{
public:
    unsigned Now() override;
    void Wait(unsigned ms) override;
};

} // namespace Utils
