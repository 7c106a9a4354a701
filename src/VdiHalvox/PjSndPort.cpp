/*
 * Joins the sound devices to the media core's conference and prepares the driver behind them. A
 * bridge opens a sound port first and then a conference in the same audio format; the sound port's
 * device thread drives the conference, whose ports are linked to the sound card and to one another
 * by rule bits given when they join. A separate proxy driver takes its settings from the
 * configuration, with out-of-range values replaced, and its devices by name, falling back to the
 * defaults. Media-core failures that depend on the machine are thrown so that a caller can carry
 * on; broken invariants and failed teardown calls end in an assertion.
 */
#include "VdiHalvox/PjSndPort.h"

#include <algorithm>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/scoped_ptr.hpp>

#include "AppUtils/Core/AppConfig.h"
#include "ESS/Assert.h"
#include "KtLogV2/KtLogNodeV2.h"
#include "KtLogV2/KtLogTagV2.h"
#include "ESS/Exception.h"
#include "PjMediaCore/pjmedia_conf.h"
#include "PjMediaCore/pjmedia_snd_port.h"
#include "PjMediaCore/pjsua.h"
#include "PjShared/PjHelpers.h"
#include "Utils/Core/StringUtils.h"

namespace VdiHalvox {

namespace {

using PjShared::PjPortConnectionRule;

// A media-core failure that depends on the machine or on the port given.
class PjMediaHandling : public ESS::Exception
{
public:
    using ESS::Exception::Exception;
};

std::wstring StatusText(pj_status_t status)
{
    return PjShared::Helpers::ResolveErrorDesc(status);
}

// The message names the failed call before the media core's own text, as in "pjmedia_conf_create:
// <description>". Meant for calls made while building, where the caller still has a way to undo
// its work.
void ThrowOnFail(pj_status_t status, const wchar_t* where)
{
    if (status != PJ_SUCCESS) ESS_THROW_MSG(PjMediaHandling, std::wstring(where) + L": " + StatusText(status));
}

// For teardown and other calls that have no legitimate reason to fail: the status goes to the
// assertion handler instead of an exception, since the callers are destructors or cleanup ahead of
// a throw.
void AssertOk(pj_status_t status)
{
    if (status != PJ_SUCCESS) ESS::FailAssertion(StatusText(status), ESS_HERE);
}

// Owns one media-core sound port. The pool is borrowed and must outlive the object, because the
// port is allocated from it.
class PjSndPort
{
public:
    PjSndPort(pj_pool_t* pool, bool hasMic, int playbackIndex, int captureIndex) : m_pPool(pool)
    {
        ESS_ASSERT(pPool());
        pjmedia_snd_port_param_default(&m_prm);
        // Fills the whole base block from the playback device's defaults, so the overrides below
        // must come after it. Clock rate, channel count and sample size stay as given here and
        // later shape the conference too.
        const pj_status_t status = pjmedia_aud_dev_default_param(playbackIndex, &m_prm.base);
        ESS_ASSERT(status == PJ_SUCCESS);
        // With no input channel on the machine the port is opened for playback alone; asking for
        // both directions would make the open fail.
        m_prm.base.dir = hasMic ? PJMEDIA_DIR_CAPTURE_PLAYBACK : PJMEDIA_DIR_PLAYBACK;
        m_prm.base.rec_id = captureIndex;
        m_prm.base.play_id = playbackIndex;
        m_prm.options = 0;
        m_prm.ec_options = 0;  // echo cancellation lives in the program's own devices
        // Samples in 10 ms of one channel: 48000 * 10 / 1000 = 480, or 160 at 16000 Hz.
        m_prm.base.samples_per_frame = m_prm.base.clock_rate * 10 / 1000;
        // A throw here leaves no port behind, and the destructor does not run for a half-built
        // object.
        ThrowOnFail(pjmedia_snd_port_create2(m_pPool, &m_prm, &m_pPort), L"pjmedia_snd_port_create2");
        ESS_ASSERT(m_pPort);
    }
    ~PjSndPort() { AssertOk(pjmedia_snd_port_destroy(m_pPort)); }

    pjmedia_snd_port* Port() const { return m_pPort; }
    const pjmedia_aud_param& Param() const { return m_prm.base; }

private:
    bool pPool() const { return m_pPool != nullptr; }

