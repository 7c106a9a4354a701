#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/filesystem/path.hpp>

#include "HalvoxControl/HvcClient.h"
#include "KtLogV2/KtLogNodeV2.h"
#include "PlatformMedia/PlatformAudioDeviceVolume.h"
#include "Pjsua/IAudioLevelCtrl.h"
#include "Utils/Core/ThreadContext.h"
#include "UtilsHL/iCoreWaitLoop.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgTimer.h"

namespace PlatformMedia { class AudioDeviceWatcher; }

namespace VdiHalvox {

class CrashTestHook;
class PjMedia;

// The engine object: one per process, made by the engine thread's function and owned by
// that thread, which deletes it (on itself) when its loop has ended. It watches the
// parent process, owns the control client, sends the client information when the link
// comes up and ends the engine by the exit rules: a link that leaves (or never reaches)
// the connected state ends the thread after "HV_DelayExit" ms (5000 when absent or not
// an integer, at once below 1); the parent's end ends it at once. Engine thread only:
// every member is touched there, so none needs a lock.
class Halvox : public iCore::MsgObject, public HalvoxControl::IHvcClientEvents
{
public:
    // ppid: the process to watch (low 32 bits); a process that cannot be opened is not
    // watched. standalone: outside a VDI mode the delayed exit stops the thread itself.
    Halvox(const HalvoxControl::TranspSettings& settings, std::int64_t ppid, bool standalone);
    ~Halvox() override;

    // The raw key "HV_DelayExit" read as the exit delay in ms: absent gives 5000, a text
    // that is not an integer gives 5000 with a warning, a value above the timers' limit
    // gives that limit with a warning. warning receives the warning text, if any.
    static int ExitDelayMs(const std::optional<std::string>& raw, std::string* warning);

    // The client information record as JSON members in their order (pretty-printed).
    static std::wstring ClientInfoJson();

    // "TestSpk.mp3" in "download/ringtons" under the mode's data folder (the folder is
    // made when missing); empty, with an Error record, when it cannot be made.
    boost::filesystem::path TestSpkFilePath();

    // Asks the engine to end: disconnects the transport (posted) and ends the thread
    // after the configured delay. Each call arms its own delayed exit.
    void RequestExit();
    void SendClientInfo();

    // Rebuilds the media object on the devices named by their system names (empty: the
    // default device), optionally sends the device lists first, and restarts the
    // request-started streams and the global state of the old one. A sound server that
    // does not answer (within its deadline) cannot give the devices: the old media object
    // and its calls stay, the switch waits (false), replacing one that waited already,
    // and runs once the server answers again.
    // A request that changes the speaker alone (the microphone resolves to the one in
    // use) moves the playback instead, and the media object with its calls goes on.
    bool HotSwitchDev(const std::wstring& sysMic, const std::wstring& sysSpk, bool sendList);
    // How often a waiting switch looks whether the server is back.
    static constexpr unsigned c_switchRetryMs = 100;
    // Reports the current speaker's volume and watches it.
    void UpdateSrvVolCtrl();
    // The speaker-only switch of HotSwitchDev; false where it does not apply or the
    // driver cannot move the playback: the media are then built anew.
    bool MoveSpeaker(const std::wstring& sysMic, const std::wstring& sysSpk);

    // Runs fn for a request; an escaping std::exception is logged ("Exception while
    // executing '<what>': ...") and ends the engine in order (RequestExit). Fatal "f"
    // for an empty fn.
    void TryExec(const boost::function<void()>& fn, const std::string& what);

