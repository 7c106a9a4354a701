// The PulseAudio backend (also served by PipeWire's pulse server): playback
// devices are the sinks, capture devices the sources that are no monitors,
// named by their descriptions; the server's defaults come first. Each stream
// runs one device thread that reads one capture frame and writes one playback
// frame per period, paced by the playback buffer when it plays (a source that
// delivers in long blocks never slows playback or what the capture feeds), by
// the capture otherwise.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "KtLogV2/RealTimeHandOff.h"
#include "PjMediaCore/AudioDevBackend.h"
#include "PjMediaCore/Linux/BufferTarget.h"
#include "PjMediaCore/Linux/PulseConnection.h"
#include "PjMediaCore/TimeScale.h"
#include "PjMediaCore/pjlib.h"

namespace PjMediaCore {

namespace {

const char* const kPulseSender = "audiodev-pulse";
// Corked until the first frames are queued: a stream without prebuffering would
// otherwise start, and run dry, before it has anything to play.
constexpr pa_stream_flags_t kPlayFlags =
    pa_stream_flags_t(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                      PA_STREAM_START_CORKED);
// The playback latency we ask for (the sink's block plus our queue at the server)
// starts small: an idle desktop seldom holds a device thread back. Each underrun
// or late wake-up adds a frame, a quiet spell takes one off again (BufferTarget.h).
// The capture's target (the server's block plus a frame) grows and shrinks the
// same way when it runs dry. Every change of a target is made by pitch-aligned
// stretching or shortening of the audio (TimeScale.h), never by silence or a
// dropped frame: a growth plays audio again, a step down or a trim leaves some out,
// where the signal matches itself.
// How long a stream start may wait for a server that answers but has not started
// the streams yet (ms).
constexpr unsigned kStreamStartMostMs = 10000;
// The buffers' statistics line at least this often, and at each change of a target.
constexpr unsigned kStatsEveryMs = 60000;
// Captured audio kept for the device loop at most. Sources with a fixed latency
// (a sine source, a monitor, a loopback) deliver blocks of up to 2 s at once: the
// server and we must hold a whole block, which the loop then takes frame by frame.
constexpr unsigned kCaptureBacklogMs = 5000;
// What a playback frame's stretch may add beyond what the target asks for, where the
// signal fits better (ms): a little, so the change seldom overshoots.
constexpr unsigned kPlayStretchMoreMs = 3;

struct PulseDev {
    std::string name;         // the server's name
    std::string description;  // what pjmedia shows (cut to the info field)
    bool capture;
};

class PulseFactory;
class PulseStream;

// Playback buffer of targetBytes for frames of frameBytes (mono, 16 bit). With
// latency adjustment the server runs the sink at (tlength - 2 * minreq) / 2 and
// keeps the rest of tlength queued (5 + 25 ms at the start); requests of a frame
// keep the queue topped up frame by frame. Without prebuffering a sink that runs
// dry goes on playing silence and skips what comes too late for its time: every
// sample keeps the moment it was written for, so a late device thread leaves a gap
// once and never shifts the delay between what we hand over and what is heard
// (which an echo canceller pairing the two relies on).
pa_buffer_attr PlaybackAttr(uint32_t frameBytes, uint32_t targetBytes)
{
    pa_buffer_attr a{};
    a.maxlength = uint32_t(-1);
    a.tlength = std::max<uint32_t>(targetBytes, 3 * frameBytes);
    a.minreq = frameBytes;
    a.prebuf = 0;
    a.fragsize = uint32_t(-1);
    return a;
}

// What the buffers met since the stream started.
struct BufferStats {
    unsigned underruns = 0;   // the sink found our queue empty
    unsigned late = 0;        // the device thread came back with at most a quarter of a frame queued
    unsigned playGrowths = 0;
    unsigned capDry = 0;      // the capture ran out of audio
    unsigned capGrowths = 0;
    unsigned skipped = 0;     // frames of time the loop skipped after a stall
};

using PulseStreamRec = BackendRec<pjmedia_aud_stream, PulseStream>;
using PulseFactoryRec = BackendRec<pjmedia_aud_dev_factory, PulseFactory>;

// One stream on one or two server streams. Start, stop and destroy come from
// one controlling thread; the frame callbacks run on the device thread.
class PulseStream
{
public:
    PulseStream(PulseFactory& owner, std::shared_ptr<PulseConnection> conn, const pjmedia_aud_param& p,
                std::string recDev, std::string playDev, pjmedia_aud_rec_cb rec, pjmedia_aud_play_cb play, void* user)
        : m_owner(owner), m_conn(std::move(conn)), m_param(p), m_recDev(std::move(recDev)),
          m_playDev(std::move(playDev)), m_rec(rec), m_play(play), m_user(user)
    {
        m_record.base.op = &BackendStreamOps<PulseStream>::table;
        m_record.self = this;
        m_frameBytes = size_t(p.samples_per_frame) * sizeof(int16_t);
        m_statsFrames = Frames(kStatsEveryMs);
        m_scaled.resize(TimeScaleRoom(2 * size_t(p.samples_per_frame)));
        m_capLast.assign(p.samples_per_frame, 0);
    }
    ~PulseStream() { Stop(); }

    pjmedia_aud_stream* Record() { return &m_record.base; }
    static PulseStream* From(pjmedia_aud_stream* s) { return PulseStreamRec::From(s); }
    pj_status_t Destroy();
    const pjmedia_aud_param& Param() const { return m_param; }
    pj_status_t GetCap(pjmedia_aud_dev_cap, void*) const { return PJMEDIA_EAUD_INVCAP; }
    // PJMEDIA_AUD_DEV_CAP_OUTPUT_DEVICE: the playback moves to another sink (MovePlayback).
    pj_status_t SetCap(pjmedia_aud_dev_cap cap, const void* value);
    bool OnDeviceThread() const { return m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id(); }

    pj_status_t Start()
    {
        if (m_thread.joinable()) {
            if (m_loopAlive.load()) return PJ_SUCCESS;  // already running
            m_thread.join();                            // ended by a callback's result
        }
        Close();
        if (!Open()) {
            Close();
            return PJMEDIA_EAUD_SYSERR;
        }
        m_quit.store(false);
        m_loopAlive.store(true);
        try {
            m_thread = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            m_loopAlive.store(false);
            Close();
            return PJMEDIA_EAUD_SYSERR;
        }
        return PJ_SUCCESS;
    }