    pj_pool_t* m_pPool;
    pjmedia_snd_port_param m_prm{};
    pjmedia_snd_port* m_pPort = nullptr;
};

// Owns the conference and keeps m_slots as the record of who is in it and under which rule. The
// pool and the sound port belong to the bridge.
class PjConf
{
public:
    PjConf(pj_pool_t* pool, PjSndPort& snd) : m_pool(pool)
    {
        ESS_ASSERT(m_pool);
        const pjmedia_aud_param& p = snd.Param();
        // Of the 16 places the conference itself takes one for the sound card, so 15 remain for
        // AddPort, and the next one throws. The format is copied from the sound port because
        // connecting the two requires them to match. PJMEDIA_CONF_NO_DEVICE keeps the conference
        // from opening a device of its own.
        ThrowOnFail(pjmedia_conf_create(m_pool, 16, p.clock_rate, p.channel_count, p.samples_per_frame,
                                        p.bits_per_sample, PJMEDIA_CONF_NO_DEVICE, &m_pConf),
                    L"pjmedia_conf_create");
        ESS_ASSERT(m_pConf);
        pjmedia_port* pMasterPort = pjmedia_conf_get_master_port(m_pConf);
        ESS_ASSERT(pMasterPort);
        const pj_status_t status = pjmedia_snd_port_connect(snd.Port(), pMasterPort);
        // The destructor is not run when a constructor throws, so the conference is destroyed by
        // hand first.
        if (status != PJ_SUCCESS)
        {
            AssertOk(pjmedia_conf_destroy(m_pConf));
            ThrowOnFail(status, L"pjmedia_snd_port_connect");
        }
        // The sound card is entered like any other slot, which lets AddPort handle it in the same
        // loop.
        m_slots.push_back({PjShared::c_soundCardConfSlot, PjShared::c_ruleSoundCard});
    }

    ~PjConf()
    {
        // Every port added must have been removed by now: only the sound card's entry may remain.
        // Whoever owns the ports therefore has to take them out before the bridge goes.
        ESS_ASSERT(m_slots.size() == 1);
        ESS_ASSERT(m_slots.front().m_portId == PjShared::c_soundCardConfSlot);
        AssertOk(pjmedia_conf_destroy(m_pConf));
    }

    // Joins the port, connects it according to rule and returns its slot for RemovePort. It either
    // succeeds completely or throws with the conference and m_slots as they were. The port stays
    // the caller's.
    int AddPort(pjmedia_port& port, unsigned rule)
    {
        unsigned s = 0;
        ThrowOnFail(pjmedia_conf_add_port(m_pConf, m_pool, &port, nullptr, &s), L"pjmedia_conf_add_port");
        const int slot = int(s);
        ESS_ASSERT(!std::any_of(m_slots.begin(), m_slots.end(), [&](const Slot& i) { return i.m_portId == slot; }));
        try
        {
            // Unread until every connection is made: otherwise the ticks between the
            // first connection and the last take frames that the later listeners (the
            // detector hearing a player) never get.
            ThrowOnFail(pjmedia_conf_configure_port(m_pConf, s, PJMEDIA_PORT_NO_CHANGE, PJMEDIA_PORT_DISABLE),
                        L"pjmedia_conf_configure_port");
            // The new slot is not in the list yet, so a port is never connected to itself.
            for (const Slot& e : m_slots)
            {
                const bool card = e.m_portId == PjShared::c_soundCardConfSlot;
                // A link between two ordinary ports needs both sides to agree: the sender's
                // SendToOthers and the listener's ReceiveFromOthers. For example, a new port with
                // SendToSoundCard and SendToOthers, meeting an existing one with only
                // ReceiveFromOthers, is linked to the card and to that port, with nothing coming
                // back.
                const unsigned sendBit = card ? PjShared::SendToSoundCard : PjShared::SendToOthers;
                const unsigned recvBit = card ? PjShared::ReceiveFromSoundCard : PjShared::ReceiveFromOthers;
                // Zero for the card is harmless: the tests below skip the other side's rule when
                // card is set, so the new port's rule alone decides.
                const unsigned eSend = card ? 0u : unsigned(PjShared::SendToOthers);
                const unsigned eRecv = card ? 0u : unsigned(PjShared::ReceiveFromOthers);
                // The sound card sends to and receives from every slot whose rule asks for it.
                if ((rule & sendBit) && (card || (e.m_rule & eRecv)))
                    ThrowOnFail(pjmedia_conf_connect_port(m_pConf, s, unsigned(e.m_portId), 0),
                                L"pjmedia_conf_connect_port");
                if ((rule & recvBit) && (card || (e.m_rule & eSend)))
                    ThrowOnFail(pjmedia_conf_connect_port(m_pConf, unsigned(e.m_portId), s, 0),
                                L"pjmedia_conf_connect_port");
            }
            ThrowOnFail(pjmedia_conf_configure_port(m_pConf, s, PJMEDIA_PORT_NO_CHANGE, PJMEDIA_PORT_ENABLE),
                        L"pjmedia_conf_configure_port");
        }
        catch (...)
        {
            // The caller will destroy the port: it must not stay in the conference.
            AssertOk(pjmedia_conf_remove_port(m_pConf, s));
            // Passes on the original failure. m_slots needs no repair, since the entry is added
            // only after the last step.
            throw;
        }
        m_slots.push_back({slot, rule});
        return slot;
    }

