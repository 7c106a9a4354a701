/*
 * Pulls interleaved frames from an inner source into a buffer and writes the average of each
 * sample's channels to the caller's frame; a mono source is handed the caller's frame directly.
 */
#include "PjShared/MonoMixSource.h"

#include <algorithm>

namespace PjShared {

MonoMixSource::MonoMixSource(std::unique_ptr<PjMediaSourceBase> src) : m_src(std::move(src))
{
    ESS_ASSERT(m_src);
    const PjAudioParams inner = m_src->AudioParams();
    m_channels = std::max(1u, inner.m_channelCount);
    m_params = inner;
    m_params.m_channelCount = 1;
    // The inner frame counts samples of all channels: 320 in stereo become 160 here, so the
    // frame's duration stays the same.
    m_params.m_samplesPerFrame = inner.m_samplesPerFrame / m_channels;
    ESS_ASSERT(m_params.m_samplesPerFrame > 0);
    m_buf.resize(size_t(m_params.m_samplesPerFrame) * m_channels);
}

PjMediaSourceBase::NextFrameResult MonoMixSource::NextFrame(const KtDsp::RawFrame<short>& f)
{
    if (m_channels == 1) return m_src->NextFrame(f);
    // At most the inner frames that fit the caller's frame, one frame at a time.
    const unsigned want = std::min<unsigned>(f.m_count, m_params.m_samplesPerFrame);
    const NextFrameResult in = m_src->NextFrame(KtDsp::RawFrame<short>(m_buf.data(), want * m_channels));
    NextFrameResult out;
    out.m_ended = in.m_ended;
    out.m_count = std::min(want, in.m_count / m_channels);
    for (unsigned i = 0; i < out.m_count; ++i)
    {
        int sum = 0;
        for (unsigned c = 0; c < m_channels; ++c) sum += m_buf[size_t(i) * m_channels + c];
        // The cast keeps the division signed; an unsigned divisor would turn a negative sum into a
        // huge positive one.
        f.m_pFrame[i] = short(sum / int(m_channels));
    }
    return out;
}

} // namespace PjShared
