#pragma once
// The program's audio-device factory "Lustra": wraps one or two devices of the system
// backend, shows them to the media core under new names (driver "Lustra") and passes
// every captured and played frame of its streams through the voice-processing chains.
//
// One factory per process. Construction, destruction and every factory and stream
// operation run on the thread that drives the media core for the engine; the frame
// chains run on the wrapped stream's device thread.
#include <memory>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "AppUtils/Core/AppPaths.h"
#include "ESS/Exception.h"
#include "KtLogV2/KtLogNodeV2.h"
#include "PjMediaCore/pjmedia_audiodev.h"
#include "Pjsua/IAudioLevelCtrl.h"
#include "PjsAudioDev/PjDrvCtrlProfile.h"
#include "Utils/Core/ThreadContext.h"
#include "Utils/Core/WeakRef.h"

namespace PjsAudioDev {

// The factory's own status codes (ResolveErrorDesc names them).
inline constexpr pj_status_t c_derrInternalDriverError = 170001;
inline constexpr pj_status_t c_derrUnknown = 170002;
inline constexpr pj_status_t c_derrUnsuportedBitPerSample = 170003;
inline constexpr pj_status_t c_derrUnsuportedClockRate = 170004;
// What a stream's callback answers once the stream is stopped.
inline constexpr pj_status_t c_stoppedStatus = 420008;

struct DriverInit
{
    KtLogV2::Log& m_log;                                  // parent of the node "ProxyDrv"
    Utils::WeakRef<Pjsua::IAudioLevelCtrl*> m_levelCtrl;  // the engine's level control
    const Utils::ThreadContext& m_threadContext;          // every stream keeps a copy
    boost::optional<AppUtils::AppPaths> m_appPaths;       // the recorder's folders
    int m_devInputId;   // global index; -1 default capture, -3 no microphone
    int m_devOutputId;  // global index; -2 default playback, -3 none
    PjDrvCtrlProfilePtr m_profile;
    bool m_unregisterFactory = true;  // unregister from the media core at destruction
};

// Global indices of the factory's own capture and playback devices.
struct DriverInformation
{
    int m_captureDevIndex = -1;
    int m_playbackDevIndex = -1;
};

class IDriver
{
public:
    virtual ~IDriver() = default;
    // Fatal "m_info" before the first refresh, "m_lcStage != lcDestroyed" after destroy.
    virtual DriverInformation Info() const = 0;
    // The factory's playback device wraps another device of the same backend (global
    // index), and every open stream's playback moves there while it runs: its chains,
    // echo canceller and recorder go on, its device thread never stops. PJ_SUCCESS, or
    // the first refusal: a device the backend does not play on or of another backend
    // (PJ_EINVAL), an own device that also captures (PJ_ENOTSUP), a stream whose backend
    // cannot move it (its status). After a refusal a stream may play on either device:
    // the caller opens the devices anew.
    virtual pj_status_t MovePlayback(int devOutputId) = 0;
};

// A failure of the factory (registration, own device not found).
class DrvErr : public ESS::Exception
{
public:
    using ESS::Exception::Exception;
};

// Builds and registers the factory. Fatal: a second factory ("g_pDriver == 0"), input
// and output both -3, an id the media core cannot resolve, a device lacking the needed
// channels. Throws DrvErr when the registration or the own-index look-up fails; the
// factory is then unregistered again and nothing stays behind.
std::unique_ptr<IDriver> CreateDriver(const DriverInit& init);

// Every device the media core knows (at most 64), in global index order; empty when
// the look-up fails (its Warning goes to log).
class PjAudioDevInfoList : public std::vector<pjmedia_aud_dev_info>
{
public:
    explicit PjAudioDevInfoList(const KtLogV2::Log& log);
};

// "bps=16 ch=1 clockRate=48000 ..." of a parameter record.
std::string ParamToString(const pjmedia_aud_param& p);

// The name the factory shows for a wrapped device: "name@driver" when it fits 63 bytes,
// else the device name (at most 63 bytes) changed in its last character so that it
// differs from the original: an ASCII last character below '~' is incremented, any other
// last character is replaced by '*'. Always valid UTF-8 when the input is.
std::string LustraDevName(const std::string& driver, const std::string& name);

} // namespace PjsAudioDev

extern "C" pjmedia_aud_dev_factory* pjmedia_lustra_audio_factory(pj_pool_factory* pf);
