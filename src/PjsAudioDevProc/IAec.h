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
};

} // namespace PjsAudioDev
