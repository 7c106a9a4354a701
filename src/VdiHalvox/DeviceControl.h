#pragma once
// The engine's side of the system's devices: the device lists it reports, the system
// volume access (PulseAudio, or a stand-in where that cannot be used), the device
// watcher, and the microphone level in percent. Engine thread only.
#include <memory>
#include <string>

#include <boost/function.hpp>

#include "HalvoxControl/DataTypes.h"
#include "KtLogV2/KtLogNodeV2.h"
#include "PjsAudioDev/MatchPjAndSysAudioDevs.h"
#include "PlatformMedia/PlatformAudioDeviceVolume.h"
#include "PlatformMedia/PlatformAudioDeviceWatcher.h"

namespace VdiHalvox {

using PjsAudioDev::MatchPjAndSysAudioDevs::AudioDevList;

HalvoxControl::AudioDeviceList ToAudioDeviceList(const AudioDevList& list);

// The volume control where the platform's cannot be used: reads give -1.0, sets fail,
// no observers are made.
class AudioDeviceVolumeDummy : public PlatformMedia::IAudioDeviceVolumeCtrl
{
public:
    PlatformMedia::ObserverHandle SubscribeVolume(
        const Utils::ThreadContext&, PlatformMedia::AudioDeviceType, const std::wstring&,
        boost::function<void(const PlatformMedia::AudioDeviceVolumeInfo&)>) override
    {
        return {};
    }
    PlatformMedia::ObserverHandle MuteOtherSounds(KtLogV2::Log&, const std::wstring&) override { return {}; }
    float GetVolume(PlatformMedia::AudioDeviceType, const std::wstring&) override { return -1.0f; }
    bool SetVolume(PlatformMedia::AudioDeviceType, const std::wstring&, float) override { return false; }
    float GetSystemBoost(PlatformMedia::AudioDeviceType, const std::wstring&) override { return -1.0f; }
};

// The PulseAudio volume control when the server answers and the media core runs on
// PulseAudio; else the dummy and the Warning "AudioDeviceVolume can`t be used.".
std::unique_ptr<PlatformMedia::IAudioDeviceVolumeCtrl> CreateVolumeCtrl(const KtLogV2::Log& log);

// The device watcher under the same condition; else null and the Warning
// "AudioDeviceWatcher can`t be used. Device switching on fly are not supported.". A
// server that fails while the watcher is made is logged at Error the same way.
std::unique_ptr<PlatformMedia::AudioDeviceWatcher> CreateWatcher(KtLogV2::Log& log, iCore::MsgThread& thread,
                                                                  boost::function<void()> onChanged);

// Watches the program's volume on the speaker; an empty handle when the device is
// unknown or the server fails (the caller logs it).
PlatformMedia::ObserverHandle SubscribeSpkVolume(PlatformMedia::IAudioDeviceVolumeCtrl& vol,
                                                 const Utils::ThreadContext& ctx, const std::wstring& spkName,
                                                 boost::function<void(const PlatformMedia::AudioDeviceVolumeInfo&)> fn);

// The microphone's volume in percent, truncated (0.999 reads 99); negative, with the
// Error "Unable to get device (<name>) volume.", when it cannot be read.
int ReadMicLevel(PlatformMedia::IAudioDeviceVolumeCtrl& vol, const KtLogV2::Log& log, const std::wstring& micName);
// Sets the microphone's volume to percent clamped to 0..100 and logs
// "Set mic level {}% Mic:'{}' Result: {}" (Info on success, Error on failure).
void SetMicLevel(PlatformMedia::IAudioDeviceVolumeCtrl& vol, const KtLogV2::Log& log, const std::wstring& micName,
                 int percent);

// Whether the system still lists a device of that kind under the name (its lookup name).
bool DevicePresent(const PlatformMedia::AudioDeviceWatcher& watcher, PlatformMedia::AudioDeviceType type,
                   const std::wstring& name);

} // namespace VdiHalvox
