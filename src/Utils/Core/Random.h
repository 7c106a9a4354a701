#pragma once
#include <cstdint>

namespace Utils {

// Linear congruential generator: seed = seed * 134775813 + 1 (mod 2^32). A plain
// value without a lock: its owner serialises it.
class Random
{
public:
    explicit Random(unsigned seed = 1) : m_seed(seed) {}

    // Advances the seed; a value in [0, range) (0 for range 0 or 1).
    // Next(0xFFFFFFFF) serves as a 32-bit random word.
    unsigned Next(unsigned range)
    {
        m_seed = m_seed * 134775813u + 1u;
        return unsigned((std::uint64_t(m_seed) * range) >> 32);
    }

private:
    unsigned m_seed;
};

} // namespace Utils
