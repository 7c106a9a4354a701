#pragma once
// Sample programs at 8000 Hz: steps that yield one sample at a time, run in order and,
// when asked, repeated. Not thread-safe: one user at a time (the silence source on the
// bridge's thread).
#include <memory>
#include <vector>

namespace LustraMedia {

class IGenerator
{
public:
    virtual ~IGenerator() = default;
    // The next sample; fatal ("!End()") at the end.
    virtual int Next() = 0;
    virtual bool End() const = 0;
    // Back to the start.
    virtual void Reset() = 0;
};

// A countdown of samples, or an endless one.
class Period
{
public:
    Period(bool endless, int remain) : m_endless(endless), m_remain(remain) {}

    bool End() const { return !m_endless && m_remain < 1; }
    // Fatal "!End()" at the end.
    void Next();
    void Set(int remain) { m_remain = remain; }

private:
    bool m_endless;
    int m_remain;
};

// Zero samples for durationMs (8 per ms), or endless.
class GenSilence : public IGenerator
{
public:
    GenSilence(int durationMs, bool endless);

    int Next() override;
    bool End() const override { return m_period.End(); }
    void Reset() override { m_period.Set(m_durationMs * 8); }

private:
    Period m_period;
    int m_durationMs;
};

// Runs its steps in the order added, skipping ended ones; with repeat it resets them
// all after the last. Steps are added before the first Next (fatal "!m_started"), never
// null ("p != 0") nor already ended ("!p->End()").
class ProgGenerator : public IGenerator
{
public:
    explicit ProgGenerator(bool repeat) : m_repeat(repeat) {}

    void Add(std::unique_ptr<IGenerator> p);

    int Next() override;
    bool End() const override { return m_index >= m_steps.size(); }
    void Reset() override;

private:
    // First step at or after from that is not at its end (the step count when none).
    unsigned FirstRunning(unsigned from) const;

    bool m_repeat;
    bool m_started = false;
    unsigned m_index = 0;
    std::vector<std::unique_ptr<IGenerator>> m_steps;
};

} // namespace LustraMedia
