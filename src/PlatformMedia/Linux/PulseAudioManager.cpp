// The device manager, the volume of the program's own streams and the ducking stream
// on a PulseAudio server (also PipeWire's pulse server).
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "ESS/Assert.h"
#include "PjMediaCore/Linux/PulseConnection.h"
#include "PlatformMedia/PlatformAudioImplBase.h"
#include "Utils/Core/StringUtils.h"

namespace PlatformMediaImpl {

using namespace PlatformMedia;
// The PulseAudio connection is the media core's, which plays and captures on the same server.
using PjMediaCore::PulseConnection;
using PjMediaCore::PulseDeviceInfo;
using PjMediaCore::PulseEvent;
using PjMediaCore::PulseStreamInfo;

namespace {

const char* const DuckingKey = "halvox.ducking";  // marks our silent ducking stream

bool IsOurStream(const PulseStreamInfo& s)
{
    auto pid = s.props.find(PA_PROP_APPLICATION_PROCESS_ID);
    if (pid == s.props.end() || pid->second != std::to_string(getpid())) return false;
    return s.props.find(DuckingKey) == s.props.end();
}

float ToLevel(const PulseStreamInfo& s)
{
    if (s.mute) return 0.0f;
    float v = float(pa_cvolume_avg(&s.volume)) / float(PA_VOLUME_NORM);
    return std::min(v, 1.0f);
}

// The program's own state of a stream: what we last wrote or last reported.
struct KnownState
{
    pa_volume_t volume;
    bool mute;
    bool operator==(const KnownState& o) const { return volume == o.volume && mute == o.mute; }
};

KnownState StateOf(const PulseStreamInfo& s) { return {pa_cvolume_avg(&s.volume), s.mute}; }

// A stream of ours: the state last seen or reported, and the states our own writes
// will pass through, oldest first. Change events are answered by queries that may see
// any of those states, in order, so a state found in the list is ours.
struct StreamStates
{
    KnownState last{};
    std::deque<KnownState> pending;
    // Seen on a device with its volume and given the level kept for it. PulseAudio
    // places a stream before announcing it; PipeWire announces it first, with no
    // device and a volume of zero unmuted, and tells the device and the volume a
    // moment later (change events, in either order).
    bool placed = false;
    uint32_t device = PA_INVALID_INDEX;  // where it was placed

