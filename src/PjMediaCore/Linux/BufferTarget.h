#pragma once
// How much audio a device stream keeps queued: small while the machine keeps up,
// more after it did not.
#include <algorithm>
#include <cstddef>

namespace PjMediaCore {

// The PulseAudio backend's targets. Playback: what is in flight at the server (the
// sink's block and our queue), from kPlayStartMs up to kPlayMostMs. Capture: a
// frame, or a long block and a frame, plus what running dry added. Each fault adds a frame;
// each kQuietMs without one takes a frame off again, down to the start.
inline constexpr unsigned kPlayStartMs = 30;
inline constexpr unsigned kPlayMostMs = 200;
inline constexpr unsigned kQuietMs = 3000;
// Frames after a growth in which a new fault counts as the same one (the queue has
// not filled to the new target yet).
inline constexpr unsigned kGrowHoldFrames = 10;

// A target in any unit (bytes, samples). One thread; no allocation.
class BufferTarget
{
public:
    BufferTarget(size_t start, size_t most, size_t step, unsigned holdFrames, unsigned quietFrames)
        : m_start(start), m_most(std::max(most, start)), m_step(step), m_holdFrames(holdFrames),
          m_quietFrames(std::max(1u, quietFrames)), m_target(start)
    {
    }

    // Once per frame; fault: the frame met an underrun, a late wake-up or a dry
    // capture. True when the target changed.
    bool OnFrame(bool fault)
    {
        const size_t before = m_target;
        if (m_hold > 0) --m_hold;
        if (fault) {
            m_quiet = 0;
            if (m_hold == 0) {
                m_hold = m_holdFrames;
                if (m_target + m_step <= m_most) {
                    m_target += m_step;
                    ++m_growths;
                }
            }
        } else if (++m_quiet >= m_quietFrames) {
            m_quiet = 0;
            if (m_target > m_start) m_target -= std::min(m_step, m_target - m_start);
        }
        return m_target != before;
    }

    size_t Target() const { return m_target; }
    size_t Start() const { return m_start; }
    unsigned Growths() const { return m_growths; }
    void Reset() { *this = BufferTarget(m_start, m_most, m_step, m_holdFrames, m_quietFrames); }

private:
    size_t m_start;
    size_t m_most;
    size_t m_step;
    unsigned m_holdFrames;
    unsigned m_quietFrames;
    size_t m_target;
    unsigned m_hold = 0;
    unsigned m_quiet = 0;
    unsigned m_growths = 0;
};

}  // namespace PjMediaCore