    pj_status_t Stop()
    {
        m_quit.store(true);
        m_conn->Lock();
        m_conn->Signal();  // a device thread waiting for the server sees the quit
        m_conn->Unlock();
        if (m_thread.joinable()) {
            // From a frame callback: the loop ends after it; the next start,
            // stop or destroy from the controlling thread joins it.
            if (m_thread.get_id() == std::this_thread::get_id()) return PJ_SUCCESS;
            m_thread.join();
        }
        Close();
        return PJ_SUCCESS;
    }

private:
    // The controlling thread: a running playback moves to the sink, and the loop goes on
    // as it was. The server takes our queue along (what it holds in flight plays on the
    // new sink), so nothing is lost and no frame waits for a new stream; the echo the
    // cancellers see keeps its place in the stream. A stream that does not run takes
    // the sink at its next start.
    // On PipeWire's pulse server the move is refused here: its session manager may undo
    // a client's move of a stream it linked moments before (making it follow the
    // default again), which leaves the playback on the old speaker without a word.
    // The caller then opens the playback anew on the new sink.
    pj_status_t MovePlayback(const std::string& sink)
    {
        std::string defSink, defSource, server;
        if (!m_conn->GetDefaults(defSink, defSource, &server) || server.find("PipeWire") != std::string::npos) {
            PJ_LOG(4, (kPulseSender, "The playback is not moved on \"%s\": it opens anew on \"%s\"",
                       server.c_str(), sink.c_str()));
            return PJMEDIA_EAUD_SYSERR;
        }
        if (m_playStream) {
            m_conn->Lock();
            const bool ready = pa_stream_get_state(m_playStream) == PA_STREAM_READY;
            const uint32_t index = ready ? pa_stream_get_index(m_playStream) : PA_INVALID_INDEX;
            m_conn->Unlock();
            if (index == PA_INVALID_INDEX || !m_conn->MoveSinkInput(index, sink)) {
                PJ_LOG(2, (kPulseSender, "The playback could not move to \"%s\"", sink.c_str()));
                return PJMEDIA_EAUD_SYSERR;
            }
        }
        PJ_LOG(4, (kPulseSender, "Playback moved from \"%s\" to \"%s\"", m_playDev.c_str(), sink.c_str()));
        m_playDev = sink;
        return PJ_SUCCESS;
    }

    pa_stream* NewStream(const char* name)
    {
        const pa_sample_spec spec{PA_SAMPLE_S16LE, m_param.clock_rate, 1};
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "phone");
        pa_stream* s = m_conn->Context() ? pa_stream_new_with_proplist(m_conn->Context(), name, &spec, nullptr, props)
                                         : nullptr;
        pa_proplist_free(props);
        if (!s) return nullptr;
        pa_stream_set_state_callback(s, &OnState, this);
        pa_stream_set_read_callback(s, &OnData, this);
        pa_stream_set_write_callback(s, &OnData, this);
        pa_stream_set_underflow_callback(s, &OnUnderflow, this);
        return s;
    }

    // Connects the server streams and waits, within the deadline, until they run.
    bool Open()
    {
        if (!m_conn->Connect()) return false;
        const bool capture = (m_param.dir & PJMEDIA_DIR_CAPTURE) != 0;
        const bool playback = (m_param.dir & PJMEDIA_DIR_PLAYBACK) != 0;
        const uint32_t frame = uint32_t(m_frameBytes);
        bool ok = true;
        m_conn->Lock();
        if (capture) {
            m_recStream = NewStream("capture");
            pa_buffer_attr a{};
            a.maxlength = uint32_t(-1);  // the server's largest: a long-latency source's block fits
            // Half a frame per read where the source can: a frame is complete here at
            // most half a frame after its last sample was captured.
            a.fragsize = std::max<uint32_t>(frame / 2, sizeof(int16_t));
            a.tlength = a.prebuf = a.minreq = uint32_t(-1);
            ok = m_recStream &&
                 pa_stream_connect_record(m_recStream, m_recDev.c_str(), &a, PA_STREAM_ADJUST_LATENCY) >= 0;
        }
        if (ok && playback) {
            m_playStream = NewStream("playback");
            const pa_buffer_attr a = PlaybackAttr(frame, uint32_t(m_playTarget.Start()));
            ok = m_playStream && pa_stream_connect_playback(m_playStream, m_playDev.c_str(), &a,
                                                            kPlayFlags, nullptr, nullptr) >= 0;
        }
        m_conn->Unlock();
        if (!ok) return false;
        const bool wantRec = m_recStream != nullptr;
        const bool wantPlay = m_playStream != nullptr;
        auto state = [this](int i) { return m_states[i].load(); };
        auto settled = [&](bool want, int i) {
            const int st = state(i);
            return !want || st == PA_STREAM_READY || st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED;
        };
        // A server that answers may take longer than the deadline to start streams:
        // PipeWire's pulse server waits for PipeWire and its session manager to set them
        // up, which a loaded machine or a server just let go after a stop holds up. The
        // call's audio depends on them, so the wait goes on while the server answers
        // (each round asks it), up to kStreamStartMostMs; a server that does not answer
        // costs a deadline more than before.
        const auto started = [&] { return settled(wantRec, 0) && settled(wantPlay, 1); };
        const auto since = std::chrono::steady_clock::now();
        const auto waitedMs = [&] {
            return unsigned(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
                                .count());
        };
        bool slow = false;
        while (!m_conn->WaitFor(started) && waitedMs() < kStreamStartMostMs && !PulseServerStalled() && m_conn->Sync())
            slow = true;
        if ((wantRec && state(0) != PA_STREAM_READY) || (wantPlay && state(1) != PA_STREAM_READY)) {
            PJ_LOG(2, (kPulseSender, "Streams on \"%s\" / \"%s\" did not start in %u ms", m_recDev.c_str(),
                       m_playDev.c_str(), waitedMs()));
            return false;
        }
        if (slow) PJ_LOG(3, (kPulseSender, "Streams started after %u ms", waitedMs()));
        if (wantRec) {
            m_conn->Lock();
            const pa_buffer_attr* a = pa_stream_get_buffer_attr(m_recStream);
            m_capBlock = CaptureBlock(a);
            // What the server hands over at once for a microphone: half a frame where it can.
            m_capChunk = a && a->fragsize != uint32_t(-1) && a->fragsize >= sizeof(int16_t)
                             ? std::min<size_t>(a->fragsize / sizeof(int16_t), m_param.samples_per_frame)
                             : m_param.samples_per_frame;
            m_conn->Unlock();
            PJ_LOG(4, (kPulseSender, "Capture block: %u samples", unsigned(m_capBlock)));
        }
        if (wantPlay) {
            m_conn->Lock();
            const pa_buffer_attr* a = pa_stream_get_buffer_attr(m_playStream);
            const pa_buffer_attr got = a ? *a : pa_buffer_attr{};
            m_conn->Unlock();
            PJ_LOG(4, (kPulseSender, "Playback buffer: %u bytes in flight, requests of %u", got.tlength, got.minreq));
        }
        return true;
    }