    // True when now is the result of our own write (or no volume change at all).
    bool Known(const KnownState& now)
    {
        for (size_t i = 0; i < pending.size(); ++i) {
            if (pending[i] == now) {
                pending.erase(pending.begin(), pending.begin() + long(i) + 1);
                last = now;
                return true;
            }
        }
        if (now == last) return true;
        last = now;
        return false;
    }
    void Expect(const KnownState& from, const KnownState& to)
    {
        // Volume first, then mute: the state between the two calls is seen too.
        if (from.volume != to.volume) pending.push_back({to.volume, from.mute});
        if (from.mute != to.mute) pending.push_back(to);
        if (pending.size() > 64) pending.pop_front();  // bounded, whatever the server does
    }
};

class PulseVolumeObserver;

// What the sound-server thread and the callers share: stored per-device levels, the
// known state of our streams and the registered observers. m_mutex guards all of it;
// nothing is called out under it.
struct VolumeState
{
    std::mutex m_mutex;
    std::map<std::pair<bool, std::string>, float> m_levels;   // (sink?, device name) -> level
    std::map<std::pair<bool, uint32_t>, StreamStates> m_known;  // (sink input?, index)
    std::map<std::pair<bool, uint32_t>, std::string> m_deviceNames;  // (sink?, index) -> name
    std::vector<std::shared_ptr<PulseVolumeObserver>> m_observers;
    // The server's last answers, which stand for it while it is stalled.
    std::map<AudioDeviceType, std::optional<AudioDevices>> m_listed;  // speakers, microphones
    std::map<std::pair<bool, std::string>, float> m_read;  // (sink?, device name) -> volume read, set or reported
};

class PulseVolumeObserver : public AudioDeviceVolumeObserverImplBase
{
public:
    PulseVolumeObserver(const Utils::ThreadContext& ctx, AudioDeviceType type, const std::wstring& id,
                        boost::function<void(const AudioDeviceVolumeInfo&)> fn)
        : AudioDeviceVolumeObserverImplBase(ctx, fn), m_type(type), m_id(id) {}
    AudioDeviceType m_type;
    std::wstring m_id;
};

// The handle the caller holds: stops the observer and unlists it.
class ObserverHandleImpl : public Utils::IVirtualDestroy
{
public:
    ObserverHandleImpl(std::shared_ptr<VolumeState> state, std::shared_ptr<PulseVolumeObserver> obs)
        : m_state(std::move(state)), m_obs(std::move(obs)) {}
    ~ObserverHandleImpl() override
    {
        m_obs->Stop();
        std::lock_guard<std::mutex> lock(m_state->m_mutex);
        auto& v = m_state->m_observers;
        v.erase(std::remove(v.begin(), v.end(), m_obs), v.end());
    }

private:
    std::shared_ptr<VolumeState> m_state;
    std::shared_ptr<PulseVolumeObserver> m_obs;
};

// A silent playback stream with the role "phone" on the default sink: while it exists
// the server's role policy acts on the other streams (Debian's default
// module-role-cork pauses those of the roles "music" and "video"; module-role-ducking,
// where loaded, lowers them instead).
class PulseDucking : public Utils::IVirtualDestroy
{
public:
    PulseDucking(std::shared_ptr<PulseConnection> conn, KtLogV2::Log& log)
        : m_conn(std::move(conn)), m_log(log, "MuteOther")
    {
        m_log.Add(KtLogV2::StdTags::Info, "MuteOtherSoundsWin started");
        const pa_sample_spec spec{PA_SAMPLE_S16LE, 8000, 1};
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "phone");
        pa_proplist_sets(props, DuckingKey, "1");
        m_conn->Lock();
        if (m_conn->Context())
            m_stream = pa_stream_new_with_proplist(m_conn->Context(), "MuteOtherSounds", &spec, nullptr, props);
        if (m_stream) {
            pa_stream_set_state_callback(m_stream, &OnState, this);
            pa_stream_set_write_callback(m_stream, &OnWrite, this);
            pa_buffer_attr attr{};
            attr.maxlength = uint32_t(-1);
            attr.tlength = uint32_t(pa_usec_to_bytes(50000, &spec));
            attr.prebuf = uint32_t(-1);
            attr.minreq = uint32_t(-1);
            attr.fragsize = uint32_t(-1);
            if (pa_stream_connect_playback(m_stream, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0) {
                Release();
            }
        }
        m_conn->Unlock();
        pa_proplist_free(props);
        bool ready = m_stream && m_conn->WaitFor([this] {
            int s = m_state.load();
            return s == PA_STREAM_READY || s == PA_STREAM_FAILED || s == PA_STREAM_TERMINATED;
        }) && m_state.load() == PA_STREAM_READY;
        if (!ready) {
            m_conn->Lock();
            Release();
            m_conn->Unlock();
            ESS_THROW_MSG(AudioDeviceError, L"The ducking stream did not start");
        }
    }

    ~PulseDucking() override
    {
        m_conn->Lock();
        Release();
        m_conn->Unlock();
        // One round trip, bounded by the deadline, so the stream is gone on return.
        m_conn->Sync();
        m_log.Add(KtLogV2::StdTags::Info, "MuteOtherSoundsWin finished");
    }

private:
    void Release()  // loop lock held
    {
        if (!m_stream) return;
        pa_stream_set_state_callback(m_stream, nullptr, nullptr);
        pa_stream_set_write_callback(m_stream, nullptr, nullptr);
        pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
        m_stream = nullptr;
    }
    static void OnState(pa_stream* s, void* self)
    {
        auto* d = static_cast<PulseDucking*>(self);
        d->m_state.store(pa_stream_get_state(s));
        d->m_conn->NotifyWaiters();
    }
    static void OnWrite(pa_stream* s, size_t nbytes, void*)
    {
        void* buf = nullptr;
        if (pa_stream_begin_write(s, &buf, &nbytes) < 0 || !buf) return;
        std::memset(buf, 0, nbytes);
        pa_stream_write(s, buf, nbytes, nullptr, 0, PA_SEEK_RELATIVE);
    }

