#pragma once
// The echo canceller of one audio stream.
#include "KtDsp/RawFrame.h"

namespace PjsAudioDev {

// ProcessPlayback runs in the playback callback, ProcessCapture in the capture
// callback; an implementation must not assume they share a thread and serialises
// them itself. Frames must hold exactly SamplesPerFrame() samples (fatal otherwise).
class IAec
{
public:
    virtual ~IAec() = default;
    // Far end (speaker). True when the frame was processed.
    virtual bool ProcessPlayback(KtDsp::RawFrame<short>& frame) = 0;
    // Near end (microphone), replaced in place by the echo-cancelled signal.
    // True when processed; false leaves the frame unchanged.
    virtual bool ProcessCapture(KtDsp::RawFrame<short>& frame) = 0;
    virtual unsigned SamplesPerFrame() const = 0;
    // Sampling rate, Hz.
    virtual unsigned GetFreq() const = 0;
    // Engine restarts so far; only grows.
    virtual int GetResetCount() const = 0;
    // The device moved the echo by samples relative to the frames' pairing (positive:
    // the echo of each far-end frame now reaches the microphone that much later, as
    // when the playback queue grew; negative: earlier). Called between frames, from
    // the thread of the playback callback. A canceller that finds the delay itself
    // may ignore it.
    virtual void ShiftReference(int samples) { (void)samples; }
};

} // namespace PjsAudioDev