    // The block the server hands the capture at once: the fragment it announces for
    // the source (one frame for a microphone, whole seconds for a source of fixed
    // latency), at least a frame, at most half of what we keep.
    size_t CaptureBlock(const pa_buffer_attr* a) const
    {
        const size_t spf = m_param.samples_per_frame;
        const size_t most = CaptureBacklogCap() / 2;
        if (!a || a->fragsize == uint32_t(-1)) return spf;
        return std::clamp<size_t>(a->fragsize / sizeof(int16_t), spf, most);
    }
    size_t CaptureBacklogCap() const { return size_t(m_param.clock_rate) / 1000 * kCaptureBacklogMs; }

    void Close()
    {
        m_conn->Lock();
        for (pa_stream** s : {&m_recStream, &m_playStream}) {
            if (!*s) continue;
            pa_stream_set_state_callback(*s, nullptr, nullptr);
            pa_stream_set_read_callback(*s, nullptr, nullptr);
            pa_stream_set_write_callback(*s, nullptr, nullptr);
            pa_stream_set_underflow_callback(*s, nullptr, nullptr);
            pa_stream_disconnect(*s);
            pa_stream_unref(*s);
            *s = nullptr;
        }
        m_captured.clear();
        m_capRead = 0;
        m_capBlock = m_param.samples_per_frame;
        m_capChunk = m_param.samples_per_frame;
        m_capExtra.Reset();
        m_capDrained = 0;
        m_playWritten = 0;
        m_capHigh = 0;
        m_capFilling = true;
        m_capStarted = false;
        m_pending.clear();
        m_underflows = 0;
        m_underflowsSeen = 0;
        m_stallCounted = false;
        m_sinceStall = 0;
        m_missedUnasked = 0;
        m_sinkAsked = false;
        m_playTarget.Reset();
        m_playAsked = m_playTarget.Start();
        std::fill(m_capLast.begin(), m_capLast.end(), int16_t(0));
        m_stats = {};
        m_conn->Unlock();
        m_states[0].store(PA_STREAM_UNCONNECTED);
        m_states[1].store(PA_STREAM_UNCONNECTED);
    }

    static void OnState(pa_stream* s, void* self)
    {
        auto* st = static_cast<PulseStream*>(self);
        st->m_states[s == st->m_playStream ? 1 : 0].store(pa_stream_get_state(s));
        st->m_conn->Signal();
        st->m_conn->NotifyWaiters();
    }
    static void OnData(pa_stream*, size_t, void* self) { static_cast<PulseStream*>(self)->m_conn->Signal(); }
    // The sink found our queue empty (it waits for a full queue again).
    static void OnUnderflow(pa_stream*, void* self) { ++static_cast<PulseStream*>(self)->m_underflows; }

    // Under the loop lock: appends a played frame, keeping at most four frames.
    void QueuePlayback(const int16_t* p, size_t n)
    {
        m_pending.insert(m_pending.end(), p, p + n);
        const size_t cap = 4 * size_t(m_param.samples_per_frame);
        if (m_pending.size() > cap) m_pending.erase(m_pending.begin(), m_pending.end() - long(cap));
    }

    static bool Failed(pa_stream* s) { return s && !PA_STREAM_IS_GOOD(pa_stream_get_state(s)); }

    size_t Captured() const { return m_captured.size() - m_capRead; }

    // Under the loop lock: moves what the server captured into m_captured, keeping
    // at most kCaptureBacklogMs (the oldest give way).
    void Drain()
    {
        const void* data = nullptr;
        size_t n = 0;
        while (pa_stream_readable_size(m_recStream) > 0 && pa_stream_peek(m_recStream, &data, &n) == 0 && n > 0) {
            if (m_capRead > 0) {  // consumed samples leave before new ones come
                m_captured.erase(m_captured.begin(), m_captured.begin() + long(m_capRead));
                m_capRead = 0;
            }
            const size_t old = m_captured.size();
            const size_t count = n / sizeof(int16_t);
            m_captured.resize(old + count);
            if (data) std::memcpy(m_captured.data() + old, data, count * sizeof(int16_t));
            else std::memset(m_captured.data() + old, 0, count * sizeof(int16_t));  // a hole in the capture
            pa_stream_drop(m_recStream);
            m_capDrained += count;
        }
        const size_t cap = CaptureBacklogCap();
        if (Captured() > cap) m_capRead = m_captured.size() - cap;
    }

    // Under the loop lock, when the playback paces the loop: one captured frame
    // into out, or silence (false) while the capture fills up. Before the first
    // frame and after running dry the capture gathers the server's block plus a
    // frame (the target), so a source of long blocks plays them out evenly. The
    // block is what the server announces, never what one read happened to find: a
    // device thread held back once finds a long backlog, which says nothing of the
    // source. A source that delivers more at once than it announces runs dry; each
    // time it does, the target grows by a frame. A backlog that stays above the
    // target for half a second (a late device thread, a source clock that runs
    // faster) loses its oldest frames down to it, so the delay does not pile up.
    bool TakeCaptured(int16_t* out, size_t spf)
    {
        const size_t target = CaptureTarget();
        if (m_capFilling && Captured() >= target) {
            m_capFilling = false;
            m_capStarted = true;
        }
        bool dry = false, shortBy = false;
        if (!m_capFilling && Captured() < spf) {
            // A source of short blocks short by less than one of its chunks (the loop came
            // just before it) is no fault: the target stays.
            shortBy = m_capStarted;
            dry = m_capStarted && (m_capBlock > spf || CaptureRanDry(Captured(), spf, m_capChunk));
            m_stats.capDry += dry;
            // A source of short blocks goes on without a gap: what it delivered last plays
            // again, pitch-aligned, up to the target (grown by a frame where it ran dry).
            // One of long blocks gathers its next block (a gap the source's own timing makes).
            if (m_capBlock > spf) m_capFilling = true;
        }
        m_capExtra.OnFrame(dry);
        if (m_capFilling) {
            std::memset(out, 0, spf * sizeof(int16_t));
            return false;
        }
        if (shortBy) StretchCapture(std::max(CaptureTarget(), spf));
        // A whole frame beyond the target (a short-block source: at least a frame) is
        // delay a late device thread or a growth left behind.
        const size_t high = target + spf + (m_capBlock > spf ? 1 : 0);
        m_capHigh = Captured() >= high ? m_capHigh + 1 : 0;
        if (m_capHigh > kTrimAfterFrames) {
            ShortenCapture(Captured() - target);
            m_capHigh = 0;
        }
        std::memcpy(out, m_captured.data() + m_capRead, spf * sizeof(int16_t));
        m_capRead += spf;
        std::memcpy(m_capLast.data(), out, spf * sizeof(int16_t));
        return true;
    }

