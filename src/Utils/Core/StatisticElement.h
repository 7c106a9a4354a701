#pragma once
#include <cstdint>
#include <string>

#include "ESS/Assert.h"

namespace Utils {

// Parts of StatisticElement::ToString, combined as flags.
enum StatisticParts
{
    StatLast = 0x01,
    StatAvg = 0x02,
    StatMin = 0x04,
    StatMax = 0x08,
    StatSum = 0x10,
    StatCount = 0x20,
    StatOverflow = 0x40, // "[!]" when the sum or the count wrapped
};

// Running statistic of integer samples: last, min, max, sum, count, average. No lock:
// it belongs to one thread or to its owner's lock. Sum, Average, Min and Max on an
// empty statistic are fatal.
template<class T, class TSum, class TCount>
class StatisticElement
{
public:
    explicit StatisticElement(const std::string& prefix = "", const std::string& suffix = "")
        : m_prefix(prefix), m_suffix(suffix) {}

    void Add(const T& v)
    {
        // A count that wrapped to 0 is not a fresh start: min, max and the flag stay.
        if (m_count == 0 && !m_overflow) {
            m_sum = 0;
            m_overflow = false;
            m_min = m_max = v;
        }
        if (++m_count == 0) { // the count wrapped
            m_overflow = true;
            m_sum = 0;
        }
        if (v != 0) {
            // Checked: a wrap is reported by the flag and the wrapped sum is kept.
            TSum next;
            if (__builtin_add_overflow(m_sum, TSum(v), &next)) m_overflow = true;
            m_sum = next;
        }
        if (v > m_max) m_max = v;
        if (v < m_min) m_min = v;
        m_last = v;
    }

    bool Empty() const { return m_count == 0; }
    TCount Count() const { return m_count; }

    TSum Sum() const { ESS_ASSERT(!Empty()); return m_sum; }
    T Average() const
    {
        ESS_ASSERT(!Empty());
        return T(m_sum / TSum(std::uint64_t(m_count)));
    }
    const T& Max() const { ESS_ASSERT(!Empty()); return m_max; }
    const T& Min() const { ESS_ASSERT(!Empty()); return m_min; }

    // out = prefix, "(empty)" or the figures selected by parts (StatisticParts), suffix.
    void ToString(std::string& out, int parts) const
    {
        out = m_prefix;
        if (Empty()) {
            out += "(empty)";
        } else {
            auto put = [&](int flag, const char* name, auto value) {
                if (!(parts & flag)) return;
                out += name;
                out += std::to_string(value);
                out += ' ';
            };
            put(StatLast, "last = ", m_last);
            put(StatAvg, "avg = ", Average());
            put(StatMin, "min = ", m_min);
            put(StatMax, "max = ", m_max);
            put(StatSum, "sum = ", m_sum);
            put(StatCount, "count = ", m_count);
            if ((parts & StatOverflow) && m_overflow) out += "[!]";
        }
        out += m_suffix;
    }

private:
    T m_last{};
    T m_min{};
    T m_max{};
    TSum m_sum = 0;
    TCount m_count = 0;
    bool m_overflow = false;
    std::string m_prefix;
    std::string m_suffix;
};

// The statistic of the system: int samples, 64-bit sum, 32-bit count.
using IntStatistic = StatisticElement<int, std::int64_t, unsigned int>;

} // namespace Utils