    // HalvoxControl::IHvcClientEvents
    void OnStateChanged() override;
    void OnStartStream(const HalvoxControl::StreamStartData& msg) override;
    void OnStopStream(const HalvoxControl::StreamStopData& msg) override;
    void OnGlobalStateChanged(const HalvoxControl::GlobalState& msg) override;
    void OnSendDtmf(const HalvoxControl::DtmfData& msg) override;
    void OnCreateDtmfPlayer(const HalvoxControl::DtmfPlayer& msg) override;
    void OnSetDtmfDetector(const HalvoxControl::DtmfDetector& msg) override;
    void OnSetAudioDevice(const HalvoxControl::SetAudioDeviceRequest& msg) override;
    void OnSetSpkDigitalLevel(const HalvoxControl::SetSpkDigitalLevel& msg) override;
    void OnSetMicDigitalLevel(const HalvoxControl::SetMicDigitalLevel& msg) override;
    void OnSetDevVolume(const HalvoxControl::DevVolume& msg) override;
    void OnMicLevelTrackingEnable(const HalvoxControl::MicLevelTrackingEnable& msg) override;
    void OnAgcEnable(const HalvoxControl::AgcCtrl& msg) override;
    void OnPlayFile(const HalvoxControl::TestAudioDev& msg) override;
    void OnSpkMp3(const HalvoxControl::SpkMp3Binary& msg) override;

private:
    void Post(const boost::function<void()>& fn);
    void DelayedExit();
    // The work of a connected link: client information, then the first device switch.
    void ConnectWork();
    // The device watcher, the volume control and the level control, made together by
    // the first use (the connect work, after the client information is out, or the
    // first request that needs them). Engine thread.
    struct AudioServices
    {
        std::unique_ptr<PlatformMedia::AudioDeviceWatcher> watcher;  // null where unsupported
        std::unique_ptr<PlatformMedia::IAudioDeviceVolumeCtrl> volume;
        std::unique_ptr<Pjsua::IAudioLevelCtrl> levels;
    };
    AudioServices& Audio();
    // The media object for a request. A request can come before the posted connect work
    // has run: that work then runs first. Null (with a Warning naming the request) when
    // there is still none, and the request is dropped.
    PjMedia* MediaFor(const char* request);
    int ReadMicLevel();
    void SetMicLevel(int percent);
    void OnSpkVolumeChanged(const PlatformMedia::AudioDeviceVolumeInfo& info);
    // The watcher's call after a change of the system's devices: the switch again on
    // the current devices that are still there (the defaults for the others).
    void OnSndDevChanged();
    void ForgetOwedStream(const std::string& name);
    void OnVolTimer(iCore::MsgTimer* timer);
    // Sends the volume of the device as the volume control knows it now.
    void ReportVolume(PlatformMedia::AudioDeviceType type, const std::wstring& name);
    // The speaker a switch to sysSpk would take, by the devices known now (the default
    // one for a name not listed; empty when none is).
    std::wstring SpeakerFor(const std::wstring& sysSpk);
    void OnSwitchTimer(iCore::MsgTimer* timer);

    KtLogV2::Log m_log;
    // Null until the first device switch; replaced as a whole by each. The destructor
    // ends it before the level control, which its driver's device thread calls.
    std::unique_ptr<PjMedia> m_pjMedia;
    std::unique_ptr<HalvoxControl::IHvcClient> m_client;
    bool m_standalone;
    Utils::ThreadContext m_context;
    bool m_connectPending = false;
    std::unique_ptr<AudioServices> m_audio;  // made by Audio()
    iCore::MsgTimer m_volTimer;  // reports the speaker volume once, after a volume request
    // A switch that waits for the sound server, and the timer that looks for its return.
    struct PendingSwitch
    {
        std::wstring mic, spk;
        bool sendList = false;
    };
    std::optional<PendingSwitch> m_pendingSwitch;
    iCore::MsgTimer m_switchTimer;
    // The calls' streams a switch could not start again on its new devices (the sound
    // server went away meanwhile), with their media ports: the next switch starts them.
    std::vector<std::pair<HalvoxControl::StreamStartData, int>> m_owedStreams;
    PlatformMedia::ObserverHandle m_spkVolumeObserver;
    std::wstring m_spkName;
    std::wstring m_micName;
    HalvoxControl::TranspSettings m_settings;
    std::unique_ptr<CrashTestHook> m_crashTest;
    // Last member: destroyed first, so the parent watch ends before anything else goes.
    std::unique_ptr<UtilsHL::iCoreWaitLoop> m_waitLoop;
};

} // namespace VdiHalvox
