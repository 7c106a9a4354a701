#pragma once
// How much audio a device stream keeps queued: small while the machine keeps up,
// more after it did not.
#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace PjMediaCore {

// The PulseAudio backend's targets. Playback: what is in flight at the server (the
// sink's block and our queue), from kPlayStartMs up to kPlayMostMs. Capture: a
// frame, or a long block and a frame, plus what running dry added. Each fault adds a
// frame; quiet takes it off again, down to the start, a frame per kQuietMs. After a
// fault that came kCalmMs or more after the last one the playback's first step down
// comes sooner, after kQuietFirstMs: a single fault of an idle machine costs little.
// A fault within kQuietMs of a step down says the machine still needs the frame: the
// next first step down waits at least kQuietMs and twice as long as the last, up to
// kQuietMostMs, so a loaded machine does not cycle through faults; kCalmMs of quiet at
// the start forgets the longer wait.
inline constexpr unsigned kPlayStartMs = 30;
inline constexpr unsigned kPlayMostMs = 200;
inline constexpr unsigned kQuietFirstMs = 1000;
inline constexpr unsigned kQuietMs = 3000;
inline constexpr unsigned kQuietMostMs = 9000;
inline constexpr unsigned kCalmMs = 60000;
// Frames after a growth in which a new fault counts as the same one (the queue has
// not filled to the new target yet).
inline constexpr unsigned kGrowHoldFrames = 10;

// Whether a capture that holds `have` samples of the `frame` the device loop takes ran
// dry. A source hands its audio over in chunks of `chunk` samples (at most a frame): one
// short by less than a chunk met the loop just before its next chunk, which is on its
// way, and is no fault.
inline bool CaptureRanDry(size_t have, size_t frame, size_t chunk) { return have < frame && frame - have >= chunk; }

// How long the device loop may wait for the capture before it fetches the playback's
// next frame (us): what the sink holds beyond a frame and a fifth, so the frame still
// comes in time. The server's interpolated clock (latencyUsec) is the finer figure, but
// it may run far ahead of the sink (seen: 300-400 ms for a second after a stopped
// server went on, with 30 ms in flight): what the server holds by the loop's own count
// (heldUsec: in flight less what it asked for and has not got) bounds it. So after a
// stall the loop refills the sink before it waits for the capture.
inline uint64_t CaptureWaitUsec(uint64_t latencyUsec, uint64_t heldUsec, uint64_t frameUsec)
{
    const uint64_t least = frameUsec + frameUsec / 5;
    const uint64_t holds = std::min(latencyUsec, heldUsec);
    return holds > least ? holds - least : 0;
}

// A target in any unit (bytes, samples). One thread; no allocation.
class BufferTarget
{
public:
    // quietFrames: the pace of the steps down after the first; quietMostFrames: the
    // longest wait before a first step down (0, or no more than quietFrames: the wait
    // never grows); quietFirstFrames: the first step down's wait until faults soon after
    // step downs double it (0: quietFrames); calmFrames: the quiet at the start after
    // which the first wait is back at quietFirstFrames (0: quietMostFrames).
    BufferTarget(size_t start, size_t most, size_t step, unsigned holdFrames, unsigned quietFrames,
                 unsigned quietMostFrames = 0, unsigned quietFirstFrames = 0, unsigned calmFrames = 0)
        : m_start(start), m_most(std::max(most, start)), m_step(step), m_holdFrames(holdFrames),
          m_quietFrames(std::max(1u, quietFrames)), m_quietMost(std::max(m_quietFrames, quietMostFrames)),
          m_quietFirst(quietFirstFrames ? std::min(quietFirstFrames, m_quietFrames) : m_quietFrames),
          m_calm(calmFrames ? calmFrames : m_quietMost), m_quietNow(m_quietFirst), m_target(start)
    {
    }

    // Once per frame; fault: the frame met an underrun, a late wake-up or a dry
    // capture. True when the target changed.
    bool OnFrame(bool fault)
    {
        const size_t before = m_target;
        if (m_hold > 0) --m_hold;
        if (m_sinceStepDown < m_quietMost) ++m_sinceStepDown;
        if (m_sinceFault < m_calm) ++m_sinceFault;
        if (fault) {
            m_quiet = 0;
            m_steppingDown = false;
            if (m_hold == 0) {
                m_hold = m_holdFrames;
                if (m_target + m_step <= m_most) {
                    if (m_sinceStepDown < std::max(m_quietNow, m_quietFrames))
                        m_quietNow = std::min(std::max(2 * m_quietNow, m_quietFrames), m_quietMost);
                    else if (m_sinceFault < m_calm)
                        m_quietNow = std::max(m_quietNow, m_quietFrames);
                    m_target += m_step;
                    ++m_growths;
                }
            }
            m_sinceFault = 0;
        } else if (m_target > m_start) {
            if (++m_quiet >= (m_steppingDown ? m_quietFrames : m_quietNow)) {
                m_quiet = 0;
                m_target -= std::min(m_step, m_target - m_start);
                m_steppingDown = true;
                m_sinceStepDown = 0;
            }
        } else if (++m_quiet >= m_calm) {
            m_quiet = 0;
            m_quietNow = m_quietFirst;
        }
        return m_target != before;
    }

    // A step down the caller has not carried out yet is taken back: the target returns
    // to the step nearest what is in effect (no more than the most). What a change did
    // beyond its step (a stretch went on to where the audio fitted) is not adopted:
    // targets stay whole steps from the start.
    void TakeBack(size_t inEffect)
    {
        const size_t steps = inEffect > m_start && m_step > 0 ? (inEffect - m_start + m_step / 2) / m_step : 0;
        m_target = std::clamp(m_start + steps * m_step, m_target, m_most);
    }

    size_t Target() const { return m_target; }
    size_t Start() const { return m_start; }
    unsigned Growths() const { return m_growths; }
    // Frames of quiet the next first step down waits for.
    unsigned QuietWait() const { return m_quietNow; }
    void Reset()
    {
        *this = BufferTarget(m_start, m_most, m_step, m_holdFrames, m_quietFrames, m_quietMost, m_quietFirst, m_calm);
    }

private:
    size_t m_start;
    size_t m_most;
    size_t m_step;
    unsigned m_holdFrames;
    unsigned m_quietFrames;
    unsigned m_quietMost;
    unsigned m_quietFirst;
    unsigned m_calm;
    unsigned m_quietNow;               // quiet frames before the first step down
    size_t m_target;
    unsigned m_hold = 0;
    unsigned m_quiet = 0;
    bool m_steppingDown = false;       // stepped down since the last fault: the kQuietMs pace
    unsigned m_sinceStepDown = ~0u;    // frames since the last step down (capped)
    unsigned m_sinceFault = ~0u;       // frames since the last fault (capped)
    unsigned m_growths = 0;
};

}  // namespace PjMediaCore