    // Under the loop lock: the capture ran dry; the end of the frame handed out last is
    // played again (a length where it matches itself: a pitch period, a tone's cycle)
    // until `want` samples wait, before what the server delivered meanwhile, into which
    // it fades. The capture's position moves back by what was added, which tells the
    // echo canceller the echo now comes that much later.
    void StretchCapture(size_t want)
    {
        const size_t spf = m_param.samples_per_frame;
        const size_t overlap = std::min<size_t>(m_param.clock_rate / 200, spf / 4);
        const size_t lo = std::min(TimeScaleLeast(m_param.clock_rate), spf - overlap);
        const size_t len = BestRepeat(m_capLast.data(), spf, overlap, lo, spf - overlap, 1);
        const size_t have = Captured();
        // At least a frame; a target beyond the scratch room waits for the source.
        const size_t add = std::min(want > have ? (want - have + len - 1) / len * len : 0, m_scaled.size() / len * len);
        if (add == 0) return;
        for (size_t i = 0; i < add; ++i) m_scaled[i] = m_capLast[spf - len + i % len];
        // The repeat fades in from what came meanwhile, and its end leads into that
        // audio as the frame's end did.
        const int16_t* next = m_captured.data() + m_capRead;
        if (have >= overlap && add >= overlap) CrossFade(m_scaled.data(), next, m_scaled.data(), overlap, 1);
        m_captured.insert(m_captured.begin() + long(m_capRead), m_scaled.begin(), m_scaled.begin() + long(add));
    }

    // Under the loop lock: the capture's backlog loses `excess` samples (or up to
    // less than twice TimeScaleLeast of them) by pitch-aligned cuts at its read position.
    // A cut takes between half and all of what is left; what is left below twice the
    // least leaves too few lengths to find one where the audio matches itself (a tone's
    // cycle), and such a cut would be heard: it stays.
    void ShortenCapture(size_t excess)
    {
        const size_t spf = m_param.samples_per_frame;
        while (excess >= 2 * TimeScaleLeast(m_param.clock_rate)) {
            int16_t* e = m_captured.data() + m_capRead;
            const size_t m = std::min(Captured(), 2 * spf);
            const long made = TimeScale(e, m, 1, m_param.clock_rate, -long(excess), m_scaled.data());
            if (made >= 0) break;
            const size_t cut = size_t(-made);
            std::memcpy(e + cut, m_scaled.data(), (m - cut) * sizeof(int16_t));
            m_capRead += cut;
            excess -= std::min(excess, cut);
        }
    }
    // A source that hands over a frame or less at a time needs no more than the frame
    // the loop takes: what it delivers meanwhile comes in time for the next one. A
    // source of longer blocks needs a frame beyond its block to play it out evenly.
    size_t CaptureTarget() const
    {
        const size_t spf = m_param.samples_per_frame;
        return m_capBlock + (m_capBlock > spf ? spf : 0) + m_capExtra.Target();
    }
    // Under the loop lock: the server asks for more than we hold for it. The loop comes
    // for a frame then, and the server holds its whole target less that request, whatever
    // the changes before; the part of a frame it has not asked for yet waits with us.
    // Coming only once the server took a whole frame more would leave what it asked for
    // beyond whole frames unwritten for good, and the sink would hold that much less at
    // every request after (up to a frame, a different amount after each target change).
    bool ServerWantsMore() const
    {
        const size_t room = pa_stream_writable_size(m_playStream);
        if (room == size_t(-1)) return true;  // the failure shows at the write
        return room > m_pending.size() * sizeof(int16_t);
    }
    uint64_t CapturePosition() const { return m_capDrained - Captured(); }
    bool AboutToRunDry() const
    {
        return !m_capFilling && m_capBlock <= m_param.samples_per_frame && Captured() < m_param.samples_per_frame;
    }
    // Under the loop lock: how long the loop may still wait for the capture (0: not at
    // all). While the sink holds more than a frame and a fifth, the frame the loop then
    // fetches and writes still comes in time, so waiting a little for the capture costs
    // the playback nothing (CaptureWaitUsec). The loop comes for a frame when the sink
    // holds two, so the capture may be up to about 8 ms late before it runs dry.
    pa_usec_t PlaybackSpare() const
    {
        if (!m_sinkAsked) return 0;  // the sink holds its whole target: the loop keeps its own time
        pa_usec_t latency = 0;
        int negative = 0;
        if (pa_stream_get_latency(m_playStream, &latency, &negative) != 0 || negative) return 0;
        const size_t room = pa_stream_writable_size(m_playStream);
        if (room == size_t(-1)) return 0;
        const size_t bytesPerSec = size_t(m_param.clock_rate) * sizeof(int16_t);
        const pa_usec_t held = m_playAsked > room ? pa_usec_t(m_playAsked - room) * 1000000 / bytesPerSec : 0;
        const pa_usec_t frameUsec = pa_usec_t(m_param.samples_per_frame) * 1000000 / m_param.clock_rate;
        return CaptureWaitUsec(latency, held, frameUsec);
    }

