#pragma once
#include <memory>
#include <string>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include "ESS/Exception.h"
#include "KtLogV2/KtLogNodeV2.h"
#include "PlatformMedia/PlatformAudio.h"
#include "Utils/Core/IBasicInterface.h"
#include "Utils/Core/ThreadContext.h"
#include "iCore/MsgObject.h"

namespace PlatformMediaImpl { class AudioDeviceManagerImplBase; }

namespace PlatformMedia {

// One volume report: the type given to SubscribeVolume, the device id (not the name)
// and the volume 0.0..1.0 (0.0 while muted).
struct AudioDeviceVolumeInfo
{
    AudioDeviceType type = adtUnknown;
    std::wstring deviceId;
    float volume = 0.0f;
};

using ObserverHandle = boost::shared_ptr<Utils::IVirtualDestroy>;

// The engine's view of device volumes. Devices are addressed by kind and name (a name
// matches a device whose description begins with it). Volumes are 0.0..1.0, -1.0 when
// no value could be had. Called on the engine thread; no call blocks longer than the
// sound-server deadline.
class IAudioDeviceVolumeCtrl : public Utils::IBasicInterface
{
public:
    // fn runs on ctx's thread for every outside change of the program's volume on the
    // device; throws PlatformMediaImpl::AudioDeviceError for an unknown name.
    virtual ObserverHandle SubscribeVolume(const Utils::ThreadContext& ctx, AudioDeviceType type,
                                           const std::wstring& name,
                                           boost::function<void(const AudioDeviceVolumeInfo&)> fn) = 0;
    // Other sounds are ducked while the handle lives; empty handle on failure.
    virtual ObserverHandle MuteOtherSounds(KtLogV2::Log& log, const std::wstring& speakerName) = 0;
    virtual float GetVolume(AudioDeviceType type, const std::wstring& name) = 0;
    virtual bool SetVolume(AudioDeviceType type, const std::wstring& name, float level) = 0;
    // Microphones only (other types are fatal): 0.0 when the device exists, else -1.0.
    virtual float GetSystemBoost(AudioDeviceType type, const std::wstring& name) = 0;
};

// The program's own volume on PulseAudio devices: the volume of the program's streams
// (sink inputs, source outputs) on the device, never the device's master volume. While
// the program has no stream on a device the value is kept and applied when one opens.
class AudioDeviceVolume : public IAudioDeviceVolumeCtrl, boost::noncopyable
{
public:
    class Err : public ESS::Exception { public: using ESS::Exception::Exception; };

    // Throws Err "Not supported on this platform" when AudioDeviceManager::IsSupported
    // is false.
    AudioDeviceVolume();
    ~AudioDeviceVolume() override;

    ObserverHandle SubscribeVolume(const Utils::ThreadContext& ctx, AudioDeviceType type,
                                   const std::wstring& name,
                                   boost::function<void(const AudioDeviceVolumeInfo&)> fn) override;
    ObserverHandle MuteOtherSounds(KtLogV2::Log& log, const std::wstring& speakerName) override;
    float GetVolume(AudioDeviceType type, const std::wstring& name) override;
    bool SetVolume(AudioDeviceType type, const std::wstring& name, float level) override;
    float GetSystemBoost(AudioDeviceType type, const std::wstring& name) override;

private:
    boost::shared_ptr<PlatformMediaImpl::AudioDeviceManagerImplBase> m_manager;
};

// Corrects the system microphone level for the gain control, on its own message thread.
// getLevel answers percent (negative: unknown); setLevel takes percent.
class AgcLevelCtrl : public iCore::MsgObject, boost::noncopyable
{
public:
    AgcLevelCtrl(KtLogV2::Log& log, boost::function<int()> getLevel,
                 boost::function<void(int)> setLevel);

    // Runs the correction at once on this object's thread, else posts it there.
    void CorrectMicGain(int delta, int minLevel);
    int LastLevel() const { return m_last; }  // own thread

private:
    void DoCorrect(int delta, int minLevel);

    KtLogV2::Log& m_log;
    int m_last = -1;  // the level this object set last; -1: none yet
    boost::function<int()> m_getLevel;
    boost::function<void(int)> m_setLevel;
};

} // namespace PlatformMedia
