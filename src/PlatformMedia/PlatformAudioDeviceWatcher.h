#pragma once
#include <boost/function.hpp>
#include "ESS/Exception.h"
#include "KtLogV2/KtLogNodeV2.h"
#include "PlatformMedia/PlatformAudio.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgTimer.h"

namespace PlatformMedia {

// Tells its owner, on the owner's message thread, that the devices or a default device
// changed: every burst of device events becomes one call of onChanged, 100 ms after the
// last event of the burst. Made and destroyed on that thread.
class AudioDeviceWatcher : public iCore::MsgObject
{
public:
    class Err : public ESS::Exception { public: using ESS::Exception::Exception; };

    static constexpr unsigned DebounceMs = 100;

    // Throws PlatformMediaImpl::AudioDeviceError when the server cannot be reached and
    // Err "Not supported on current platform" when IsSupported is false; an empty
    // onChanged is fatal.
    AudioDeviceWatcher(KtLogV2::Log& log, iCore::MsgThread& thread, boost::function<void()> onChanged);
    ~AudioDeviceWatcher() override;

    static bool IsSupported();
    // Never throws: an empty list when the listing fails (the last one while the
    // server is stalled).
    AudioDevices GetDevices(AudioDeviceType type) const;
    // The server answers a round trip now; at most the server's deadline.
    bool ServerAnswers() const;

private:
    void OnDeviceEvent(const AudioDeviceEvent& e);  // sound-server thread
    void OnTimer(iCore::MsgTimer* timer);

    iCore::MsgTimer m_timer;
    boost::function<void()> m_callBackFunc;
    KtLogV2::Log m_log;
    AudioDeviceManager m_manager;
    Utils::NotificationHandle m_subscription;
};

} // namespace PlatformMedia
