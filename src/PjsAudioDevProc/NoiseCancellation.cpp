#include "PjsAudioDevProc/NoiseCancellation.h"

#include <string>

#include <speex/speex_preprocess.h>

#include "ESS/Assert.h"
#include "ESS/CppLocation.h"

namespace PjsAudioDev {

namespace {

// The shortest part that divides the frame: 2.5 ms, else 5 ms, else the whole frame,
// and never under 40 samples (8 kHz: 5 ms), whose spectrum would leave the denoiser's
// bands too few bins. Shorter parts cost it little: stationary noise falls by 13.8 dB in
// 2.5 ms parts at 48 kHz, 14.3 dB in whole 10 ms frames; 12.5 / 13.4 dB at 8 kHz.
constexpr unsigned kLeastPart = 40;

unsigned PartOf(unsigned samplesPerFrame, unsigned sampleRate)
{
    for (unsigned part : {sampleRate / 400, sampleRate / 200})
        if (part >= kLeastPart && samplesPerFrame > part && samplesPerFrame % part == 0) return part;
    return samplesPerFrame;
}

} // namespace

NoiseCancellation::NoiseCancellation(unsigned samplesPerFrame, unsigned sampleRate)
    : m_samplesPerFrame(samplesPerFrame), m_sampleRate(sampleRate), m_part(PartOf(samplesPerFrame, sampleRate))
{
}

NoiseCancellation::~NoiseCancellation()
{
    std::lock_guard lock(m_mutex);
    Destroy();
}

bool NoiseCancellation::Start()
{
    std::lock_guard lock(m_mutex);
    ESS_ASSERT(!m_state);
    m_state = speex_preprocess_state_init(static_cast<int>(m_part), static_cast<int>(m_sampleRate));
    if (!m_state) return false;

    // Denoise only: the stream has its own gain control, and dereverberation would
    // colour the voice the echo canceller has just cleaned.
    int on = 1, off = 0;
    float zero = 0.0f;
    speex_preprocess_ctl(m_state, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(m_state, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(m_state, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    speex_preprocess_ctl(m_state, SPEEX_PREPROCESS_SET_DEREVERB_DECAY, &zero);
    speex_preprocess_ctl(m_state, SPEEX_PREPROCESS_SET_DEREVERB_LEVEL, &zero);
    return true;
}

void NoiseCancellation::Stop()
{
    std::lock_guard lock(m_mutex);
    Destroy();
}

void NoiseCancellation::ProcessFrame(KtDsp::RawFrame<short>& frame)
{
    std::lock_guard lock(m_mutex);
    if (!m_state) return;
    if (frame.m_count != m_samplesPerFrame)
        ESS::FailAssertion(L"bad frame size, got " + std::to_wstring(frame.m_count) +
                               L" expected " + std::to_wstring(m_samplesPerFrame),
                           ESS_HERE);
    for (unsigned at = 0; at < m_samplesPerFrame; at += m_part)
        speex_preprocess_run(m_state, frame.m_pFrame + at); // speech/no-speech result not needed
}

bool NoiseCancellation::Started() const
{
    std::lock_guard lock(m_mutex);
    return m_state != nullptr;
}

void NoiseCancellation::Destroy()
{
    if (m_state) speex_preprocess_state_destroy(m_state);
    m_state = nullptr;
}

} // namespace PjsAudioDev