    // The slot must be one that AddPort returned and that has not been removed since; anything
    // else fails the assertion. The port object itself is not destroyed.
    void RemovePort(int slot)
    {
        auto i = std::find_if(m_slots.begin(), m_slots.end(), [&](const Slot& e) { return e.m_portId == slot; });
        ESS_ASSERT(i != m_slots.end());
        AssertOk(pjmedia_conf_remove_port(m_pConf, unsigned(slot)));
        m_slots.erase(i);
    }

    // Converts a factor into the conference's adjustment, where 0 means unchanged and -128
    // silence: 1.0 gives 0, 0.5 gives -64, 0.0 gives -128 and 2.0 gives 128. It acts on what the
    // conference receives from the sound card, so every listener of the microphone is affected.
    void SetMicLevel(float level)
    {
        const int adj = int((level - 1.0f) * 128.0f);
        ThrowOnFail(pjmedia_conf_adjust_rx_level(m_pConf, PjShared::c_soundCardConfSlot, adj),
                    L"pjmedia_conf_adjust_rx_level");
    }

private:
    struct Slot
    {
        int m_portId;
        unsigned m_rule;
    };
    pj_pool_t* m_pool;
    pjmedia_conf* m_pConf = nullptr;
    std::vector<Slot> m_slots;
};

// Owns the pool, the sound port and the conference. Both parts allocate from the pool, so it is
// released after them on each path.
class AudioBridge : public IAudioBridge, public Utils::SafeRefServer
{
public:
    AudioBridge(pjmedia_endpt* endpt, int playbackIndex, int captureIndex)
        : m_pool(pjmedia_endpt_create_pool(endpt, "audioBridgeStream", 4096, 1024))
    {
        ESS_ASSERT(m_pool);
        // Decided once, when the bridge is built; a microphone plugged in later is used only by a
        // new bridge.
        m_hasMic = MicCount() != 0;
        try
        {
            // The sound port comes first because the conference reads its format from it and
            // connects to it.
            m_snd.reset(new PjSndPort(m_pool, m_hasMic, playbackIndex, captureIndex));
            m_conf.reset(new PjConf(m_pool, *m_snd));
        }
        catch (...)
        {
            // If the conference failed, the sound port already exists and must go before its pool.
            // m_conf is still empty in either case.
            m_snd.reset();
            pj_pool_release(m_pool);
            throw;
        }
    }
    ~AudioBridge() override
    {
        // The sound port stops its device thread first: no tick reaches the conference
        // after it is gone.
        m_snd.reset();
        m_conf.reset();
        pj_pool_release(m_pool);
    }