    std::shared_ptr<PulseConnection> m_conn;
    KtLogV2::Log m_log;
    pa_stream* m_stream = nullptr;  // loop lock
    std::atomic<int> m_state{PA_STREAM_UNCONNECTED};
};

class PulseAudioManager : public AudioDeviceManagerImplBase
{
public:
    explicit PulseAudioManager(bool withNotifications)
        : AudioDeviceManagerImplBase(withNotifications), m_state(std::make_shared<VolumeState>())
    {
        pa_subscription_mask_t mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                             PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT);
        if (withNotifications)
            mask = pa_subscription_mask_t(mask | PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                          PA_SUBSCRIPTION_MASK_SERVER);
        m_conn = std::make_shared<PulseConnection>("Halvox", mask, [this](const PulseEvent& e) { OnEvent(e); });
        if (!m_conn->Connect()) ESS_THROW_MSG(AudioDeviceError, L"AudioDeviceError");
        // The names of present devices and the defaults, so that later removals and
        // default moves can be told by name.
        m_conn->Lock();
        LearnDevices();
        m_conn->Unlock();
        m_conn->Sync();
    }

    ~PulseAudioManager() override
    {
        // A ducking handle may keep the connection beyond us.
        m_conn->ClearEventHandler();
        m_conn.reset();
    }

    AudioDevices GetDevices(AudioDeviceType type) override
    {
        if (type == adtUnknown) return {};
        std::optional<AudioDevices> listed = ListDevices(type);
        const bool stalled = !listed && PjMediaCore::PulseServerStalled();
        AudioDevices out;
        std::lock_guard<std::mutex> lock(m_state->m_mutex);
        for (AudioDeviceType t : {adtSpeakers, adtMicrophone}) {
            if (type != t && type != adtAny) continue;
            std::optional<AudioDevices>& known = m_state->m_listed[t];
            if (listed) {
                known.emplace();
                for (const AudioDevice& d : *listed)
                    if (d.type == t) known->push_back(d);
            } else if (!stalled || !known) {
                return {};
            } else {
                // A stopped server still has the devices it had: they are what is known.
                out.insert(out.end(), known->begin(), known->end());
            }
        }
        return listed ? *listed : out;
    }

    bool ServerAnswers() override { return m_conn->Connect() && m_conn->Sync(); }

    float GetSystemBoostById(AudioDeviceType type, const std::wstring& id) override
    {
        ESS_ASSERT(type == PlatformMedia::adtMicrophone);
        // There is no boost stage to look at: 0.0 says the microphone exists.
        if (!FindDevice(false, id)) ESS_THROW_MSG(AudioDeviceError, L"AudioDeviceError");
        return 0.0f;
    }

    float GetVolumeById(AudioDeviceType type, const std::wstring& id) override
    {
        bool sink = IsSink(type);
        const std::pair<bool, std::string> key{sink, Utils::UnicodeToUtf8(id)};
        std::optional<float> level = ReadVolume(sink, id);
        std::lock_guard<std::mutex> lock(m_state->m_mutex);
        if (level) m_state->m_read[key] = *level;
        else if (PjMediaCore::PulseServerStalled()) {
            // The volume of our streams there as last read, set or reported.
            if (auto it = m_state->m_read.find(key); it != m_state->m_read.end()) return it->second;
        }
        if (!level) ESS_THROW_MSG(AudioDeviceError, L"AudioDeviceError");
        return *level;
    }