    // Under the loop lock, once per played frame: a frame more of playback target at
    // an underrun or a late wake-up, a frame less after a quiet spell (both played by
    // ScalePlayback). inTime: the frame is not one the loop makes ahead of its clock to make
    // up for a stall. One stall is one fault: the frames around it (those made up, those
    // while a stopped server makes up its own time) meet its underruns and late wake-ups
    // too, so a fault counts only after kGrowHoldFrames frames without a fault or a skip.
    void AdaptPlayback(bool late, bool inTime)
    {
        const bool underrun = inTime && m_underflows != m_underflowsSeen;
        m_underflowsSeen = m_underflows;
        const bool fault = (underrun || late) && !m_stallCounted;
        if (fault) m_stallCounted = true;
        if (underrun || late) {
            m_sinceStall = 0;
        } else if (++m_sinceStall >= kGrowHoldFrames) {
            m_stallCounted = false;
            m_missedUnasked = 0;  // the stall is over: the server did not ask for its time
        }
        m_stats.underruns += fault && underrun;
        m_stats.late += fault && late;
        // A fault before a step down was played (ScalePlayback) takes the step back: the
        // growth counts from the step nearest what is in flight, not from the lower target.
        if (fault) m_playTarget.TakeBack(m_playAsked);
        m_playTarget.OnFrame(fault);
    }

    // Under the loop lock, for a frame just fetched: the audio to queue for it, the
    // frame lengthened or shortened, pitch-aligned, toward the target; n becomes its
    // length. The server's target follows what was added or taken out, so the queue
    // fills or empties with it: the loop keeps its pace (the capture is not read
    // faster than it fills), and no frame's delay moves to the stream before the
    // loop. The playback position moves by as much, which tells the echo canceller
    // the echo path changed by as much.
    const int16_t* ScalePlayback(const int16_t* p, size_t& n)
    {
        const long diff = (long(m_playTarget.Target()) - long(m_playAsked)) / long(sizeof(int16_t));
        if (size_t(std::labs(diff)) < TimeScaleLeast(m_param.clock_rate)) return p;
        const long more = long(m_param.clock_rate / 1000 * kPlayStretchMoreMs);
        const long made = TimeScale(p, n, 1, m_param.clock_rate, diff, m_scaled.data(), more);
        if (made == 0) return p;
        n = size_t(long(n) + made);
        AskPlayback(size_t(long(m_playAsked) + made * long(sizeof(int16_t))));
        return m_scaled.data();
    }

    // Under the loop lock: how far the loop may run ahead of its clock to refill the
    // sink (what the server holds in flight, at least our target, and a frame) before
    // what the server asks for is time it makes up.
    pa_usec_t AheadLimitUsec() const
    {
        const pa_buffer_attr* a = m_playStream ? pa_stream_get_buffer_attr(m_playStream) : nullptr;
        const size_t inFlight = std::max<size_t>(m_playAsked, a ? a->tlength : 0);
        return pa_usec_t(inFlight / m_frameBytes + 1) * m_param.samples_per_frame * 1000000 / m_param.clock_rate;
    }
    // Under the loop lock: the frames of time the loop missed, when it comes more than
    // twice that behind its clock (its thread held back, the server stopped). They are
    // skipped, whether the server asks for them later or not, up to that much: the loop
    // refills the sink with as much in frames, and its next lateness is a new stall.
    size_t MissedFrames(pa_usec_t& due, pa_usec_t now) const
    {
        const pa_usec_t frameUsec = pa_usec_t(m_param.samples_per_frame) * 1000000 / m_param.clock_rate;
        const pa_usec_t limit = AheadLimitUsec();
        if (now <= due + 2 * limit) return 0;
        const size_t n = size_t((now - limit - due) / frameUsec);
        due += n * frameUsec;
        return n;
    }
    // Under the loop lock: n frames of time the loop missed are skipped: the capture's
    // frames of that time give way, and no callback sees any of them.
    void MissFrames(size_t n)
    {
        if (m_recStream && !m_capFilling) m_capRead += std::min(Captured(), n * m_param.samples_per_frame);
        m_stats.skipped += unsigned(n);
        m_sinceStall = 0;  // the same stall
    }
    // Under the loop lock: n frames of silence for time the server asks for but the loop
    // does not make up (it drops what comes too late for its time). Time the loop has
    // already skipped in this stall pays for it (a stopped server asks for its missed
    // time later, or never); what it does not pay is skipped now. The skipped frames.
    size_t SilenceToSink(size_t n)
    {
        const size_t paid = std::min(n, m_missedUnasked);
        m_missedUnasked -= paid;
        if (n > paid) MissFrames(n - paid);
        m_pending.resize(m_pending.size() + n * m_param.samples_per_frame, int16_t(0));
        WriteAsked();
        m_sinceStall = 0;  // the same stall
        return n - paid;
    }
    // Under the loop lock: what the server asks for, from our queue.
    void WriteAsked()
    {
        const size_t room = pa_stream_writable_size(m_playStream);
        const size_t w = room == size_t(-1) ? 0 : std::min(room / sizeof(int16_t), m_pending.size());
        if (w > 0) pa_stream_write(m_playStream, m_pending.data(), w * sizeof(int16_t), nullptr, 0, PA_SEEK_RELATIVE);
        m_pending.erase(m_pending.begin(), m_pending.begin() + long(w));
        m_playWritten += w;
    }

    // Under the loop lock: asks the server for tlength bytes in flight.
    void AskPlayback(size_t bytes)
    {
        m_playAsked = bytes;
        const pa_buffer_attr a = PlaybackAttr(uint32_t(m_frameBytes), uint32_t(bytes));
        if (pa_operation* op = pa_stream_set_buffer_attr(m_playStream, &a, nullptr, nullptr)) pa_operation_unref(op);
    }

    // Frames of this stream in ms milliseconds (at least one).
    unsigned Frames(unsigned ms) const
    {
        return std::max(1u, unsigned(uint64_t(ms) * m_param.clock_rate / 1000 / std::max(1u, m_param.samples_per_frame)));
    }
    BufferTarget PlayTarget() const
    {
        const size_t perMs = m_param.clock_rate / 1000 * sizeof(int16_t);
        const size_t frame = size_t(m_param.samples_per_frame) * sizeof(int16_t);
        const size_t start = std::max(perMs * kPlayStartMs, 3 * frame);
        return BufferTarget(start, std::max(perMs * kPlayMostMs, start), frame, kGrowHoldFrames, Frames(kQuietMs),
                            Frames(kQuietMostMs), Frames(kQuietFirstMs), Frames(kCalmMs));
    }
    // The capture's first step down keeps the kQuietMs pace: a device thread late at a
    // steady rate would otherwise run it dry once more, and the loop's wait for the
    // capture takes the playback's slack (measured: more breaks in the playback).
    BufferTarget CaptureExtra() const
    {
        return BufferTarget(0, CaptureBacklogCap() / 2, m_param.samples_per_frame, kGrowHoldFrames, Frames(kQuietMs),
                            Frames(kQuietMostMs), 0, Frames(kCalmMs));
    }

