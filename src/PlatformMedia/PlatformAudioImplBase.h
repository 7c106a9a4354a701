#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include "ESS/Exception.h"
#include "KtLogV2/KtLogNodeV2.h"
#include "PlatformMedia/PlatformAudio.h"
#include "PlatformMedia/PlatformAudioDeviceVolume.h"
#include "Utils/Core/Notification.h"
#include "Utils/Core/ThreadContext.h"

namespace PlatformMediaImpl {

class AudioDeviceError : public ESS::Exception { public: using ESS::Exception::Exception; };

// The sound-server layer under the device manager, the watcher and the volume control.
// Listing and volume calls may come from any thread but the sound-server thread.
class AudioDeviceManagerImplBase
{
public:
    explicit AudioDeviceManagerImplBase(bool withNotifications) : m_withNotifications(withNotifications) {}
    virtual ~AudioDeviceManagerImplBase() = default;

    // While the server is stalled (PjMediaCore::PulseServerStalled), the last list it gave.
    virtual PlatformMedia::AudioDevices GetDevices(PlatformMedia::AudioDeviceType type) { (void)type; return {}; }
    // Whether the server answers a round trip now (at most the server's deadline).
    virtual bool ServerAnswers() { return true; }
    virtual float GetSystemBoostById(PlatformMedia::AudioDeviceType, const std::wstring&) { return -1.0f; }
    // While the server is stalled: the volume last read, set or reported there, if any.
    virtual float GetVolumeById(PlatformMedia::AudioDeviceType, const std::wstring&) { return -1.0f; }
    virtual bool SetVolumeById(PlatformMedia::AudioDeviceType, const std::wstring&, float) { return false; }
    virtual PlatformMedia::ObserverHandle CreateVolumeObserver(
        const Utils::ThreadContext&, PlatformMedia::AudioDeviceType, const std::wstring&,
        boost::function<void(const PlatformMedia::AudioDeviceVolumeInfo&)>) { return {}; }
    virtual PlatformMedia::ObserverHandle CreateMuteOtherSounds(KtLogV2::Log&, const std::wstring&) { return {}; }

    bool DeviceChangedSupported() const { return m_withNotifications; }
    // Fatal on a manager made without notifications.
    Utils::NotificationHandle Subscribe(boost::function<void(const PlatformMedia::AudioDeviceEvent&)> fn);

    // The id of the first device of the type whose lookup name begins with name (an
    // empty name matches the first device); throws AudioDeviceError "AudioDeviceError".
    std::wstring GetDeviceId(PlatformMedia::AudioDeviceType type, const std::wstring& name);
    // By name; failures give -1.0 / false. SetVolume clamps level to 0.0..1.0.
    float GetSystemBoost(PlatformMedia::AudioDeviceType type, const std::wstring& name);
    float GetVolume(PlatformMedia::AudioDeviceType type, const std::wstring& name);
    bool SetVolume(PlatformMedia::AudioDeviceType type, const std::wstring& name, float level);
    // Failures pass to the caller.
    PlatformMedia::ObserverHandle SubscribeVolume(
        const Utils::ThreadContext& ctx, PlatformMedia::AudioDeviceType type, const std::wstring& name,
        boost::function<void(const PlatformMedia::AudioDeviceVolumeInfo&)> fn);

protected:
    // Delivers on the calling (sound-server) thread.
    void Broadcast(const PlatformMedia::AudioDeviceEvent& e) { m_deviceEvents.Notify(e); }

private:
    Utils::Notification<const PlatformMedia::AudioDeviceEvent&> m_deviceEvents;
    const bool m_withNotifications;
};

// One watched device volume: reports are posted to the owner's thread and dropped once
// Stop has run (reports already queued included). Post from any thread.
class AudioDeviceVolumeObserverImplBase
{
public:
    AudioDeviceVolumeObserverImplBase(const Utils::ThreadContext& ctx,
                                      boost::function<void(const PlatformMedia::AudioDeviceVolumeInfo&)> fn);
    virtual ~AudioDeviceVolumeObserverImplBase();
    virtual void Stop();
    void Post(const PlatformMedia::AudioDeviceVolumeInfo& info);

private:
    Utils::Notification<const PlatformMedia::AudioDeviceVolumeInfo&> m_notification;
    Utils::ThreadContext m_ctx;
    std::shared_ptr<std::atomic<bool>> m_alive;
    Utils::NotificationHandle m_listener;
};

// Linux: a manager on the PulseAudio server; throws AudioDeviceError "AudioDeviceError"
// when the server does not answer within the deadline.
std::unique_ptr<AudioDeviceManagerImplBase> CreateAudioDeviceManager(bool withNotifications);
// The server answers and the media core's backend is PulseAudio (HALVOX_AUDIO_BACKEND
// unset, empty or "pulse").
bool IsPulseAudioSupported();

} // namespace PlatformMediaImpl
