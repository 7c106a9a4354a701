#pragma once
#include <atomic>

#include <boost/noncopyable.hpp>

#include "ESS/Assert.h"
#include "Platform/Base/ThreadId.h"

namespace Utils {

// Guards a region that one caller at a time may be in (a device callback of one
// direction, for example). Entering while another caller is inside is fatal
// ("val == 1"). Any thread.
class SingleUsage : boost::noncopyable
{
public:
    // Scope of one use. With threadCheck the first use records its thread and every later
    // use must come from that thread (fatal "m_thread == current" otherwise).
    class CheckObj : boost::noncopyable
    {
    public:
        explicit CheckObj(SingleUsage& owner, bool threadCheck = false) : m_owner(owner)
        {
            const int val = ++m_owner.m_counter;
            ESS_ASSERT(val == 1);
            if (threadCheck)
            {
                const Platform::ThreadId current = Platform::CurrentThreadId();
                Platform::ThreadId expected = 0;
                if (!m_owner.m_thread.compare_exchange_strong(expected, current))
                    ESS_ASSERT(expected == current && "m_thread == current");
            }
        }
        ~CheckObj() { --m_owner.m_counter; }

    private:
        SingleUsage& m_owner;
    };

    int Count() const { return m_counter.load(); }

private:
    std::atomic<int> m_counter{0};
    std::atomic<Platform::ThreadId> m_thread{0};
};

} // namespace Utils
