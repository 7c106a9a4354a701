#pragma once
// The audio bridge: the engine's mixer. One conference whose master port is driven by a
// sound port on the program's playback and capture devices; ports join with a rule
// that decides who hears whom. Engine thread only, except the frame callbacks, which
// the device thread runs.
#include <memory>

#include "PjMediaCore/pjmedia_endpt.h"
#include "PjShared/PjPortConnectionRule.h"
#include "Utils/SafeRef.h"

namespace VdiHalvox {

class IAudioBridge : public virtual Utils::ISafeRefOwner
{
public:
    virtual ~IAudioBridge() = default;
    // 1.0 keeps the microphone, 0.0 mutes it in the bridge, 2.0 doubles it.
    virtual void SetMicLevel(float level) = 0;
    // Joins a port; returns its slot. Throws ESS::Exception (the port is then not in the
    // bridge) when the media core refuses the port or a connection.
    virtual int AddPort(pjmedia_port& port, unsigned rule) = 0;
    // Fatal for a slot that is not in the bridge.
    virtual void RemovePort(int slot) = 0;
    virtual Utils::SafeRef<IAudioBridge> GetSafeRef() = 0;
};

// Sum of the input channels of every device the media core knows (0: no microphone).
unsigned MicCount();

// Opens the sound port on the two devices (global indices; the capture index may be
// PJMEDIA_AUD_INVALID_DEV). Throws ESS::Exception when the media core refuses. Destroying
// the bridge while a port other than the sound card is in it is fatal.
std::unique_ptr<IAudioBridge> CreateAudioBridge(pjmedia_endpt* endpt, int playbackIndex, int captureIndex);

} // namespace VdiHalvox
