#pragma once
// A multi-channel source heard as mono: the conference bridge takes mono ports only,
// so each frame's channels are averaged. Same rate, frames of the same duration.
#include <memory>
#include <vector>

#include "PjShared/PjMediaSourceBase.h"

namespace PjShared {

// Runs on whichever thread pulls frames (the bridge's); the inner source's errors stay
// on its own notification. A mono inner source passes through unchanged.
class MonoMixSource : public PjMediaSourceBase
{
public:
    // Fatal "m_src" for a null source.
    explicit MonoMixSource(std::unique_ptr<PjMediaSourceBase> src);

    NextFrameResult NextFrame(const KtDsp::RawFrame<short>& f) override;
    PjAudioParams AudioParams() const override { return m_params; }
    PjMediaSourceBase& Inner() { return *m_src; }

private:
    std::unique_ptr<PjMediaSourceBase> m_src;
    unsigned m_channels;
    PjAudioParams m_params;
    std::vector<short> m_buf;  // one inner frame
};

} // namespace PjShared
