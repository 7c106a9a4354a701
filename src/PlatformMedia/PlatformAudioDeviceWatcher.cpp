/*
 * Turns bursts of device events into single calls of the owner's callback. Events enter on the
 * sound-server thread, where they are only logged and restart a timer; the timer then makes the
 * call.
 */
#include "PlatformMedia/PlatformAudioDeviceWatcher.h"

#include "ESS/Assert.h"
#include "PlatformMedia/PlatformAudioImplBase.h"

namespace PlatformMedia {

AudioDeviceWatcher::AudioDeviceWatcher(KtLogV2::Log& log, iCore::MsgThread& thread, boost::function<void()> onChanged)
    : iCore::MsgObject(thread), m_callBackFunc(onChanged), m_log(log, "ADWatcher")
{
    m_timer.InitOwner(this);
    m_timer.BindEvent(this, &AudioDeviceWatcher::OnTimer);
    // m_manager is a member and already built here, so an unreachable server has thrown
    // AudioDeviceError before this check.
    if (!IsSupported()) ESS_THROW_MSG(Err, L"Not supported on current platform");
    if (!m_callBackFunc) ESS_HALT(L"m_callBackFunc != 0");
    // Comes last because events may arrive from now on, and they need the timer bound and the
    // callback checked.
    m_subscription = m_manager.Subscribe([this](const AudioDeviceEvent& e) { OnDeviceEvent(e); });
}

AudioDeviceWatcher::~AudioDeviceWatcher()
{
    // Goes before the timer stop, so that a late event cannot start the timer again.
    m_subscription.reset();
    m_timer.Stop();
}

bool AudioDeviceWatcher::IsSupported() { return AudioDeviceManager::IsSupported(); }

AudioDevices AudioDeviceWatcher::GetDevices(AudioDeviceType type) const { return m_manager.GetDevices(type); }
bool AudioDeviceWatcher::ServerAnswers() const { return m_manager.ServerAnswers(); }

// Events at 0, 60 and 120 ms lead to one call, at about 220 ms.
void AudioDeviceWatcher::OnDeviceEvent(const AudioDeviceEvent& e)
{
    m_log.Add(KtLogV2::StdTags::Info, L"rx: {}", e.ToString());
    // Restarting a running timer moves its start to now: one call per burst.
    m_timer.Start(DebounceMs, false);
}

void AudioDeviceWatcher::OnTimer(iCore::MsgTimer*)
{
    m_log.Add(KtLogV2::StdTags::Info, "tx: Something changed.");
    m_callBackFunc();
}

} // namespace PlatformMedia
