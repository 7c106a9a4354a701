#pragma once
// DTMF tones as a frame source: mono, 8000 Hz, 160-sample frames.
#include <mutex>
#include <string>

#include "KtDsp/DtmfGenerator.h"
#include "PjShared/PjMediaSourceBase.h"

namespace PjShared {

// Add runs on the engine thread, NextFrame on the bridge's thread; the generator is
// guarded by the source's own lock. Ends (0 samples) once every queued digit has played.
class DtmfMediaSource : public PjMediaSourceBase
{
public:
    // The profile is checked when the first digit is queued (fatal "prof.IsValid()").
    explicit DtmfMediaSource(const KtDsp::DtmfGeneratorProfile& profile);

    // Queues the digits behind what is queued; throws KtDsp::DtmfGenerator::BadDigits,
    // before queuing anything, for a character outside the alphabet.
    void Add(const std::string& digits);

    NextFrameResult NextFrame(const KtDsp::RawFrame<short>& f) override;
    int64_t Duration() const override { return 180; }
    PjAudioParams AudioParams() const override { return m_params; }

private:
    KtDsp::DtmfGenerator m_gen;
    std::mutex m_lock;
    PjAudioParams m_params;
};

} // namespace PjShared
