/*
 * Collects set-up functions and later runs them in one pass, in order of priority.
 */
#include "Utils/Core/DelayInit.h"

#include <algorithm>

#include "ESS/Assert.h"

namespace Utils {

DelayInitHost& DelayInitHost::Instance()
{
    static DelayInitHost host;
    return host;
}

void DelayInitHost::Register(const boost::function<void()>& f, int priority)
{
    ESS_ASSERT(f);
    m_entries.push_back(Entry{f, priority});
}

void DelayInitHost::DoInit()
{
    ESS_ASSERT(!m_initDone);
    // std::sort is not stable, so entries of equal priority run in no guaranteed order.
    std::sort(m_entries.begin(), m_entries.end(),
              [](const Entry& a, const Entry& b) { return a.m_priority < b.m_priority; });
    for (const Entry& e : m_entries) e.m_fn();
    m_entries.clear();
    m_initDone = true;
}

} // namespace Utils