    bool SetVolumeById(AudioDeviceType type, const std::wstring& id, float level) override
    {
        bool sink = IsSink(type);
        auto dev = FindDevice(sink, id);
        if (!dev) return false;
        auto streams = m_conn->ListStreams(sink);
        if (!streams) return false;
        {
            std::lock_guard<std::mutex> lock(m_state->m_mutex);
            m_state->m_levels[{sink, dev->name}] = level;
        }
        bool ok = true;
        for (const PulseStreamInfo& s : *streams)
            if (s.device == dev->index && IsOurStream(s)) ok = Apply(sink, s, level) && ok;
        if (ok) {
            std::lock_guard<std::mutex> lock(m_state->m_mutex);
            m_state->m_read[{sink, dev->name}] = level;
        }
        return ok;
    }

    ObserverHandle CreateVolumeObserver(const Utils::ThreadContext& ctx, AudioDeviceType type,
                                        const std::wstring& id,
                                        boost::function<void(const AudioDeviceVolumeInfo&)> fn) override
    {
        bool sink = IsSink(type);
        auto dev = FindDevice(sink, id);
        if (!dev) ESS_THROW_MSG(AudioDeviceError, L"AudioDeviceError");
        // What our streams hold now, so that a first change event is compared with it.
        if (auto streams = m_conn->ListStreams(sink)) {
            std::lock_guard<std::mutex> lock(m_state->m_mutex);
            for (const PulseStreamInfo& s : *streams)
                if (IsOurStream(s) && !m_state->m_known.count({sink, s.index})) m_state->m_known[{sink, s.index}].last = StateOf(s);
        }
        auto obs = std::make_shared<PulseVolumeObserver>(ctx, type, id, fn);
        {
            std::lock_guard<std::mutex> lock(m_state->m_mutex);
            m_state->m_deviceNames[{sink, dev->index}] = dev->name;
            m_state->m_observers.push_back(obs);
        }
        return ObserverHandle(new ObserverHandleImpl(m_state, obs));
    }

    ObserverHandle CreateMuteOtherSounds(KtLogV2::Log& log, const std::wstring& speakerName) override
    {
        try {
            GetDeviceId(adtSpeakers, speakerName);
            if (!m_conn->Connect()) ESS_THROW_MSG(AudioDeviceError, L"AudioDeviceError");
            return ObserverHandle(new PulseDucking(m_conn, log));
        } catch (const ESS::BaseException& e) {
            log.Add(KtLogV2::StdTags::Error, "CreateMuteOtherSounds( '{}' failed, error: {}",
                    Utils::UnicodeToUtf8(speakerName), Utils::UnicodeToUtf8(e.Message()));
            return {};
        } catch (const std::exception& e) {
            log.Add(KtLogV2::StdTags::Error, "CreateMuteOtherSounds( '{}' failed, error: {}",
                    Utils::UnicodeToUtf8(speakerName), e.what());
            return {};
        }
    }

private:
    // The devices of the type (speakers first for adtAny); none when the server fails.
    std::optional<AudioDevices> ListDevices(AudioDeviceType type)
    {
        AudioDevices out;
        if (!m_conn->Connect()) return std::nullopt;
        std::string defSink, defSource;
        if (!m_conn->GetDefaults(defSink, defSource)) return std::nullopt;
        for (bool sinks : {true, false}) {
            AudioDeviceType t = sinks ? adtSpeakers : adtMicrophone;
            if (type != t && type != adtAny) continue;
            auto list = m_conn->ListDevices(sinks);
            if (!list) return std::nullopt;
            for (const PulseDeviceInfo& d : *list) {
                if (d.monitor) continue;
                AudioDevice a;
                a.type = t;
                a.id = Utils::Utf8ToUnicode(d.name);
                a.name = Utils::Utf8ToUnicode(d.description);
                a.lookupName = a.name;
                a.isDefault = d.name == (sinks ? defSink : defSource);
                out.push_back(a);
            }
        }
        return out;
    }

