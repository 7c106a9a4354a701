#pragma once
#include <memory>

#include "KtLogV2/KtLogNodeV2.h"
#include "PjsAudioDevProc/IAec.h"

namespace PjsAudioDev {

// Echo canceller over WebRTC's AEC3 (default configuration, mono). A shift of the
// reference (IAec::ShiftReference) moves the far end AEC3 sees by as many samples.
// clockRate must be 16000, 32000 or 48000 and samplesPerFrame clockRate / 100;
// anything else is fatal. The played frame is only analysed, never changed.
// Logs under the child "WEBRTC-AEC-2" of `log`.
std::unique_ptr<IAec> CreateWebRTCAec2(const KtLogV2::Log& log, unsigned samplesPerFrame,
                                       unsigned clockRate);

} // namespace PjsAudioDev