    void SetMicLevel(float level) override { m_conf->SetMicLevel(level); }
    int AddPort(pjmedia_port& port, unsigned rule) override { return m_conf->AddPort(port, rule); }
    void RemovePort(int slot) override { m_conf->RemovePort(slot); }
    Utils::SafeRef<IAudioBridge> GetSafeRef() override { return Utils::SafeRef<IAudioBridge>(this); }

private:
    pj_pool_t* m_pool;
    bool m_hasMic = false;
    boost::scoped_ptr<PjSndPort> m_snd;
    boost::scoped_ptr<PjConf> m_conf;
};

} // namespace

// Counts input channels, not devices: two devices with two channels each give 4. The uses here
// only ask whether the sum is zero.
unsigned MicCount()
{
    unsigned sum = 0;
    const unsigned count = pjmedia_aud_dev_count();
    for (unsigned i = 0; i < count; ++i)
    {
        pjmedia_aud_dev_info info;
        const pj_status_t status = pjmedia_aud_dev_get_info(pjmedia_aud_dev_index(i), &info);
        ESS_ASSERT(status == PJ_SUCCESS);
        sum += info.input_count;
    }
    return sum;
}

// Does not reject a configuration: an unsupported echo canceller, sample rate or gain percentage
// is logged at Error and replaced. The remaining values are copied as they are.
ProxyDrvSettings ReadProxyDrvSettings(const AppUtils::AppConfig& cfg, const KtLogV2::Log& log)
{
    ProxyDrvSettings s;
    const std::string aecType = cfg.m_aecType.Value();
    bool sbacp = aecType == "SBACP";
    if (!sbacp && aecType != "WebRTC")
        log.Add(KtLogV2::StdTags::Error, "Config option AecType: '{}' is not one of SBACP, WebRTC; using WebRTC",
                aecType);
    s.preferredSampleRate = cfg.m_preferredSampleRate.Value();
    if (s.preferredSampleRate != 16000 && s.preferredSampleRate != 32000 && s.preferredSampleRate != 48000)
    {
        log.Add(KtLogV2::StdTags::Error,
                "Config option PreferredSampleRate: {} is not one of 16000, 32000, 48000; using 48000",
                s.preferredSampleRate);
        s.preferredSampleRate = 48000;
    }
    // SBACP is kept only at 16000 Hz. At 32000 or 48000 WebRTC is used even if SBACP was
    // configured, so the rate must be corrected first: SBACP with 44100 becomes 48000 and ends up
    // with WebRTC.
    s.useWebRtcAec = !sbacp || s.preferredSampleRate > 16000;
    s.aecDelayMaxMs = cfg.m_aecAudioDelayMaxMs.Value();
    s.agcMinLevelPerc = cfg.m_agcMinLevelPerc.Value();
    if (s.agcMinLevelPerc > 100)
    {
        log.Add(KtLogV2::StdTags::Error, "Config option AgcMinLevelPerc: {} is above 100; using 100",
                s.agcMinLevelPerc);
        s.agcMinLevelPerc = 100;
    }
    s.saveToWave = cfg.m_aecSaveToWave.Value();
    s.noiseCancellation = cfg.m_noiseCancellation.Value();
    return s;
}

namespace {

// Returns the position in devs, which doubles as the media core's device index, or -1. The name
// may be "driver/device" or the bare device name and must match exactly; of several matches the
// first wins.
int FindDevice(const std::vector<pjmedia_aud_dev_info>& devs, const std::wstring& name, bool capture)
{
    for (size_t i = 0; i < devs.size(); ++i)
    {
        const pjmedia_aud_dev_info& d = devs[i];
        const std::wstring dev = Utils::LocaleStringToUnicode(d.name);
        const std::wstring full = Utils::LocaleStringToUnicode(d.driver) + L"/" + dev;
        // Input and output devices can share a name, so one that lacks the wanted direction is
        // passed over.
        const bool usable = capture ? d.input_count > 0 : d.output_count > 0;
        if (usable && (name == full || name == dev)) return int(i);
    }
    return -1;
}

// Reads at most 64 devices; a failed call is logged and gives an empty list, so lookups then find
// nothing.
std::vector<pjmedia_aud_dev_info> EnumDevices(const KtLogV2::Log& log)
{
    std::vector<pjmedia_aud_dev_info> devs(64);
    // In: the room in the array. Out: the number of entries filled.
    unsigned count = unsigned(devs.size());
    const pj_status_t status = pjsua_enum_aud_devs(devs.data(), &count);
    if (status != PJ_SUCCESS)
    {
        log.Put(KtLogV2::StdTags::Warning, L"PJ call 'pjsua_enum_aud_devs' failed: " + StatusText(status), true);
        count = 0;
    }
    devs.resize(std::min<size_t>(count, devs.size()));
    return devs;
}

} // namespace

// Always yields a playback index: an empty or unknown name is logged and becomes the default
// device. The same goes for capture if there is a microphone.
DeviceIndices ResolveDeviceIndices(const KtLogV2::Log& log, const std::wstring& micName, const std::wstring& spkName,
                                   bool hasMic)
{
    const std::vector<pjmedia_aud_dev_info> devs = EnumDevices(log);
    DeviceIndices r;
    const int spk = spkName.empty() ? -1 : FindDevice(devs, spkName, false);
    if (spk < 0)
        log.Add(KtLogV2::StdTags::Error, L"Device '{}' not found. Use PJMEDIA default.", spkName);
    r.playback = spk < 0 ? PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV : spk;
    // Returns before the microphone name is looked up, so a machine without one logs no missing
    // capture device.
    if (!hasMic)
    {
        r.capture = PJMEDIA_AUD_INVALID_DEV;
        return r;
    }
    const int mic = micName.empty() ? -1 : FindDevice(devs, micName, true);
    if (mic < 0)
        log.Add(KtLogV2::StdTags::Error, L"Device '{}' not found. Use PJMEDIA default.", micName);
    r.capture = mic < 0 ? PJMEDIA_AUD_DEFAULT_CAPTURE_DEV : mic;
    return r;
}

namespace {

// Wraps the driver made by the factory together with the profile that controls it. The level
// control is only referenced and must outlive this object.
class ProxyDriver : public IProxyDriver
{
public:
    // The profile is built in the initialiser list before m_log exists, which is why configuration
    // errors go to the caller's log and only device errors to "ProxyDrvShell".
    ProxyDriver(const KtLogV2::Log& log, const AppUtils::AppConfig& cfg,
                const boost::optional<AppUtils::AppPaths>& paths, const Utils::ThreadContext& threadContext,
                Pjsua::IAudioLevelCtrl& levelCtrl, const std::wstring& micName, const std::wstring& spkName)
        : m_hasMic(MicCount() != 0),
          m_profile(boost::make_shared<PjsAudioDev::PjDrvCtrlProfile>(CreateDrvControl(cfg, log))),
          m_threadContext(threadContext),
          m_levelCtrl(levelCtrl),
          m_log(log, "ProxyDrvShell")
    {
        const DeviceIndices idx = ResolveDeviceIndices(m_log, micName, spkName, m_hasMic);
        // The level control is handed over as a weak reference, so the driver's threads can tell
        // when it is no longer available.
        m_proxyDrv = PjsAudioDev::CreateDriver(PjsAudioDev::DriverInit{
            m_log, m_weakHost.Create<Pjsua::IAudioLevelCtrl*>(&m_levelCtrl), m_threadContext, paths, idx.capture,
            idx.playback, m_profile, true});
        ESS_ASSERT(m_proxyDrv);
    }