    // The volume of our streams on the device as the server tells it; none when the
    // device is unknown or the server fails.
    std::optional<float> ReadVolume(bool sink, const std::wstring& id)
    {
        auto dev = FindDevice(sink, id);
        if (!dev) return std::nullopt;
        auto streams = m_conn->ListStreams(sink);
        if (!streams) return std::nullopt;
        for (const PulseStreamInfo& s : *streams)
            if (s.device == dev->index && IsOurStream(s)) return ToLevel(s);
        std::lock_guard<std::mutex> lock(m_state->m_mutex);
        auto it = m_state->m_levels.find({sink, dev->name});
        return it == m_state->m_levels.end() ? 1.0f : it->second;  // a new stream plays at full volume
    }

    static bool IsSink(AudioDeviceType type)
    {
        ESS_ASSERT(type == adtSpeakers || type == adtMicrophone);
        return type == adtSpeakers;
    }

    std::optional<PulseDeviceInfo> FindDevice(bool sink, const std::wstring& id)
    {
        if (!m_conn->Connect()) return std::nullopt;
        auto list = m_conn->ListDevices(sink);
        if (!list) return std::nullopt;
        std::string name = Utils::UnicodeToUtf8(id);
        for (const PulseDeviceInfo& d : *list) {
            if (d.name != name || d.monitor) continue;
            // New streams find their device's kept level by this.
            std::lock_guard<std::mutex> lock(m_state->m_mutex);
            m_state->m_deviceNames[{sink, d.index}] = d.name;
            return d;
        }
        return std::nullopt;
    }

    // Sets our stream to level, recording the state first so that the change event it
    // causes is known as our own.
    bool Apply(bool sink, const PulseStreamInfo& s, float level)
    {
        pa_volume_t v = pa_volume_t(std::lround(double(level) * PA_VOLUME_NORM));
        bool mute = level == 0.0f;
        {
            std::lock_guard<std::mutex> lock(m_state->m_mutex);
            m_state->m_known[{sink, s.index}].Expect(StateOf(s), KnownState{v, mute});
        }
        pa_cvolume cv;
        pa_cvolume_set(&cv, s.volume.channels ? s.volume.channels : 1, v);
        bool ok = m_conn->SetStreamVolume(sink, s.index, cv);
        if (mute || s.mute) ok = m_conn->SetStreamMute(sink, s.index, mute) && ok;
        return ok;
    }

    // --- the sound-server thread ---

    void Remember(bool sink, const PulseDeviceInfo& d)
    {
        if (d.monitor) m_monitors.insert(d.index);
        else (sink ? m_sinks : m_sources)[d.index] = d.name;
    }

    void OnEvent(const PulseEvent& e)
    {
        switch (e.facility) {
        case PA_SUBSCRIPTION_EVENT_SINK:
        case PA_SUBSCRIPTION_EVENT_SOURCE: OnDeviceEvent(e); break;
        case PA_SUBSCRIPTION_EVENT_SERVER:
            if (!e.link) OnServerChange();
            else if (e.kind == PA_SUBSCRIPTION_EVENT_REMOVE) OnServerLost();
            else OnServerBack();
            break;
        case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
        case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT: OnStreamEvent(e); break;
        default: break;
        }
    }

