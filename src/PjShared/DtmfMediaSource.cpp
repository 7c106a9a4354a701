/*
 * Plays queued DTMF digits as 16-bit mono frames of 160 samples, 20 ms at 8000 Hz, with one lock
 * around both queuing and generating.
 */
#include "PjShared/DtmfMediaSource.h"

namespace PjShared {

DtmfMediaSource::DtmfMediaSource(const KtDsp::DtmfGeneratorProfile& profile) : m_gen(profile)
{
    m_params.m_channelCount = 1;
    m_params.m_clockRate = 8000;
    m_params.m_bitsPerSample = 16;
    m_params.m_samplesPerFrame = 160;
}

void DtmfMediaSource::Add(const std::string& digits)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_gen.Add(digits);
}

PjMediaSourceBase::NextFrameResult DtmfMediaSource::NextFrame(const KtDsp::RawFrame<short>& f)
{
    std::lock_guard<std::mutex> lock(m_lock);
    NextFrameResult r;
    // With 200 samples left, calls for 160 give 160, then 40, and the third reports the end.
    if (m_gen.SamplesLeft() == 0)
    {
        r.m_ended = true;
        return r;
    }
    ESS_ASSERT(f.IsValid());
    while (r.m_count < f.m_count && m_gen.SamplesLeft() > 0) f.m_pFrame[r.m_count++] = short(m_gen.NextSample());
    return r;
}

} // namespace PjShared