    void LogStats(const BufferStats& s, uint32_t playTarget, size_t capTarget) const
    {
        const unsigned bytesPerMs = m_param.clock_rate / 1000 * sizeof(int16_t);
        PJ_LOG(4, (kPulseSender,
                   "Device buffers: playback target %u ms (underruns %u, late wake-ups %u, growths %u), "
                   "capture target %u ms (ran dry %u, growths %u), skipped %u ms",
                   playTarget / bytesPerMs, s.underruns, s.late, s.playGrowths,
                   unsigned(capTarget / (m_param.clock_rate / 1000)), s.capDry, s.capGrowths,
                   unsigned(uint64_t(s.skipped) * m_param.samples_per_frame * 1000 / m_param.clock_rate)));
    }

    void Run()
    {
        pthread_setname_np(pthread_self(), "audio-pulse");
        const KtLogV2::RealTimeThreadScope realTime;  // its logs are handed off
        const unsigned spf = m_param.samples_per_frame;
        const bool capture = m_recStream != nullptr;
        const bool playback = m_playStream != nullptr;
        PJ_LOG(5, (kPulseSender, "Device thread started: %u Hz, %u samples per frame", m_param.clock_rate, spf));
        std::vector<int16_t> rec(spf), play(spf);
        uint64_t ts = 0;
        // Each frame's timestamp is its place in the device's stream: the captured
        // samples read before it (those skipped count, silence handed out while the
        // capture fills does not), the samples written to the sink before it. The
        // distance of the two moves exactly when the delay from what the loop plays
        // to what it captures of it does.
        uint64_t capAt = 0;
        uint64_t playAt = 0;
        // Time the loop skipped since the last frame it handed out (samples): the next
        // frames say so, and a call's packets jump by as much instead of coming in a burst.
        uint32_t skipped = 0;
        BufferStats shown{};
        uint32_t shownPlay = 0;  // the first frame shows the targets at the start
        size_t shownCap = 0;
        unsigned statsAge = 0;
        bool first = true;  // no frame the sink asked for has been written yet
        bool late = false;
        bool inTime = false;  // the frame is not one made ahead of the clock after a stall
        // The loop's own clock: when the next frame is due. It paces the loop until the
        // sink asks for data (an idle sink first asks after its own long block, up to
        // 2 s) and a capture of long blocks without playback; once the sink asks, it
        // bounds how fast the loop fetches frames (real time, beyond a refill of the sink).
        const pa_usec_t frameUsec = pa_usec_t(spf) * 1000000 / m_param.clock_rate;
        pa_usec_t due = pa_rtclock_now();
        // At the start, silence fills the playback queue before the first frame: the
        // sink starts with all its margin. The loop never writes beyond what the
        // server asks for, so the delay stays at the target.
        if (playback) {
            m_conn->Lock();
            const size_t room = pa_stream_writable_size(m_playStream);
            if (room != size_t(-1) && room >= sizeof(int16_t)) {
                m_pending.assign(room / sizeof(int16_t), int16_t(0));
                pa_stream_write(m_playStream, m_pending.data(), m_pending.size() * sizeof(int16_t), nullptr, 0,
                                PA_SEEK_RELATIVE);
                m_playWritten += m_pending.size();
                m_pending.clear();
            }
            if (pa_operation* op = pa_stream_cork(m_playStream, 0, nullptr, nullptr)) pa_operation_unref(op);
            playAt = m_playWritten;
            m_conn->Unlock();
        }
        while (!m_quit.load()) {
            bool own = !playback;  // the loop's clock paces this frame, not the sink
            if (playback) {
                // A frame is fetched only once the server asks for more than our queue
                // holds: fetched earlier, it would wait in our queue while the server
                // still holds its whole target, and its delay would be the target and
                // that wait.
                m_conn->Lock();
                bool waited = false;
                while (!m_quit.load() && !Failed(m_playStream) && !ServerWantsMore()) {
                    waited = true;
                    if (!m_sinkAsked) {
                        const pa_usec_t now = pa_rtclock_now();
                        if (now >= due) {
                            own = true;
                            break;
                        }
                        m_conn->WaitSignalFor(due - now);
                    } else {
                        m_conn->WaitSignal();
                    }
                }
                const pa_usec_t now = pa_rtclock_now();
                if (m_quit.load()) {
                    m_conn->Unlock();
                    break;
                }
                late = false;
                inTime = false;
                // Time missed: reported with the next frames, whatever the server does.
                size_t missed = Failed(m_playStream) ? 0 : MissedFrames(due, now);
                if (missed) {
                    MissFrames(missed);
                    if (!own) m_missedUnasked += missed;
                }
                size_t silence = 0;
                if (!own && !Failed(m_playStream)) {
                    const size_t room = pa_stream_writable_size(m_playStream);
                    const pa_buffer_attr* a = pa_stream_get_buffer_attr(m_playStream);
                    const size_t queued = m_pending.size() * sizeof(int16_t);
                    const pa_usec_t limit = AheadLimitUsec();
                    // Once the sink asks, the loop keeps to its clock within a refill of the
                    // sink (what the server holds in flight and a frame) either way. What the
                    // server asks beyond its whole target is time it already played (it ran
                    // dry and went on); what it asks faster than that is time a stopped
                    // server makes up: the loop answers both with silence, since frames for
                    // that time would come too late. A loop that waits for the server follows
                    // its clock, slowly, as a sink's clock may drift from ours.
                    if (!m_sinkAsked) due = now;
                    else if (waited) due = now > due ? due + (now - due) / 64 : due - (due - now) / 64;
                    m_sinkAsked = true;
                    if (room != size_t(-1) && a && room > queued + a->tlength + m_frameBytes)
                        silence = (room - queued - a->tlength) / m_frameBytes;
                    else if (!first && due > now + limit)
                        silence = 1;
                    if (silence) missed += SilenceToSink(silence);
                    // Back with at most a quarter of a frame left queued: the sink was about to
                    // run dry. Measured here, before the loop's own short wait for the capture.
                    inTime = !first && !silence;
                    late = inTime && room != size_t(-1) && a && room + m_frameBytes / 4 >= a->tlength;
                }
                if (missed) {
                    skipped += uint32_t(missed * spf);
                    ts += missed * spf;
                }
                if (missed || silence) playAt = m_playWritten + m_pending.size();
                const bool skip = silence > 0;
                m_conn->Unlock();
                if (skip && !own) continue;
            } else if (capture && m_capBlock > spf) {
                // A source of long blocks (fixed latency) alone: the loop's clock paces it,
                // and the capture plays each block out evenly, silence until the first.
                m_conn->Lock();
                for (pa_usec_t now; !m_quit.load() && !Failed(m_recStream) && (now = pa_rtclock_now()) < due;)
                    m_conn->WaitSignalFor(due - now);
                if (const size_t missed = MissedFrames(due, pa_rtclock_now())) {
                    Drain();
                    MissFrames(missed);
                    skipped += uint32_t(missed * spf);
                    ts += missed * spf;
                }
                m_conn->Unlock();
            } else {
                own = false;
            }
            if (capture) {
                m_conn->Lock();
                bool have = false;
                if (playback || own) {
                    // The playback's requests pace the loop. The capture waits only for a
                    // short-block source's next fragment, and only while the sink can spare
                    // it (PlaybackSpare): that jitter would otherwise cost a frame of
                    // silence. The fragment or a timer at the limit ends each wait.
                    Drain();
                    have = !Failed(m_recStream);
                    for (pa_usec_t spare; have && !m_quit.load() && AboutToRunDry() && (spare = PlaybackSpare()) > 0;) {
                        m_conn->WaitSignalFor(spare);
                        Drain();
                        have = !Failed(m_recStream);
                    }
                    capAt = CapturePosition();
                    if (have) TakeCaptured(rec.data(), spf);
                } else {
                    for (;;) {
                        Drain();
                        if (m_quit.load() || Captured() >= spf || Failed(m_recStream)) break;
                        m_conn->WaitSignal();
                    }
                    have = Captured() >= spf;
                    capAt = CapturePosition();
                    if (have) {
                        std::memcpy(rec.data(), m_captured.data() + m_capRead, spf * sizeof(int16_t));
                        m_capRead += spf;
                    }
                }
                m_conn->Unlock();
                if (!have || m_quit.load()) break;  // quit, or the server dropped the stream
                if (!DeliverCaptured(m_rec, m_user, rec.data(), spf, capAt, skipped)) break;
            }
            if (own) due += frameUsec;
            if (playback) {
                if (!FetchPlayback(m_play, m_user, play.data(), spf, playAt, skipped)) break;
                skipped = 0;
                if (own) {
                    // The sink has not asked yet: it holds its whole target, and what it
                    // plays first is what the loop writes once it asks. This frame is not
                    // written, which tells the echo canceller the echo path shrank by as much.
                    ts += spf;
                    continue;
                }
                due += frameUsec;
                m_conn->Lock();
                // The server asks for bytes, counted after resampling, in amounts
                // that need not be whole frames; we write exactly what it asks
                // for and keep the rest of a frame for its next request. What was
                // queued beyond four frames gives way, oldest first, so that the
                // delay never piles up.
                size_t n = spf;
                const int16_t* queued = ScalePlayback(play.data(), n);
                QueuePlayback(queued, n);
                const bool failed = Failed(m_playStream);
                if (!failed) WriteAsked();
                first = false;
                if (!failed) AdaptPlayback(late, inTime);
                playAt = m_playWritten + m_pending.size();
                BufferStats stats = m_stats;
                stats.playGrowths = m_playTarget.Growths();
                stats.capGrowths = m_capExtra.Growths();
                const uint32_t playTarget = uint32_t(m_playTarget.Target());
                const size_t capTarget = capture ? CaptureTarget() : 0;
                m_conn->Unlock();
                if (failed) break;
                if (++statsAge >= m_statsFrames || playTarget != shownPlay || capTarget != shownCap ||
                    stats.underruns != shown.underruns || stats.skipped != shown.skipped) {
                    LogStats(stats, playTarget, capTarget);
                    shown = stats;
                    shownPlay = playTarget;
                    shownCap = capTarget;
                    statsAge = 0;
                }
            }
            skipped = 0;
            ts += spf;
        }
        PJ_LOG(5, (kPulseSender, "Device thread ended after %llu samples", (unsigned long long)ts));
        m_loopAlive.store(false);
    }