    void OnDeviceEvent(const PulseEvent& e)
    {
        if (!DeviceChangedSupported()) return;
        bool sink = e.facility == PA_SUBSCRIPTION_EVENT_SINK;
        auto& names = sink ? m_sinks : m_sources;
        const std::pair<bool, uint32_t> key{sink, e.index};
        if (e.kind == PA_SUBSCRIPTION_EVENT_NEW) {
            m_asking[key] = false;
            m_conn->GetDeviceAsync(sink, e.index, [this, sink, key](const PulseDeviceInfo* d) {
                bool removed = false;
                if (auto q = m_asking.find(key); q != m_asking.end()) {
                    removed = q->second;
                    m_asking.erase(q);
                }
                if (!d) {
                    // Gone before we could ask, its name unknown: a sink still counts; a
                    // source might have been a monitor, which is no device of ours.
                    if (!sink) return;
                    Broadcast({AudioDeviceEvent::Activated, L""});
                    if (removed) Broadcast({AudioDeviceEvent::Disconnected, L""});
                    return;
                }
                if (removed) {
                    if (!d->monitor) {
                        const std::wstring id = Utils::Utf8ToUnicode(d->name);
                        Broadcast({AudioDeviceEvent::Activated, id});
                        Broadcast({AudioDeviceEvent::Disconnected, id});
                    }
                    return;
                }
                Remember(sink, *d);
                if (!d->monitor) Broadcast({AudioDeviceEvent::Activated, Utils::Utf8ToUnicode(d->name)});
            });
        } else if (e.kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            // A device still being asked about is reported when the answer comes, so its
            // removal never overtakes its arrival.
            if (auto q = m_asking.find(key); q != m_asking.end()) {
                q->second = true;
                return;
            }
            auto it = names.find(e.index);
            if (it != names.end()) {
                std::wstring id = Utils::Utf8ToUnicode(it->second);
                names.erase(it);
                Broadcast({AudioDeviceEvent::Disconnected, id});
            } else if (!sink && m_monitors.erase(e.index)) {
                // a monitor source went with its sink
            } else if (sink) {
                Broadcast({AudioDeviceEvent::Disconnected, L""});
            }
        }
    }

    // The server went away with every device and stream of ours: what we knew of its
    // objects (by index) means nothing to the next one. The owner hears that the devices
    // changed; its switch then waits for a server and rebuilds the media on it.
    void OnServerLost()
    {
        m_sinks.clear();
        m_sources.clear();
        m_monitors.clear();
        m_asking.clear();
        m_defSink.clear();
        m_defSource.clear();
        {
            std::lock_guard<std::mutex> lock(m_state->m_mutex);
            m_state->m_known.clear();
            m_state->m_deviceNames.clear();
        }
        if (DeviceChangedSupported()) Broadcast({AudioDeviceEvent::Disconnected, L""});
    }

    // A server reached again (by whoever asked): its devices and defaults, so that its
    // later removals and default moves can be told by name. The switch that waited for
    // it reports the change.
    void OnServerBack() { LearnDevices(); }

    // On the sound-server thread or under its lock.
    void LearnDevices()
    {
        m_conn->GetDefaultsAsync([this](bool ok, const std::string& sink, const std::string& source) {
            if (ok) { m_defSink = sink; m_defSource = source; }
        });
        for (bool sinks : {true, false})
            m_conn->ListDevicesAsync(sinks, [this, sinks](const std::vector<PulseDeviceInfo>& list) {
                for (const PulseDeviceInfo& d : list) Remember(sinks, d);
            });
    }

    void OnServerChange()
    {
        if (!DeviceChangedSupported()) return;
        m_conn->GetDefaultsAsync([this](bool ok, const std::string& sink, const std::string& source) {
            if (!ok) return;
            if (sink != m_defSink) {
                m_defSink = sink;
                Broadcast({AudioDeviceEvent::DefaultChanged, Utils::Utf8ToUnicode(sink)});
            }
            if (source != m_defSource) {
                m_defSource = source;
                Broadcast({AudioDeviceEvent::DefaultChanged, Utils::Utf8ToUnicode(source)});
            }
        });
    }

