/*
 * Counts samples down and plays steps one after another, one sample per Next. ProgGenerator moves
 * on as soon as a step has given its last sample, so End() is exact straight after Next.
 */
#include "LustraMedia/ProgGenerator.h"

#include "ESS/Assert.h"

namespace LustraMedia {

void Period::Next()
{
    ESS_ASSERT(!End());
    if (m_endless) return;
    ESS_ASSERT(m_remain > 0);
    --m_remain;
}

GenSilence::GenSilence(int durationMs, bool endless) : m_period(endless, durationMs * 8), m_durationMs(durationMs) {}

int GenSilence::Next()
{
    ESS_ASSERT(!End());
    m_period.Next();
    return 0;
}

void ProgGenerator::Add(std::unique_ptr<IGenerator> p)
{
    ESS_ASSERT(!m_started);
    ESS_ASSERT(p != 0);
    ESS_ASSERT(!p->End());
    m_steps.push_back(std::move(p));
}

unsigned ProgGenerator::FirstRunning(unsigned from) const
{
    while (from < m_steps.size() && m_steps[from]->End()) ++from;
    return from;
}

int ProgGenerator::Next()
{
    m_started = true;
    ESS_ASSERT(!End());
    const int result = m_steps[m_index]->Next();
    // After this m_index names a step that can still give a sample, or equals the step count. In
    // the second case a repeating program rewinds at once, before the sample is even returned.
    if (m_steps[m_index]->End()) m_index = FirstRunning(m_index + 1);
    if (m_index >= m_steps.size() && m_repeat)
    {
        Reset();
        m_index = FirstRunning(0);
    }
    return result;
}

void ProgGenerator::Reset()
{
    for (auto& s : m_steps) s->Reset();
}

} // namespace LustraMedia
