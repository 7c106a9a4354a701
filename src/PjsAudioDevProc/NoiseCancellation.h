#pragma once
// Denoising of the captured signal over SpeexDSP's preprocessor (denoise only: its
// gain control and dereverberation stay off). The preprocessor delays what it hands
// back by its own frame, so it runs on 2.5 ms parts of each frame where they divide it
// (5 ms at 8 kHz): the denoised voice is 2.5 ms late instead of a whole frame.
#include <mutex>

#include "KtDsp/RawFrame.h"

struct SpeexPreprocessState_;

namespace PjsAudioDev {

// Start/Stop on the thread that opens and closes the stream, ProcessFrame on the
// capture thread; one mutex serialises them, so Stop never races a frame.
class NoiseCancellation
{
public:
    // samplesPerFrame: the stream's 10 ms frame; sampleRate in Hz. Not started.
    NoiseCancellation(unsigned samplesPerFrame, unsigned sampleRate);
    ~NoiseCancellation();
    NoiseCancellation(const NoiseCancellation&) = delete;
    NoiseCancellation& operator=(const NoiseCancellation&) = delete;

    // False when the preprocessor cannot be created (frames then pass unchanged).
    // Starting twice without Stop is fatal ("!m_state").
    bool Start();
    // May be started again afterwards. No-op when not started.
    void Stop();
    // Denoises in place when started; unchanged otherwise. While started a frame of
    // another size than samplesPerFrame is fatal ("bad frame size, got N expected M").
    void ProcessFrame(KtDsp::RawFrame<short>& frame);

    bool Started() const;

private:
    void Destroy();

    const unsigned m_samplesPerFrame;
    const unsigned m_sampleRate;
    const unsigned m_part; // samples per preprocessor run
    mutable std::mutex m_mutex;
    SpeexPreprocessState_* m_state = nullptr; // owned; guarded by m_mutex
};

} // namespace PjsAudioDev