    void OnStreamEvent(const PulseEvent& e)
    {
        bool sink = e.facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT;
        std::pair<bool, uint32_t> key{sink, e.index};
        if (e.kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            std::lock_guard<std::mutex> lock(m_state->m_mutex);
            m_state->m_known.erase(key);
            return;
        }
        std::shared_ptr<VolumeState> state = m_state;
        PulseConnection* conn = m_conn.get();  // the callback runs on its loop thread
        m_conn->GetStreamAsync(sink, e.index, [state, conn, sink, key](const PulseStreamInfo* s) {
            if (!s || !IsOurStream(*s)) return;
            KnownState now = StateOf(*s);
            std::optional<float> apply;
            std::vector<std::shared_ptr<PulseVolumeObserver>> report;
            std::string devName;
            {
                std::lock_guard<std::mutex> lock(state->m_mutex);
                auto dn = state->m_deviceNames.find({sink, s->device});
                if (dn != state->m_deviceNames.end()) devName = dn->second;
                StreamStates& known = state->m_known[key];
                // A stream of ours moved to another device takes the level kept for that
                // one, as a new stream there does.
                const bool moved = known.placed && !devName.empty() && s->device != known.device;
                if (!known.placed || moved) {
                    // A new stream of ours takes the level kept for its device once it has
                    // one. A zero volume unmuted is PipeWire's volume not known yet: our own
                    // writes of zero mute the stream.
                    known.last = now;
                    known.placed = !devName.empty() && (now.volume != PA_VOLUME_MUTED || now.mute);
                    if (known.placed) known.device = s->device;
                    for (auto& [k, level] : state->m_levels)
                        if (k.first == sink && known.placed && k.second == devName) apply = level;
                } else {
                    if (state->m_known[key].Known(now)) return;  // our own write, or no volume change
                    if (!devName.empty()) state->m_levels[{sink, devName}] = state->m_read[{sink, devName}] = ToLevel(*s);
                    for (auto& o : state->m_observers)
                        if ((o->m_type == adtSpeakers) == sink && Utils::UnicodeToUtf8(o->m_id) == devName) report.push_back(o);
                }
            }
            if (apply) {
                pa_volume_t v = pa_volume_t(std::lround(double(*apply) * PA_VOLUME_NORM));
                bool mute = *apply == 0.0f;
                {
                    std::lock_guard<std::mutex> lock(state->m_mutex);
                    state->m_known[key].Expect(now, KnownState{v, mute});
                }
                pa_cvolume cv;
                pa_cvolume_set(&cv, s->volume.channels ? s->volume.channels : 1, v);
                pa_context* c = conn->Context();
                pa_operation* op = sink ? pa_context_set_sink_input_volume(c, s->index, &cv, nullptr, nullptr)
                                        : pa_context_set_source_output_volume(c, s->index, &cv, nullptr, nullptr);
                if (op) pa_operation_unref(op);
                op = sink ? pa_context_set_sink_input_mute(c, s->index, mute, nullptr, nullptr)
                          : pa_context_set_source_output_mute(c, s->index, mute, nullptr, nullptr);
                if (op) pa_operation_unref(op);
            }
            for (auto& o : report) o->Post({o->m_type, o->m_id, ToLevel(*s)});
        });
    }

    std::shared_ptr<VolumeState> m_state;
    std::shared_ptr<PulseConnection> m_conn;
    // sound-server thread only:
    std::map<uint32_t, std::string> m_sinks, m_sources;
    std::set<uint32_t> m_monitors;
    // Devices announced whose query is unanswered: (sink?, index) -> removed since.
    std::map<std::pair<bool, uint32_t>, bool> m_asking;
    std::string m_defSink, m_defSource;
};

} // namespace

std::unique_ptr<AudioDeviceManagerImplBase> CreateAudioDeviceManager(bool withNotifications)
{
    return std::make_unique<PulseAudioManager>(withNotifications);
}

bool IsPulseAudioSupported()
{
    const char* backend = std::getenv("HALVOX_AUDIO_BACKEND");
    if (backend && *backend && std::string(backend) != "pulse") return false;
    PulseConnection probe("Halvox");
    return probe.Connect();
}

} // namespace PlatformMediaImpl

namespace PlatformMedia {

bool SoundServerStalled() { return PjMediaCore::PulseServerStalled(); }

} // namespace PlatformMedia