    PulseStreamRec m_record{};
    PulseFactory& m_owner;
    std::shared_ptr<PulseConnection> m_conn;
    const pjmedia_aud_param m_param;  // local device indices
    const std::string m_recDev;
    std::string m_playDev;  // the controlling thread
    const pjmedia_aud_rec_cb m_rec;
    const pjmedia_aud_play_cb m_play;
    void* const m_user;
    size_t m_frameBytes = 0;
    // Made and released by the controlling thread while no device thread runs;
    // every call on them under the loop lock.
    pa_stream* m_recStream = nullptr;
    pa_stream* m_playStream = nullptr;
    std::atomic<int> m_states[2] = {PA_STREAM_UNCONNECTED, PA_STREAM_UNCONNECTED};  // capture, playback
    std::vector<int16_t> m_captured;  // loop lock; consumed up to m_capRead
    size_t m_capRead = 0;             // loop lock
    size_t m_capBlock = 0;            // samples the server announces per capture block; loop lock
    size_t m_capChunk = 0;            // samples it hands over at once, at most a frame; loop lock
    BufferTarget m_capExtra = CaptureExtra();  // samples the capture's target grew by; loop lock
    uint64_t m_capDrained = 0;        // samples read from the server since the start; loop lock
    uint64_t m_playWritten = 0;       // samples written to the server since the start; loop lock
    unsigned m_capHigh = 0;           // frames taken in a row above the target; loop lock
    static constexpr unsigned kTrimAfterFrames = 50;
    bool m_capFilling = true;         // gathering before frames are taken; loop lock
    bool m_capStarted = false;        // frames were taken since the start; loop lock
    std::vector<int16_t> m_pending;   // played samples the server has not asked for yet; loop lock
    unsigned m_underflows = 0;        // loop lock
    unsigned m_underflowsSeen = 0;    // the underruns a frame has answered; loop lock
    bool m_stallCounted = false;      // the current stall's fault is counted; loop lock
    unsigned m_sinceStall = 0;        // frames since the last fault or skip; loop lock
    size_t m_missedUnasked = 0;       // frames skipped in this stall the server has not asked for; loop lock
    bool m_sinkAsked = false;         // the sink asked for data since the start; loop lock
    BufferTarget m_playTarget = PlayTarget();  // bytes in flight at the server (tlength); loop lock
    size_t m_playAsked = m_playTarget.Start();  // the tlength in effect: behind the target until a change is played; loop lock
    std::vector<int16_t> m_scaled;    // a frame lengthened or shortened; loop lock
    std::vector<int16_t> m_capLast;   // the captured frame handed out last; loop lock
    unsigned m_statsFrames = 1;       // frames between two statistics lines
    BufferStats m_stats{};            // loop lock
    std::thread m_thread;
    std::atomic<bool> m_quit{false};
    std::atomic<bool> m_loopAlive{false};
};

class PulseFactory
{
public:
    PulseFactory() : m_conn(std::make_shared<PulseConnection>("Halvox audio"))
    {
        m_record.base.op = &BackendFactoryOps<PulseFactory>::table;
        m_record.self = this;
    }