    PjsAudioDev::DriverInformation Info() const override { return m_proxyDrv->Info(); }
    bool HasMic() const override { return m_hasMic; }
    PjsAudioDev::PjDrvCtrlProfile::Ptr Profile() override { return PjsAudioDev::PjDrvCtrlProfile::Ptr(m_profile.get()); }
    // Has no fallback to the default device, unlike the lookup at construction: an empty or
    // unknown name returns PJMEDIA_EAUD_INVDEV and the driver is not asked to move. The device
    // list is read anew on each call.
    pj_status_t MoveSpeaker(const std::wstring& spkName) override
    {
        const int spk = spkName.empty() ? -1 : FindDevice(EnumDevices(m_log), spkName, false);
        return spk < 0 ? PJMEDIA_EAUD_INVDEV : m_proxyDrv->MovePlayback(spk);
    }

private:
    // Static because it runs while the members are still being initialised and may not touch them.
    static PjsAudioDev::PjDrvCtrlProfileImpl CreateDrvControl(const AppUtils::AppConfig& cfg, const KtLogV2::Log& log)
    {
        const ProxyDrvSettings s = ReadProxyDrvSettings(cfg, log);
        // A microphone-stream issue is logged by the stream itself; nothing more to do here.
        PjsAudioDev::PjDrvCtrlProfileImpl p(s.aecDelayMaxMs, s.agcMinLevelPerc, s.saveToWave, s.noiseCancellation,
                                            s.useWebRtcAec, s.preferredSampleRate, [] {});
        p.SetNoCalls([] { return false; });
        p.m_streamStopWaitMs = 30000;
        return p;
    }

    const bool m_hasMic;
    PjsAudioDev::PjDrvCtrlProfilePtr m_profile;
    Utils::ThreadContext m_threadContext;
    Pjsua::IAudioLevelCtrl& m_levelCtrl;
    KtLogV2::Log m_log;
    std::unique_ptr<PjsAudioDev::IDriver> m_proxyDrv;
    // Last, so it goes first: audio threads that still run see the level control as
    // gone before the factory is destroyed.
    Utils::WeakRefHost m_weakHost;
};

} // namespace

std::unique_ptr<IProxyDriver> CreateProxyDriver(const KtLogV2::Log& log, const AppUtils::AppConfig& cfg,
                                                const boost::optional<AppUtils::AppPaths>& paths,
                                                const Utils::ThreadContext& threadContext,
                                                Pjsua::IAudioLevelCtrl& levelCtrl, const std::wstring& micName,
                                                const std::wstring& spkName)
{
    return std::make_unique<ProxyDriver>(log, cfg, paths, threadContext, levelCtrl, micName, spkName);
}

// Throws if the sound port or the conference cannot be created, after releasing whatever was
// built. The endpoint must outlive the bridge, whose pool comes from it.
std::unique_ptr<IAudioBridge> CreateAudioBridge(pjmedia_endpt* endpt, int playbackIndex, int captureIndex)
{
    return std::make_unique<AudioBridge>(endpt, playbackIndex, captureIndex);
}

} // namespace VdiHalvox
