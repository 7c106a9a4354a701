#pragma once
// The audio bridge: the engine's mixer. One conference whose master port is driven by a
// sound port on the program's playback and capture devices; ports join with a rule
// that decides who hears whom. Engine thread only, except the frame callbacks, which
// the device thread runs.
#include <memory>
#include <string>

#include <boost/optional.hpp>

#include "AppUtils/Core/AppPaths.h"
#include "PjMediaCore/pjmedia_endpt.h"
#include "PjsAudioDev/PjsAudioDev.h"
#include "Pjsua/IAudioLevelCtrl.h"
#include "PjShared/PjPortConnectionRule.h"
#include "Utils/Core/SafeRef.h"

namespace AppUtils { class AppConfig; }
namespace KtLogV2 { class Log; }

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

// The audio-driver options of "config.ini" as the driver control profile takes them.
struct ProxyDrvSettings
{
    int aecDelayMaxMs = 320;
    int agcMinLevelPerc = 5;
    bool saveToWave = false;
    bool noiseCancellation = true;
    bool useWebRtcAec = true;  // "WebRTC", or "SBACP" above 16000 Hz (it runs only at 16000)
    unsigned preferredSampleRate = 48000;
};

// Reads the options; a configured value the profile cannot take is logged at Error with
// the option's name and replaced: "AecType" other than "SBACP" or "WebRTC" (compared
// exactly) by "WebRTC", "AgcMinLevelPerc" above 100 by 100, "PreferredSampleRate" other
// than 16000, 32000 or 48000 by 48000. Engine thread.
ProxyDrvSettings ReadProxyDrvSettings(const AppUtils::AppConfig& cfg, const KtLogV2::Log& log);

// Global device indices of the devices the media core knows, for the sound port.
struct DeviceIndices
{
    int capture = -1;   // -1 the default capture device, -3 none
    int playback = -2;  // -2 the default playback device
};

// Matches each name against "<driver>/<device>" and "<device>" of the enumerated devices
// (first match in index order; a capture match needs input channels, a playback match
// output channels). A name that matches nothing (an empty one too) is logged at Error
// "Device '<name>' not found. Use PJMEDIA default." and gives the default. Without a
// microphone the capture index is -3 and the microphone name is not looked at.
DeviceIndices ResolveDeviceIndices(const KtLogV2::Log& log, const std::wstring& micName, const std::wstring& spkName,
                                   bool hasMic);

// The engine's handle on the program's audio-device factory and its profile. Created,
// used and destroyed on the engine thread; replaced as a whole on a device switch.
class IProxyDriver
{
public:
    virtual ~IProxyDriver() = default;
    // Global indices of the factory's own capture and playback devices.
    virtual PjsAudioDev::DriverInformation Info() const = 0;
    virtual bool HasMic() const = 0;
    // Holds the profile's recursive mutex while the guard lives.
    virtual PjsAudioDev::PjDrvCtrlProfile::Ptr Profile() = 0;
    // The playback moves to another speaker (matched as ResolveDeviceIndices does, an
    // empty name matching nothing) while the factory's streams run on. PJ_SUCCESS, or
    // why not (PjsAudioDev::IDriver::MovePlayback): the driver is then to be replaced.
    virtual pj_status_t MoveSpeaker(const std::wstring& spkName) = 0;
};

// Builds the profile from the options (ReadProxyDrvSettings), resolves the two names
// (ResolveDeviceIndices) and creates the factory on them; the factory gets a weak
// reference to levelCtrl that empties when the driver goes. log is the parent of the
// node "ProxyDrvShell"; threadContext is the engine thread's. Exceptions of the factory
// pass to the caller.
std::unique_ptr<IProxyDriver> CreateProxyDriver(const KtLogV2::Log& log, const AppUtils::AppConfig& cfg,
                                                const boost::optional<AppUtils::AppPaths>& paths,
                                                const Utils::ThreadContext& threadContext,
                                                Pjsua::IAudioLevelCtrl& levelCtrl, const std::wstring& micName,
                                                const std::wstring& spkName);

} // namespace VdiHalvox