    pjmedia_aud_dev_factory* Record() { return &m_record.base; }
    static PulseFactory* From(pjmedia_aud_dev_factory* f) { return PulseFactoryRec::From(f); }
    pj_status_t Init() { return Refresh(); }

    // Reads the server's devices: captures first, then playbacks, each kind
    // with the server's default first.
    pj_status_t Refresh()
    {
        if (!m_conn->Connect()) {
            PJ_LOG(1, (kPulseSender, "The PulseAudio server does not answer"));
            return PJMEDIA_EAUD_INIT;
        }
        std::string defSink, defSource;
        auto sinks = m_conn->ListDevices(true);
        auto sources = m_conn->ListDevices(false);
        if (!m_conn->GetDefaults(defSink, defSource) || !sinks || !sources) return PJMEDIA_EAUD_SYSERR;
        std::vector<PulseDev> devs;
        for (bool capture : {true, false}) {
            const auto& list = capture ? *sources : *sinks;
            const std::string& def = capture ? defSource : defSink;
            const size_t first = devs.size();
            for (const auto& d : list) {
                if (d.monitor) continue;
                PulseDev dev{d.name, d.description, capture};
                if (d.name == def) devs.insert(devs.begin() + long(first), dev);
                else devs.push_back(dev);
            }
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_devs = std::move(devs);
        return PJ_SUCCESS;
    }

    unsigned Count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return unsigned(m_devs.size());
    }

    pj_status_t Info(unsigned i, pjmedia_aud_dev_info* info)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (i >= m_devs.size()) return PJMEDIA_EAUD_INVDEV;
        FillDevInfo(m_devs[i].description, "pulse", m_devs[i].capture, info);
        return PJ_SUCCESS;
    }

    pj_status_t DefaultParam(unsigned i, pjmedia_aud_param* p)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (i >= m_devs.size()) return PJMEDIA_EAUD_INVDEV;
        FillDefaultParam(i, m_devs[i].capture, p);
        return PJ_SUCCESS;
    }

    pj_status_t CreateStream(const pjmedia_aud_param* p, pjmedia_aud_rec_cb rec, pjmedia_aud_play_cb play,
                             void* user, pjmedia_aud_stream** out)
    {
        // The server converts any rate of whole kilohertz.
        auto rateOk = [](unsigned rate) { return rate >= 8000 && rate <= 192000 && rate % 1000 == 0; };
        if (const pj_status_t st = CheckStreamParam(*p, rec, play, rateOk); st != PJ_SUCCESS) return st;
        const bool capture = (p->dir & PJMEDIA_DIR_CAPTURE) != 0;
        const bool playback = (p->dir & PJMEDIA_DIR_PLAYBACK) != 0;
        std::string recDev, playDev;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (capture) {
                if (p->rec_id < 0 || unsigned(p->rec_id) >= m_devs.size() || !m_devs[p->rec_id].capture)
                    return PJMEDIA_EAUD_INVDEV;
                recDev = m_devs[p->rec_id].name;
            }
            if (playback) {
                if (p->play_id < 0 || unsigned(p->play_id) >= m_devs.size() || m_devs[p->play_id].capture)
                    return PJMEDIA_EAUD_INVDEV;
                playDev = m_devs[p->play_id].name;
            }
        }
        auto s = std::make_unique<PulseStream>(*this, m_conn, *p, recDev, playDev, rec, play, user);
        *out = s->Record();
        m_streams.Add(std::move(s));
        return PJ_SUCCESS;
    }

    pj_status_t DestroyStream(PulseStream* s) { return m_streams.Destroy(s); }

    // The server's name of a sink of our list; false for another index.
    bool SinkName(pjmedia_aud_dev_index i, std::string& name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (i < 0 || unsigned(i) >= m_devs.size() || m_devs[i].capture) return false;
        name = m_devs[i].name;
        return true;
    }

    void Destroy()
    {
        m_streams.TakeAll().clear();  // each stream joins its thread here, unlocked
        delete this;
    }

private:
    PulseFactoryRec m_record{};
    std::shared_ptr<PulseConnection> m_conn;
    std::mutex m_mutex;
    std::vector<PulseDev> m_devs;                         // m_mutex
    OwnedStreams<PulseStream> m_streams;
};

pj_status_t PulseStream::Destroy()
{
    return m_owner.DestroyStream(this);
}

pj_status_t PulseStream::SetCap(pjmedia_aud_dev_cap cap, const void* value)
{
    if (cap != PJMEDIA_AUD_DEV_CAP_OUTPUT_DEVICE) return PJMEDIA_EAUD_INVCAP;
    if (!(m_param.dir & PJMEDIA_DIR_PLAYBACK)) return PJMEDIA_EAUD_INVOP;
    std::string sink;
    if (!m_owner.SinkName(*static_cast<const pjmedia_aud_dev_index*>(value), sink)) return PJMEDIA_EAUD_INVDEV;
    return MovePlayback(sink);
}

}  // namespace

pjmedia_aud_dev_factory* PulseAudioFactoryCreate(pj_pool_factory*)
{
    return (new PulseFactory())->Record();
}

}  // namespace PjMediaCore
