#pragma once
#include <memory>
#include <string>
#include <vector>
#include <boost/function.hpp>
#include "Utils/Core/Notification.h"

namespace PlatformMediaImpl { class AudioDeviceManagerImplBase; }

namespace PlatformMedia {

enum AudioDeviceType
{
    adtUnknown = 0,
    adtSpeakers = 1,
    adtMicrophone = 2,
    adtAny = 3,  // listing only: speakers, then microphones
};

// One playback or capture device as the sound server lists it, a value type.
struct AudioDevice
{
    AudioDeviceType type = adtUnknown;  // the kind the listing asked for
    std::wstring id;          // the server's device name (stable key)
    std::wstring name;        // the description the user sees
    std::wstring lookupName;  // a copy of name; name look-ups compare against it
    bool isDefault = false;   // the server's default of that kind at listing time

    // "Type: <type>; Name: `<name>` DeviceId: <id>; Default: YES|no" (UTF-8).
    std::string ToString() const;
    // "Unknown", "Speakers", "Microphone", "Any"; other values throw ESS::NoReturnException.
    static std::string ToString(AudioDeviceType type);
};

using AudioDevices = std::vector<AudioDevice>;

// A sound server that stopped answering has not answered since (never blocks, any
// thread): what needs it waits, and what asks it gets what is known.
bool SoundServerStalled();

struct AudioDeviceEvent
{
    enum Kind { Unknown = 0, Activated = 1, Disconnected = 2, DefaultChanged = 3 };
    Kind kind = Unknown;
    std::wstring deviceId;

    // "Event: <kind>; DeviceID: <id>"; a kind outside 0..3 is fatal.
    std::wstring ToString() const;
};

// The device list and the change events of the sound server, for the device watcher.
// Events arrive on the sound-server thread; subscribers must be quick and thread-safe.
class AudioDeviceManager
{
public:
    AudioDeviceManager();  // with notifications; throws PlatformMediaImpl::AudioDeviceError
    ~AudioDeviceManager();
    AudioDeviceManager(const AudioDeviceManager&) = delete;
    AudioDeviceManager& operator=(const AudioDeviceManager&) = delete;

    // The PulseAudio server answers and the media core's audio backend is PulseAudio.
    static bool IsSupported();
    // While the server is stalled, the devices it listed last.
    AudioDevices GetDevices(AudioDeviceType type) const;
    // The server answers a round trip now; at most the server's deadline.
    bool ServerAnswers() const;
    Utils::NotificationHandle Subscribe(boost::function<void(const AudioDeviceEvent&)> fn);

private:
    std::unique_ptr<PlatformMediaImpl::AudioDeviceManagerImplBase> m_impl;
};

} // namespace PlatformMedia
