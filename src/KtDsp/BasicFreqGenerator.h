#pragma once
// One sine tone at 8000 Hz read from a table with a 16.16 fixed-point phase.
#include <cmath>
#include <cstdint>
#include <vector>

#include "ESS/Assert.h"

namespace KtDsp {

// Applied to every table entry when a sine table is built (construction only).
class ISampleConvert
{
public:
    virtual ~ISampleConvert() = default;
    virtual int Convert(int value) const = 0;
};

// Frequency in [300, 3000] Hz, power in [-40, 10] dB (0 dB: RMS 16128). Bad values
// are the program's own mistakes: fatal. Not thread-safe; no allocation after
// construction.
template<class T>
class BasicFreqGenerator
{
public:
    static constexpr unsigned c_sampleRate = 8000;

    BasicFreqGenerator(int freq, int power, const ISampleConvert& conv, unsigned sinTableSize)
        : m_sinTableSize(sinTableSize)
    {
        ESS_ASSERT(ValidateParams(freq, power));
        const float a = float(std::pow(10.0f, float(power * 0.05f))) * 16128.0f * 1.4142135f;
        const float p = 6.283184f / float(sinTableSize);
        m_sinTable.reserve(sinTableSize);
        for (unsigned i = 0; i < sinTableSize; ++i)
        {
            const float s = float(std::sin(double(float(i) * p)));
            m_sinTable.push_back(T(conv.Convert(int(s * a))));
        }
        const double step = double(sinTableSize) / (double(c_sampleRate) / double(freq));
        ESS_ASSERT((step > 1) && (step < m_sinTableSize));
        const double whole = std::floor(step);
        m_step = (uint32_t(whole) << 16) | uint32_t((step - whole) * 65536.0);
        m_phase = 0;
    }
    virtual ~BasicFreqGenerator() = default;

    static bool ValidateParams(int freq, int power)
    {
        return freq >= 300 && freq <= 3000 && power >= -40 && power <= 10;
    }

    // Next table value; the first one of a fresh line is entry 0. Rounds the phase to
    // the nearest entry (an exact half rounds down).
    T Next()
    {
        unsigned index = m_phase >> 16;
        if ((m_phase & 0xFFFF) > 0x8000) ++index;
        if (index == m_sinTableSize) index = 0;
        m_phase += m_step;
        if ((m_phase >> 16) >= m_sinTableSize) m_phase -= (m_sinTableSize << 16);
        return m_sinTable[index];
    }

    // Back to table entry 0, as a fresh line starts.
    void Restart() { m_phase = 0; }

    uint32_t Step() const { return m_step; }
    const std::vector<T>& Table() const { return m_sinTable; }

private:
    unsigned m_sinTableSize;
    std::vector<T> m_sinTable;
    uint32_t m_step = 0;
    uint32_t m_phase = 0;
};

} // namespace KtDsp
