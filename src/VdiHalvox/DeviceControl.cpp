/*
 * Adapts the platform's audio devices to what the control side needs: device lists, speaker volume
 * events, microphone level and presence checks. The two factories test for support first and turn
 * a construction exception into a log line plus a fallback, so missing audio support does not stop
 * the caller. The remaining functions keep no state and work on the volume control or watcher
 * passed to them.
 */
#include "VdiHalvox/DeviceControl.h"

#include <algorithm>

#include "PlatformMedia/PlatformAudioImplBase.h"
#include "Utils/Core/StringUtils.h"

namespace VdiHalvox {

namespace {
namespace Tags = KtLogV2::StdTags;
}

HalvoxControl::AudioDeviceList ToAudioDeviceList(const AudioDevList& list)
{
    HalvoxControl::AudioDeviceList out;
    for (const AudioDevList::Entry& e : list.Entries()) {
        HalvoxControl::AudioDevice d;
        d.m_pjName = e.pjName;
        d.m_uiName = e.uiName;
        out.m_devices.push_back(d);
    }
    // The default index stays valid because the loop above copies the entries in order and skips
    // none.
    out.m_input = list.Input();
    out.m_default = list.DefaultIndex();
    return out;
}

// Does not return null: without support, or after a failed construction, the caller gets the dummy
// control.
std::unique_ptr<PlatformMedia::IAudioDeviceVolumeCtrl> CreateVolumeCtrl(const KtLogV2::Log& log)
{
    if (PlatformMedia::AudioDeviceManager::IsSupported()) {
        try {
            return std::make_unique<PlatformMedia::AudioDeviceVolume>();
        } catch (const std::exception& e) {
            // The server went away between the check and the connection.
            log.Add(Tags::Error, "AudioDeviceVolume: {}", e.what());
        }
    }
    log.Add(Tags::Warning, "AudioDeviceVolume can`t be used.");
    return std::make_unique<AudioDeviceVolumeDummy>();
}

// Unlike the volume control, the watcher has no dummy: the result is null when it can't be made,
// so check it before use.
std::unique_ptr<PlatformMedia::AudioDeviceWatcher> CreateWatcher(KtLogV2::Log& log, iCore::MsgThread& thread,
                                                                  boost::function<void()> onChanged)
{
    if (PlatformMedia::AudioDeviceWatcher::IsSupported()) {
        try {
            return std::make_unique<PlatformMedia::AudioDeviceWatcher>(log, thread, std::move(onChanged));
        } catch (const std::exception& e) {
            log.Add(Tags::Error, "AudioDeviceWatcher: {}", e.what());
        }
    }
    log.Add(Tags::Warning, "AudioDeviceWatcher can`t be used. Device switching on fly are not supported.");
    return nullptr;
}

PlatformMedia::ObserverHandle SubscribeSpkVolume(PlatformMedia::IAudioDeviceVolumeCtrl& vol,
                                                 const Utils::ThreadContext& ctx, const std::wstring& spkName,
                                                 boost::function<void(const PlatformMedia::AudioDeviceVolumeInfo&)> fn)
{
    try {
        return vol.SubscribeVolume(ctx, PlatformMedia::adtSpeakers, spkName, std::move(fn));
    } catch (const PlatformMediaImpl::AudioDeviceError&) {
        // An empty handle means no subscription was made; exceptions of other types still reach
        // the caller.
        return {};
    }
}

int ReadMicLevel(PlatformMedia::IAudioDeviceVolumeCtrl& vol, const KtLogV2::Log& log, const std::wstring& micName)
{
    const float v = vol.GetVolume(PlatformMedia::adtMicrophone, micName);
    // The cast drops the fraction, so 0.509 gives 50. A volume of -1.0 gives -100, which is logged
    // and still returned, so callers must expect negative levels.
    const int level = int(v * 100.0f);
    if (level < 0) log.Add(Tags::Error, L"Unable to get device ({}) volume.", micName);
    return level;
}

void SetMicLevel(PlatformMedia::IAudioDeviceVolumeCtrl& vol, const KtLogV2::Log& log, const std::wstring& micName,
                 int percent)
{
    // A request for 150 is set as 1.0 and logged as 100%.
    const int clamped = std::clamp(percent, 0, 100);
    const bool ok = vol.SetVolume(PlatformMedia::adtMicrophone, micName, float(clamped) / 100.0f);
    log.Add(ok ? Tags::Info : Tags::Error, L"Set mic level {}% Mic:'{}' Result: {}", clamped, micName,
            ok ? L"Success" : L"Failed");
}

bool DevicePresent(const PlatformMedia::AudioDeviceWatcher& watcher, PlatformMedia::AudioDeviceType type,
                   const std::wstring& name)
{
    const PlatformMedia::AudioDevices devs = watcher.GetDevices(type);
    // Needs an exact match with the lookup name; an empty device list gives false.
    return std::any_of(devs.begin(), devs.end(),
                       [&](const PlatformMedia::AudioDevice& d) { return d.lookupName == name; });
}

} // namespace VdiHalvox
