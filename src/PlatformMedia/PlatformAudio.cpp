/*
 * Connects the public device manager to a sound-server implementation and supplies the parts of
 * that implementation's base class that work on top of its virtual calls. Calls by name first go
 * through GetDeviceId, which picks an id from the GetDevices list, and then to the virtual method
 * that takes the id. Volume reports travel separately: Post queues a task on the observer's
 * context, and a flag shared with that task decides whether the report is still delivered.
 */
#include "PlatformMedia/PlatformAudio.h"

#include <algorithm>

#include "ESS/Assert.h"
#include "PlatformMedia/PlatformAudioImplBase.h"
#include "Utils/Core/StringUtils.h"

namespace PlatformMedia {

std::string AudioDevice::ToString(AudioDeviceType type)
{
    switch (type) {
    case adtUnknown: return "Unknown";
    case adtSpeakers: return "Speakers";
    case adtMicrophone: return "Microphone";
    case adtAny: return "Any";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    ESS_THROW_NO_RETURN;
}

std::string AudioDevice::ToString() const
{
    return "Type: " + ToString(type) + "; Name: `" + Utils::UnicodeToUtf8(name) + "` DeviceId: " +
           Utils::UnicodeToUtf8(id) + "; Default: " + (isDefault ? "YES" : "no");
}

std::wstring AudioDeviceEvent::ToString() const
{
    static const wchar_t* const names[] = {L"Unknown", L"Activated", L"Disconnected", L"DefaultChanged"};
    // kind is the index into names, so the array must keep the order of the Kind values 0 to 3,
    // and a new kind needs both an entry there and a wider check here.
    if (kind < Unknown || kind > DefaultChanged) ESS_HALT(L"false");
    return std::wstring(L"Event: ") + names[kind] + L"; DeviceID: " + deviceId;
}

// true asks for notifications; without it the implementation's Subscribe would halt.
AudioDeviceManager::AudioDeviceManager() : m_impl(PlatformMediaImpl::CreateAudioDeviceManager(true)) {}
AudioDeviceManager::~AudioDeviceManager() = default;

bool AudioDeviceManager::IsSupported() { return PlatformMediaImpl::IsPulseAudioSupported(); }

AudioDevices AudioDeviceManager::GetDevices(AudioDeviceType type) const { return m_impl->GetDevices(type); }
bool AudioDeviceManager::ServerAnswers() const { return m_impl->ServerAnswers(); }

Utils::NotificationHandle AudioDeviceManager::Subscribe(boost::function<void(const AudioDeviceEvent&)> fn)
{
    return m_impl->Subscribe(fn);
}

} // namespace PlatformMedia

namespace PlatformMediaImpl {

using namespace PlatformMedia;

Utils::NotificationHandle AudioDeviceManagerImplBase::Subscribe(boost::function<void(const AudioDeviceEvent&)> fn)
{
    // The string literal is always true, so DeviceChangedSupported() alone decides; the literal
    // puts the reason into the halt text.
    if (!(DeviceChangedSupported() && "Instance does not support device change"))
        ESS_HALT(L"DeviceChangedSupported() && \"Instance does not support device change\"");
    return m_deviceEvents.CreateHandle(fn);
}

std::wstring AudioDeviceManagerImplBase::GetDeviceId(AudioDeviceType type, const std::wstring& name)
{
    // A device matches when its lookup name begins with the given name: the media core
    // may know a device by a shortened description.
    for (const AudioDevice& d : GetDevices(type)) {
        // For the name "Spea" the first 4 characters of "Speakers" are compared, and they match.
        // Case counts, and the first match in listing order wins when several devices share the
        // prefix.
        if (d.lookupName.compare(0, name.size(), name) == 0 && d.lookupName.size() >= name.size()) return d.id;
    }
    ESS_THROW_MSG(AudioDeviceError, L"AudioDeviceError");
}

float AudioDeviceManagerImplBase::GetSystemBoost(AudioDeviceType type, const std::wstring& name)
{
    try {
        return GetSystemBoostById(type, GetDeviceId(type, name));
    } catch (const std::exception&) {
        return -1.0f;
    }
}

float AudioDeviceManagerImplBase::GetVolume(AudioDeviceType type, const std::wstring& name)
{
    // The look-up is inside the try as well, so an unknown name and a failed read both give -1.0.
    try {
        return GetVolumeById(type, GetDeviceId(type, name));
    } catch (const std::exception&) {
        return -1.0f;
    }
}

bool AudioDeviceManagerImplBase::SetVolume(AudioDeviceType type, const std::wstring& name, float level)
{
    // A level of 1.7 is passed on as 1.0, and -0.2 as 0.0.
    level = std::clamp(level, 0.0f, 1.0f);
    try {
        return SetVolumeById(type, GetDeviceId(type, name), level);
    } catch (const std::exception&) {
        return false;
    }
}

ObserverHandle AudioDeviceManagerImplBase::SubscribeVolume(const Utils::ThreadContext& ctx, AudioDeviceType type,
                                                           const std::wstring& name,
                                                           boost::function<void(const AudioDeviceVolumeInfo&)> fn)
{
    // The name is resolved once, here; the observer is created for the resulting id. Nothing is
    // caught, so an unknown name throws to the caller.
    return CreateVolumeObserver(ctx, type, GetDeviceId(type, name), fn);
}

AudioDeviceVolumeObserverImplBase::AudioDeviceVolumeObserverImplBase(
    const Utils::ThreadContext& ctx, boost::function<void(const AudioDeviceVolumeInfo&)> fn)
    : m_ctx(ctx), m_alive(std::make_shared<std::atomic<bool>>(true))
{
    // With an empty fn, m_listener stays empty and reports reach nobody.
    if (fn) m_listener = m_notification.CreateHandle(fn);
}

AudioDeviceVolumeObserverImplBase::~AudioDeviceVolumeObserverImplBase()
{
    // Queued tasks share this flag, so one that starts after the store finds false and leaves the
    // observer pointer alone.
    m_alive->store(false);
    m_listener.reset();
}

// Final: nothing sets the flag back to true.
void AudioDeviceVolumeObserverImplBase::Stop() { m_alive->store(false); }

void AudioDeviceVolumeObserverImplBase::Post(const AudioDeviceVolumeInfo& info)
{
    if (!m_alive->load()) return;
    // The task holds only the flag and the notification's owner through the flag: a
    // stopped observer may be gone by the time the task runs.
    auto alive = m_alive;
    auto* self = this;
    // Copying the shared pointer keeps the flag readable after the observer is gone, and copying
    // info frees the task from the caller's reference. The second check drops reports that were
    // queued before Stop.
    m_ctx.RunAsync([alive, self, info] {
        if (alive->load()) self->m_notification.Notify(info);
    });
}

} // namespace PlatformMediaImpl
