// The audio stream: codec + RTP session + jitter buffer + transport behind one port.
//
// Threads: put_frame and get_frame run on the device thread; reception, RTCP
// and timers on the endpoint's worker; create, start, dial and destroy on the
// owner's thread. The receiving state (RTP session, jitter buffer, decoder) is
// guarded by m_jbMutex, the RTCP session by m_rtcpMutex, the digit queue by
// m_dtmfMutex. Sending state belongs to the device thread alone.
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PjMediaCore/EventLoop.h"
#include "PjMediaCore/JitterBufferInternal.h"
#include "PjMediaCore/SourceLatch.h"
#include "PjMediaCore/StreamInternal.h"
#include "PjMediaCore/TimeScale.h"
#include "PjMediaCore/pjmedia.h"

namespace {

constexpr unsigned kMaxFramesPerPacket = 64;
constexpr unsigned kEbitPackets = 3;  // the end of an event is sent three times
constexpr int kDtmfVolume = 10;
// Windows of playout after the last loss for which a peer sending in-band FEC keeps
// its next packet in hand.
constexpr unsigned long kFecHoldWindows = 30;
// The device's read jitter is measured over this many blocks of this much device time.
constexpr unsigned kReadBlocks = 4;
constexpr double kReadBlockMs = 500;
// It counts once the wall time of reads over this much device time kept pace with
// it, within a fifth and this slack (a simulation's reads never do).
constexpr double kReadCheckMs = 10;
constexpr double kReadSlackMs = 5;

// At most one log line per second for what a peer can provoke at packet rate.
struct RateLimit {
    int64_t lastMs = -100000;
    unsigned suppressed = 0;
    bool Allow()
    {
        const int64_t now = PjMonotonicMs();
        if (now - lastMs < 1000) {
            ++suppressed;
            return false;
        }
        lastMs = now;
        return true;
    }
    unsigned TakeSuppressed()
    {
        const unsigned n = suppressed;
        suppressed = 0;
        return n;
    }
};

// Lines noted under a media lock and written after it is released (no allocation): a
// log write may wait for the log's writer, and receiving needs the same lock.
struct DeferredLog {
    struct Line {
        int level;
        char text[160];
    };
    Line lines[4];
    unsigned count = 0;
    unsigned lost = 0;  // lines beyond the room, counted in the last one's place
    __attribute__((format(printf, 3, 4))) void Add(int level, const char* format, ...)
    {
        if (count == sizeof(lines) / sizeof(lines[0])) {
            ++lost;
            return;
        }
        Line& l = lines[count++];
        l.level = level;
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(l.text, sizeof(l.text), format, ap);
        va_end(ap);
    }
    void Write(const char* sender) const
    {
        for (unsigned i = 0; i < count; ++i) pj_log_write_fmt(sender, lines[i].level, "%s", lines[i].text);
        if (lost) PJ_LOG(5, (sender, "%u more frame notes in the same frame", lost));
    }
};

int DigitCode(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c == '*') return 10;
    if (c == '#') return 11;
    const char u = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (u >= 'A' && u <= 'D') return 12 + (u - 'A');
    return -1;
}

char DigitChar(unsigned code)
{
    static const char chars[] = "0123456789*#ABCD";
    return code < 16 ? chars[code] : '?';
}

}  // namespace

struct pjmedia_stream {
    pjmedia_port port{};  // first: the port's pdata leads back here
    std::string name;
    pjmedia_endpt* endpt = nullptr;
    pj_ioqueue_t* loop = nullptr;
    pj_pool_t* pool = nullptr;
    pjmedia_transport* tp = nullptr;
    pjmedia_stream_info info{};
    pjmedia_codec_param param{};
    pjmedia_codec* codec = nullptr;
    unsigned codecFrameSamples = 0;  // samples (all channels) of one codec frame
    unsigned packetSamples = 0;      // samples of one RTP packet (the port's frame)
    unsigned rtpFrameTs = 0;         // RTP clock units of one codec frame
    unsigned rtpPacketTs = 0;        // RTP clock units of one packet
    std::atomic<bool> started{false};

    // Sending (device thread).
    pjmedia_rtp_session rtpOut{};
    std::vector<int16_t> txPcm;       // collects one packet of samples
    size_t txFill = 0;
    std::vector<uint8_t> txPacket;    // header + payload
    bool firstPacket = true;
    pj_uint32_t txTs = 0;             // RTP timestamp of the next packet
    uint64_t txSkip = 0;              // RTP clock units skipped, for the next packet's timestamp
    RateLimit encodeLog;
    std::atomic<unsigned> encodeErrors{0};  // read by the statistics

    // DTMF out: queue filled by dial, drained by the device thread.
    std::mutex dtmfMutex;
    std::deque<int> dtmfQueue;  // guarded by dtmfMutex
    int curDigit = -1;          // device thread only
    pj_uint32_t curDigitTs = 0;
    unsigned curDuration = 0;
    unsigned ebitSent = 0;
    bool digitFirst = false;

    // Receiving (worker), and playback (device thread): under jbMutex.
    std::mutex jbMutex;
    pjmedia_rtp_session rtpIn{};
    pjmedia_jbuf* jb = nullptr;
    // The last audio packet placed: its RTP sequence and timestamp, and the
    // jitter-buffer numbers its frames took.
    bool haveLast = false;
    pj_uint16_t lastSeq = 0;
    pj_uint32_t lastTs = 0;
    pj_uint32_t lastFirst = 0;
    unsigned lastCount = 0;
    // Packet duration as in-sequence arrivals show it: pktTs RTP units held
    // pktCount jitter-buffer entries. Places a packet after a gap.
    pj_uint32_t pktTs = 0;
    unsigned pktCount = 0;
    // The jitter-buffer number of the first frame of a talkspurt after a silence
    // the sender left out, until it is played: the reads that found nothing
    // before it waited for the sender, not for a late frame.
    bool spurtPending = false;
    pj_uint32_t spurtFirst = 0;
    std::vector<uint8_t> pktBuf;  // one jitter-buffer frame
    // Playback: an entry holds up to one codec frame of audio; what a decoded
    // entry gives beyond the port frame plays first in the next one.
    std::vector<int16_t> decodeBuf;  // one codec frame
    std::vector<int16_t> carry;      // one codec frame
    size_t carryPos = 0, carryLen = 0;
    pj_uint32_t topEnd = 0;  // the entry number after the newest packet's entries
    size_t lastEntrySamples = 0;     // the duration a lost entry is concealed for
    // Playout delay. The least audio held after a port frame, over a window of
    // port frames, is what arrivals did not need: beyond the target the next
    // decoded entry is shortened, below it (a device clock faster than the
    // sender's drains the buffer) stretched, pitch-aligned, so no cut is heard.
    bool smooth = true;
    size_t slackMin = SIZE_MAX;       // samples (all channels)
    unsigned slackFrames = 0;
    bool slackDry = false;            // the window had an empty or prefetch read
    long adjust = 0;                  // samples per channel: > 0 insert, < 0 remove
    bool adjustUrgent = false;        // a stretch the arrivals need now
    double adjustWaitMs = 0;          // audio played since the change was due
    double loudMs = 0;                // audio played loud since a quiet entry or a talkspurt's start
    double adjustMaxWaitMs = PjMediaCore::kSpliceWaitMs;  // for a quiet entry
    // A read that found the buffer empty while its frame was only late, with
    // steady arrivals (a device clock faster than the sender's), keeps one
    // entry in hand until some windows pass without a stretch.
    bool afterDry = false;
    bool margin = false;
    unsigned calmWindows = 0;
    unsigned marginWindows = 0;      // how long the margin outlasts a calm
    unsigned long windows = 0;       // windows measured
    unsigned long lateWindow = 0;    // the window of the last late frame (0: none)
    double lateFloorMs = 0;          // the floor of the arrivals' lateness then
    unsigned lostSeen = 0;           // the jitter buffer's lost count at the last window
    // The peer's packets carry FEC data for the packet before them (the codec says so as
    // it recovers); the jitter buffer's lost count and the window it last grew in.
    bool peerFec = false;
    bool recoverDue = false;  // the last recovery stood for no entry (PJMEDIA_CODEC_RECOVER_DUE)
    unsigned fecLost = 0;
    unsigned long fecLossWindow = 0;
    bool fecHold = false;            // the delay keeps the FEC peer's next packet in hand
    std::vector<int16_t> adjustBuf;   // two codec frames
    // The floor of the arrivals' lateness at the last windows (device ms), and
    // the delay held for its climb.
    struct {
        double at[16] = {}, floorMs[16] = {};
        unsigned pos = 0, len = 0;
    } floorTrack;
    double drainMs = 0;
    double drainRate = 0;  // ms of climb per ms
    // The device's clock: samples (per channel) of the port frames played. The
    // jitter buffer times arrivals and reads by it.
    uint64_t deviceSamples = 0;
    // The device's own read jitter: each read's wall time less its place on the
    // device clock (ms), the least and most per block of device time, over the
    // last few blocks; with the wall and device times each block began at.
    struct {
        double lo[kReadBlocks] = {}, hi[kReadBlocks] = {}, wallAt[kReadBlocks] = {}, deviceAt[kReadBlocks] = {};
        unsigned pos = 0, len = 0;
    } readTrack;
    PjMediaCore::PlayoutStats playout{};
    unsigned plcCnt = 0, maxPlcCnt = 0;
    char lastFrameType = -1;
    unsigned lastFrameTypeCnt = 0;
    pjmedia_stream_rx_counters rx{};
    RateLimit badLog, parseLog, ptLog;
    pj_uint32_t lastEventTs = 0;
    bool haveEvent = false;
    // Who is played and answered (SourceLatch.h), on the tests' clock when they set one.
    pj_int64_t (*clockUs)(void) = nullptr;  // null: monotonic
    PjMediaCore::SourceLatch sources;

    // RTCP (worker and device thread).
    std::mutex rtcpMutex;
    pjmedia_rtcp_session rtcp{};
    unsigned rtcpStrangers = 0;  // guarded by rtcpMutex
    std::atomic<uint64_t> rtcpTimer{0};
    std::atomic<bool> stopping{false};
};

namespace {

pjmedia_stream* S(pjmedia_port* p) { return p ? static_cast<pjmedia_stream*>(p->port_data.pdata) : nullptr; }

// The audio (ms) of the last entry decoded.
double EntryMs(const pjmedia_stream* s)
{
    return double(s->lastEntrySamples / s->param.info.channel_cnt) * 1000.0 / double(s->param.info.clock_rate);
}

// The samples (all channels) one entry stands for on the sender's clock, as
// its packets show it (the codec frame until they do).
size_t EntryTurnSamples(const pjmedia_stream* s)
{
    if (!s->pktCount) return s->codecFrameSamples;
    const uint64_t perEntry = uint64_t(s->pktTs) * s->param.info.clock_rate / (uint64_t(s->info.rtp_clock) * s->pktCount);
    return std::min<size_t>(size_t(perEntry) * s->param.info.channel_cnt, s->decodeBuf.size());
}

// The device's time (ms) samples (per channel) after the last port frame began.
double DeviceMs(const pjmedia_stream* s, size_t samples = 0)
{
    return double(s->deviceSamples + samples) * 1000.0 / double(s->param.info.clock_rate);
}

// The play-out delay's measuring window starts afresh.
void RestartSlackWindow(pjmedia_stream* s)
{
    s->slackMin = SIZE_MAX;
    s->slackFrames = 0;
    s->slackDry = false;
}

// ---------------------------------------------------------------- receiving
void OnEvent(pjmedia_stream* s, const pjmedia_rtp_hdr* hdr, const uint8_t* p, unsigned len)
{
    ++s->rx.events;
    if (len < 4) {
        ++s->rx.bad_events;
        if (s->badLog.Allow()) PJ_LOG(4, (s->name.c_str(), "Bad telephone-event payload of %u bytes", len));
        return;
    }
    const pj_uint32_t ts = ntohl(hdr->ts);
    // One digit is one timestamp; its updates and end retransmissions repeat it.
    if (!s->haveEvent || ts != s->lastEventTs) {
        s->haveEvent = true;
        s->lastEventTs = ts;
        if (p[0] < 16) {
            ++s->rx.dtmf_digits;
            s->rx.last_digit = DigitChar(p[0]);
            PJ_LOG(5, (s->name.c_str(), "Received DTMF digit %c, vol=%d", DigitChar(p[0]), p[1] & 0x3F));
        }
    }
}

// The stream's steady clock in µs: the tests' clock, else monotonic.
int64_t NowUs(const pjmedia_stream* s) { return s->clockUs ? s->clockUs() : PjMonotonicUs(); }
int64_t NowMs(const pjmedia_stream* s) { return NowUs(s) / 1000; }

// At each read: how far the device's reads stray ahead of its clock (wall time
// less device time over the last blocks) goes to the jitter buffer's target: a
// read that comes early misses a frame that was in time for its place. Reads
// whose wall time does not keep pace with the device clock (a device that is no
// real-time one, a simulation) show nothing.
void TrackReads(pjmedia_stream* s)
{
    auto& r = s->readTrack;
    const double wall = double(NowUs(s)) / 1000.0, device = DeviceMs(s), off = wall - device;
    if (r.len == 0 || device - r.deviceAt[r.pos] >= kReadBlockMs) {
        if (r.len > 0) r.pos = (r.pos + 1) % kReadBlocks;
        r.len = std::min(r.len + 1, kReadBlocks);
        r.lo[r.pos] = r.hi[r.pos] = off;
        r.wallAt[r.pos] = wall;
        r.deviceAt[r.pos] = device;
    }
    r.lo[r.pos] = std::min(r.lo[r.pos], off);
    r.hi[r.pos] = std::max(r.hi[r.pos], off);
    const unsigned oldest = r.len < kReadBlocks ? 0 : (r.pos + 1) % kReadBlocks;
    const double deviceSpan = device - r.deviceAt[oldest], wallSpan = wall - r.wallAt[oldest];
    double jitter = 0;
    if (deviceSpan >= kReadCheckMs && std::abs(wallSpan - deviceSpan) <= 0.2 * deviceSpan + kReadSlackMs) {
        // How early the earliest read came against the usual latest (the least of
        // the blocks' most: a stall, late reads then caught up, is no jitter).
        double lo = r.lo[0], hi = r.hi[0];
        for (unsigned i = 1; i < r.len; ++i) lo = std::min(lo, r.lo[i]), hi = std::min(hi, r.hi[i]);
        jitter = std::max(0.0, hi - lo);
    }
    PjMediaCore::JbufSetReadJitter(s->jb, jitter);
}

// Whether a packet of a negotiated payload type comes from the source we play
// (SourceLatch.h); moves our destination when another address takes the place,
// or when the remote SDP's address speaks. Counts what is held back.
bool AcceptSource(pjmedia_stream* s, pjmedia_tp_cb_param* param, pj_uint32_t ssrc, pj_uint16_t seq)
{
    using Latch = PjMediaCore::SourceLatch;
    Latch::Packet p;
    p.from = param->src_addr;
    p.signalled = !p.from || pj_sockaddr_cmp(p.from, &s->info.rem_addr) == 0;
    p.fromDest = param->from_peer;
    p.ssrc = ssrc;
    p.seq = seq;
    const pj_uint32_t played = s->rtpIn.peer_ssrc;
    const Latch::Verdict v = s->sources.Accept(p, NowMs(s), s->rtpIn.has_peer_ssrc ? &played : nullptr);
    if (v == Latch::Verdict::Moved || (p.signalled && !p.fromDest)) param->rem_switch = PJ_TRUE;
    if (v == Latch::Verdict::Latched || v == Latch::Verdict::Moved) return true;
    if (s->sources.LastWasStranger()) ++s->rx.strangers;
    else ++s->rx.probation;
    return false;
}

void OnRtp(pjmedia_tp_cb_param* param)
{
    auto* s = static_cast<pjmedia_stream*>(param->user_data);
    if (!s->started) return;
    std::unique_lock<std::mutex> lock(s->jbMutex);
    const pjmedia_rtp_hdr* hdr;
    const void* payload;
    unsigned len;
    pj_status_t st = pjmedia_rtp_decode_rtp(&s->rtpIn, param->pkt, static_cast<int>(param->size), &hdr, &payload, &len);
    if (st != PJ_SUCCESS) {
        ++s->rx.bad_packets;
        if (!s->badLog.Allow()) return;
        const unsigned more = s->badLog.TakeSuppressed();
        lock.unlock();  // no log write under the lock playback needs
        PJ_LOG(4, (s->name.c_str(), "RTP decode error (%d), %u more dropped since the last report", st, more));
        return;
    }
    const unsigned pt = hdr->pt;
    const bool event = s->info.rx_event_pt >= 0 && pt == static_cast<unsigned>(s->info.rx_event_pt);
    const bool noise = s->info.rx_cn_pt >= 0 && pt == static_cast<unsigned>(s->info.rx_cn_pt);
    if (!event && !noise && pt != s->info.rx_pt) {
        ++s->rx.bad_pt;
        if (!s->ptLog.Allow()) return;
        const unsigned more = s->ptLog.TakeSuppressed();
        lock.unlock();
        PJ_LOG(4, (s->name.c_str(), "RTP payload type %u is not ours, %u more dropped since the last report", pt, more));
        return;
    }
    const pj_uint32_t ssrc = ntohl(hdr->ssrc);
    if (!AcceptSource(s, param, ssrc, ntohs(hdr->seq))) return;
    if (noise) {
        ++s->rx.comfort_noise;  // the peer's place is renewed; its noise is not played
        return;
    }
    pjmedia_rtp_status seq;
    pjmedia_rtp_session_update2(&s->rtpIn, hdr, &seq, PJ_FALSE);
    if (seq.status.flag.restart || seq.status.flag.badssrc) {
        // A new source or a restarted one: its frames start over.
        pjmedia_jbuf_reset(s->jb);
        s->haveLast = false;
        s->spurtPending = false;
        s->haveEvent = false;
    }
    if (seq.status.flag.bad) {
        ++s->rx.bad_seq;
        return;
    }
    ++s->rx.packets;
    {
        std::lock_guard<std::mutex> rl(s->rtcpMutex);
        pjmedia_rtcp_rx_source(&s->rtcp, ssrc);
        if (event)
            pjmedia_rtcp_rx_event(&s->rtcp, ntohs(hdr->seq), len);
        else
            pjmedia_rtcp_rx_rtp(&s->rtcp, ntohs(hdr->seq), ntohl(hdr->ts), len);
    }
    if (!(s->info.dir & PJMEDIA_DIR_DECODING)) {
        ++s->rx.not_played;  // the peer said it sends nothing: what comes anyway is not heard
        return;
    }
    if (event) {
        OnEvent(s, hdr, static_cast<const uint8_t*>(payload), len);
        return;  // events are never played as audio
    }
    if (len == 0) return;
    pjmedia_frame frames[kMaxFramesPerPacket];
    unsigned count = kMaxFramesPerPacket;
    const pj_uint32_t ts = ntohl(hdr->ts);
    pj_timestamp pts;
    pts.u64 = ts;
    st = s->codec->op->parse(s->codec, const_cast<void*>(payload), len, &pts, &count, frames);
    if (st != PJ_SUCCESS) {
        ++s->rx.parse_errors;
        if (s->parseLog.Allow()) PJ_LOG(4, (s->name.c_str(), "Codec parse() error"));
        return;
    }
    // Frames get consecutive jitter-buffer numbers. The next packet in sequence
    // follows the previous one's frames whatever its timestamp step (an
    // encoder's first step is often shorter than a frame: its look-ahead),
    // unless the previous one claimed more frames than its step gave it (a
    // payload of a wrong size): the surplus goes, and its time is not learnt.
    // After a gap, or out of order, the timestamp step rounded to frames places
    // it, so a lost packet leaves exactly its frames missing.
    const pj_uint16_t rtpSeq = ntohs(hdr->seq);
    pj_uint32_t first = 0;
    if (s->haveLast) {
        const pj_int32_t step = static_cast<pj_int32_t>(ts - s->lastTs);
        const pj_uint16_t seqStep = static_cast<pj_uint16_t>(rtpSeq - s->lastSeq);
        // A marked packet (a talkspurt's start) whose timestamp moved on further
        // than the packets its sequence number skipped could hold: those were
        // the sender's comfort noise (RFC 3389), whatever else was lost with
        // them; it follows the last packet's frames like one in sequence.
        const bool afterNoise = hdr->m && seqStep > 1 && seqStep < 0x8000 && s->pktCount && step > 0 &&
                                uint64_t(step) > uint64_t(seqStep) * s->pktTs + s->rtpFrameTs;
        const bool packetStep = step > 0 && static_cast<uint64_t>(step) <= uint64_t(s->info.rtp_clock) * 120 / 1000;
        if (rtpSeq == static_cast<pj_uint16_t>(s->lastSeq + 1) || afterNoise) {
            first = s->lastFirst + s->lastCount;
            // (Before a packet duration is learnt, a call's first packets count by the
            // codec's frame: a payload claiming more than its time takes no more.)
            const uint64_t perTs = s->pktCount ? s->pktTs : s->rtpFrameTs, per = s->pktCount ? s->pktCount : 1;
            const uint64_t byTs = packetStep && perTs ? (uint64_t(step) * per + perTs / 2) / perTs : 0;
            const bool overlong = !afterNoise && byTs >= 1 && byTs < s->lastCount;
            if (overlong) {
                first = s->lastFirst + pj_uint32_t(byTs);
                PjMediaCore::JbufDropFrom(s->jb, static_cast<int>(first));
            }
            // A step of more than a packet and a frame that starts a talkspurt
            // (the marker), or longer than any packet: the sender left silence
            // out (DTX), which is no lateness of this packet, and the reads
            // that found nothing meanwhile waited for no late frame.
            const bool spurt = hdr->m || uint64_t(step) > uint64_t(s->info.rtp_clock) * 120 / 1000;
            const bool silenceLeftOut = s->pktCount && step > 0 && uint32_t(step) > s->pktTs + s->rtpFrameTs && spurt;
            if (silenceLeftOut) {
                PjMediaCore::JbufSkipMedia(s->jb, double(uint32_t(step) - s->pktTs) * 1000.0 / s->info.rtp_clock);
                s->spurtPending = true;
                s->spurtFirst = first;
                // A change measured on the talk before the silence is stale: the
                // talkspurt starts at its own delay, measured anew.
                s->adjust = 0;
                s->adjustWaitMs = 0;
                s->loudMs = 0;
                RestartSlackWindow(s);
            }
            // A peer may send any packet duration: learn it (entries per RTP units)
            // from steps that look like a packet's (at most 120 ms), not from one
            // that spans a silence left out (a short pause of a DTX sender).
            if (!afterNoise && !overlong && !silenceLeftOut && packetStep && s->lastCount) {
                s->pktTs = static_cast<pj_uint32_t>(step);
                s->pktCount = s->lastCount;
                // The jitter buffer's limits hold in time, whatever each entry holds.
                const uint64_t per = uint64_t(s->info.rtp_clock) * s->pktCount;
                PjMediaCore::JbufSetFrameMs(s->jb, unsigned((uint64_t(s->pktTs) * 1000 + per / 2) / per));
            }
        } else {
            // 64 bits: a peer's timestamp may jump by any amount.
            const int64_t d = step;
            const int64_t units = s->pktCount ? s->pktTs : s->rtpFrameTs;
            const int64_t per = s->pktCount ? s->pktCount : 1;
            const int64_t steps = d >= 0 ? (d * per + units / 2) / units : -((units / 2 - d * per) / units);
            first = s->lastFirst + static_cast<pj_uint32_t>(steps);
            // Its time falls among the entries the newest packet claimed (packets refused
            // between): that one claimed more than its time, and the surplus goes.
            if (steps >= 1 && steps < int64_t(s->lastCount) && s->lastFirst + s->lastCount == s->topEnd)
                PjMediaCore::JbufDropFrom(s->jb, static_cast<int>(first));
        }
    }
    if (!s->haveLast || static_cast<pj_int32_t>(first + count - s->topEnd) > 0) s->topEnd = first + count;
    s->haveLast = true;
    s->lastSeq = rtpSeq;
    s->lastTs = ts;
    s->lastFirst = first;
    s->lastCount = count;
    PjMediaCore::JbufSetClock(s->jb, DeviceMs(s));  // it is there for the next port frame
    for (unsigned i = 0; i < count; ++i) {
        pj_bool_t discarded = PJ_FALSE;
        pjmedia_jbuf_put_frame3(s->jb, frames[i].buf, frames[i].size, frames[i].bit_info,
                                static_cast<int>(first + i), static_cast<pj_uint32_t>(frames[i].timestamp.u64),
                                &discarded);
        if (discarded) ++s->rx.jb_discarded;
    }
}

// RTCP from the destination is read; from elsewhere a well-formed compound
// moves the destination there when it comes from the remote SDP's RTCP address or
// is about the source we play (its sender SSRC, which passed its probation);
// anything else is a stranger's.
void OnRtcp(pjmedia_tp_cb_param* param)
{
    auto* s = static_cast<pjmedia_stream*>(param->user_data);
    std::lock_guard<std::mutex> lock(s->rtcpMutex);
    if (!param->from_peer) {
        pj_uint32_t sender = 0;
        const bool wellFormed = pjmedia_rtcp_check(param->pkt, static_cast<pj_size_t>(param->size), &sender) == PJ_SUCCESS;
        const bool ours = s->rtcp.seq_init && sender == s->rtcp.peer_ssrc;
        const bool signalled = param->src_addr && pj_sockaddr_cmp(param->src_addr, &s->info.rem_rtcp) == 0;
        if (!wellFormed || !(ours || signalled)) {
            ++s->rtcpStrangers;
            return;
        }
        param->rem_switch = PJ_TRUE;
    }
    if (pjmedia_rtcp_rx_rtcp(&s->rtcp, param->pkt, static_cast<pj_size_t>(param->size)) != PJ_SUCCESS &&
        s->badLog.Allow())
        PJ_LOG(4, (s->name.c_str(), "Bad RTCP packet of %d bytes", static_cast<int>(param->size)));
}

void SendRtcp(pjmedia_stream* s)
{
    uint8_t buf[PJMEDIA_RTP_MAX_PKT];
    int len = 0;
    {
        std::lock_guard<std::mutex> lock(s->rtcpMutex);
        void* pkt;
        pjmedia_rtcp_build_rtcp(&s->rtcp, &pkt, &len);
        if (len > 0) std::memcpy(buf, pkt, static_cast<size_t>(len));
    }
    if (len > 0) pjmedia_transport_send_rtcp(s->tp, buf, static_cast<size_t>(len));
}

void ArmRtcp(pjmedia_stream* s)
{
    if (s->stopping) return;
    s->rtcpTimer = s->loop->AddTimer(pjmedia_rtcp_next_interval_ms(), [s] {
        if (s->stopping) return;
        SendRtcp(s);
        ArmRtcp(s);
    });
}

// ---------------------------------------------------------------- playback
pj_status_t StreamCodecRecover(pjmedia_stream* s, pjmedia_frame* frame)
{
    PjmediaCodecExtendedOp* ext = g_pjmediaCodecExtOpHook ? g_pjmediaCodecExtOpHook(s->codec) : nullptr;
    if (ext) {
        CodecExtRecover r{s->codec, static_cast<unsigned>(frame->size), frame, s->jb};
        frame->bit_info &= ~(PJMEDIA_CODEC_RECOVER_FROM_NEXT | PJMEDIA_CODEC_RECOVER_DUE);
        const pj_status_t st = ext->recover(&r);
        s->peerFec = (frame->bit_info & PJMEDIA_CODEC_RECOVER_FROM_NEXT) != 0;
        s->recoverDue = (frame->bit_info & PJMEDIA_CODEC_RECOVER_DUE) != 0;
        return st;
    }
    if (s->codec->op && s->codec->op->recover)
        return s->codec->op->recover(s->codec, static_cast<unsigned>(frame->size), frame);
    return PJ_ENOTSUP;
}

// ---------------------------------------------------------------- playout delay
// Level of an entry (first channel), in dB below full scale.
double LevelDbfs(const int16_t* e, size_t frames, unsigned ch)
{
    double sum = 0;
    for (size_t i = 0; i < frames; ++i) sum += double(e[i * ch]) * e[i * ch];
    const double rms = frames ? std::sqrt(sum / double(frames)) : 0;
    return rms < 1 ? -100.0 : 20 * std::log10(rms / 32768.0);
}

constexpr double kLoudDbfs = -40;  // above this an entry is taken for speech (or a tone)
constexpr double kGoodMatch = 0.7;

// Statistics of where the changes go.
void NoteChange(pjmedia_stream* s, bool loud, size_t len, double match)
{
    s->playout.loudChanges += loud;
    s->playout.poorMatches += loud && match < 0.5;
    if (loud) s->playout.maxLoudChangeSamples = std::max<unsigned long>(s->playout.maxLoudChangeSamples, len);
}

// Applies a pending delay change to one decoded entry of n samples at e
// (TimeScale.h). Returns the audio to play and sets n to its length.
const int16_t* Adjust(pjmedia_stream* s, const int16_t* e, size_t& n)
{
    const unsigned ch = s->param.info.channel_cnt;
    const unsigned rate = s->param.info.clock_rate;
    const size_t m = n / ch;  // frames of the entry
    const bool loud = LevelDbfs(e, m, ch) > kLoudDbfs;
    s->loudMs = loud ? s->loudMs + double(m) * 1000.0 / rate : 0;
    if (s->adjust == 0 || !s->smooth) return e;
    if (size_t(std::labs(s->adjust)) < PjMediaCore::TimeScaleLeast(rate)) {  // close enough
        s->adjust = 0;
        s->adjustWaitMs = 0;
        return e;
    }
    // In a loud entry (speech, a tone) a change waits a while for a quiet one,
    // then goes only where the audio matches itself well, one pitch period at a
    // time; a stretch the arrivals need at once does not wait. Audio that never
    // matches itself (noise) takes any match after the long wait. A shortening
    // leaves a talkspurt's first seconds alone: one that ends sooner keeps all its
    // audio and the next starts at the lower delay; longer loud audio (noise, a
    // long talk) comes down as before: where it matches itself well until it has
    // been loud for as long again as a stretch would look (a tone or a vowel always
    // does, unless what is left to take out is shorter than its period), and only
    // then anywhere.
    s->adjustWaitMs += double(m) * 1000.0 / rate;
    PjMediaCore::TimeScaleSpeech speech;
    if (loud) {
        const bool urgent = s->adjust > 0 && s->adjustUrgent;
        const double wait = s->adjust > 0 ? s->adjustMaxWaitMs : PjMediaCore::kSpliceWaitMs;
        const bool youngSpurt = s->adjust < 0 && s->loudMs < PjMediaCore::kSpliceLongWaitMs;
        if (!urgent && (s->adjustWaitMs < wait || youngSpurt)) return e;
        const bool anyMatch = s->adjust > 0 ? s->adjustWaitMs >= PjMediaCore::kSpliceLongWaitMs
                                            : s->loudMs >= 2 * PjMediaCore::kSpliceLongWaitMs - PjMediaCore::kSpliceWaitMs;
        if (urgent || !anyMatch) speech.minMatch = urgent ? 0.5 : kGoodMatch;
        speech.mostFrames = rate / 80;  // the longest pitch period looked for
    }
    // Never remove more than was held beyond the target; insert at least what
    // was missing (more is harmless, the next window takes it back). A long
    // change is spread over the next entries.
    double match = -2;
    const long made = PjMediaCore::TimeScale(e, m, ch, rate, s->adjust, s->adjustBuf.data(), -1, speech, &match);
    if (made == 0) return e;  // entries too short, or a better place may come
    NoteChange(s, loud, size_t(std::labs(made)), match);
    n = size_t(long(m) + made) * ch;
    if (made < 0) {
        s->adjust = std::min<long>(0, s->adjust - made);
        ++s->playout.shortened;
        s->playout.removedSamples += size_t(-made);
    } else {
        s->adjust = std::max<long>(0, s->adjust - made);
        ++s->playout.stretched;
        s->playout.insertedSamples += size_t(made);
    }
    if (s->adjust == 0) s->adjustWaitMs = 0;
    return s->adjustBuf.data();
}

// A peer whose packets carry FEC data for the packet before them gets a lost packet
// back only if the packet after it is in hand when its turn comes. Notes the jitter
// buffer's lost count; true while the peer sends FEC data and lost a packet lately.
bool FecHold(pjmedia_stream* s, unsigned lost)
{
    if (lost != s->fecLost) {
        s->fecLost = lost;
        s->fecLossWindow = s->windows + 1;
    }
    return s->peerFec && s->fecLossWindow != 0 && s->windows + 1 - s->fecLossWindow <= kFecHoldWindows;
}

// The least delay (ms) while FecHold: one packet above the arrivals' floor.
double FecFloorMs(const pjmedia_stream* s, const PjMediaCore::JbufDelay& d)
{
    const double packetMs = double(s->pktCount ? s->pktTs : s->rtpPacketTs) * 1000.0 / double(s->info.rtp_clock);
    return d.floorMs + packetMs + PjMediaCore::kPlayoutTargetMs;
}

// The delay (ms behind the sender's clock) the play-out keeps: a little over
// what the spread of arrivals calls for, and an entry more while the margin
// holds (a peer's FEC may ask for more: FecFloorMs).
double PlayoutWantMs(const pjmedia_stream* s, const PjMediaCore::JbufDelay& d)
{
    return d.targetMs + PjMediaCore::kPlayoutTargetMs + (s->margin ? EntryMs(s) : 0.0) + s->drainMs;
}

// A sender slower than the device: the floor of the arrivals' lateness climbs.
// What it climbs while a stretch waits for its place and the next window
// measures is held ahead, so the buffer never runs dry in between.
void TrackDrain(pjmedia_stream* s, const PjMediaCore::JbufDelay& d)
{
    auto& h = s->floorTrack;
    const double now = DeviceMs(s);
    if (!d.known) {
        h.len = 0;
        s->drainMs = s->drainRate = 0;
        return;
    }
    const unsigned n = sizeof(h.at) / sizeof(h.at[0]);
    const unsigned oldest = h.len < n ? 0 : h.pos;
    double rate = 0;
    // A climb of two entries at least: the floor moves in steps of the reads.
    if (h.len > 0 && now - h.at[oldest] >= PjMediaCore::kPlayoutDrainSpanMs &&
        d.floorMs - h.floorMs[oldest] >= 2 * EntryMs(s))
        rate = std::clamp((d.floorMs - h.floorMs[oldest]) / (now - h.at[oldest]), 0.0, 0.05);
    h.at[h.pos] = now;
    h.floorMs[h.pos] = d.floorMs;
    h.pos = (h.pos + 1) % n;
    h.len = std::min(h.len + 1, n);
    const double spanMs = PjMediaCore::kSpliceWaitMs + double(PjMediaCore::kPlayoutWindowFrames) * EntryMs(s);
    s->drainRate = rate;
    s->drainMs = rate * spanMs;
}

// After each port frame: the audio still held (jitter buffer and carry). Once
// per window the least of it decides the next change.
void TrackSlack(pjmedia_stream* s)
{
    pjmedia_jb_state st;
    pjmedia_jbuf_get_state(s->jb, &st);
    const size_t held = size_t(st.size) * s->lastEntrySamples + s->carryLen;
    s->playout.heldSamples = held / s->param.info.channel_cnt;
    s->playout.jbDiscarded = st.discard;
    if (!s->smooth) return;
    if (s->adjust != 0) {  // measured again once the change is made
        RestartSlackWindow(s);
        return;
    }
    s->slackMin = std::min(s->slackMin, held);
    // The first loss of a peer sending FEC ends the window: each loss until the next
    // packet is in hand misses its FEC.
    const bool fecHold = FecHold(s, st.lost), fecStarts = fecHold && !s->fecHold;
    s->fecHold = fecHold;
    if (++s->slackFrames < PjMediaCore::kPlayoutWindowFrames && !fecStarts) return;
    const unsigned ch = s->param.info.channel_cnt;
    const long rate = long(s->param.info.clock_rate);
    const long slack = long(s->slackMin / ch);                  // frames
    // The delay the next read will play at against the one the spread of
    // arrivals calls for, a little over it, and an entry more while the margin
    // holds: a stretch when short of it, a shortening when well beyond.
    // A shortening never takes more than the audio held (none while the
    // buffer is empty: the sender may be silent, its next frame's delay
    // unknown), so reads never race the arrivals.
    const PjMediaCore::JbufDelay d = PjMediaCore::JbufGetDelay(s->jb, DeviceMs(s, s->carryLen / ch));
    TrackDrain(s, d);
    // Where a peer's FEC needs more than the arrivals do, a read that found nothing
    // grew no delay (the lost turn it played is not played again): it stretches still.
    const double arrivalsMs = PlayoutWantMs(s, d);
    const double fecMs = FecFloorMs(s, d);
    const double wantMs = s->fecHold ? std::max(arrivalsMs, fecMs) : arrivalsMs;
    const long missing = d.known ? std::lround((wantMs - d.playoutMs) * double(rate) / 1000.0) : 0;  // per channel
    const bool fecNeeds = s->fecHold && fecMs >= arrivalsMs;
    if ((!s->slackDry || fecNeeds) && missing > rate / 400) s->adjust = missing;
    // (What a slower sender drains before the next window needs no shortening.)
    else if (missing < -rate / 200 - std::lround(s->drainMs * double(rate) / 1000.0)) s->adjust = std::max(missing, -long(held / ch));
    else s->adjust = 0;
    if (s->adjust < 0 && s->adjust > -rate / 400) s->adjust = 0;
    // (Every loss until the FEC peer's next packet is in hand misses its FEC.)
    s->adjustUrgent =
        d.playoutMs < d.targetMs + PjMediaCore::kPlayoutTargetMs / 2.0 || (s->fecHold && d.playoutMs < fecMs);
    // While the sender is slower than the device a stretch waits for a quiet
    // entry only half as long as what the window left unused lasts.
    s->adjustMaxWaitMs = PjMediaCore::kSpliceWaitMs;
    if (s->drainRate > 0)
        s->adjustMaxWaitMs = std::min(s->adjustMaxWaitMs, double(slack) * 1000.0 / double(rate) / s->drainRate / 2);
    s->adjustWaitMs = 0;
    // The margin goes once the buffer has not drained for a while.
    // A stretch after a loss refills what the lost frame took; only one
    // without loss shows the buffer draining.
    const bool loss = st.lost != s->lostSeen;
    s->lostSeen = st.lost;
    if (s->adjust > 0 && !loss) s->calmWindows = 0;
    else if (s->margin && ++s->calmWindows >= s->marginWindows) s->margin = false;
    // A late frame taken for the start of jitter was that once the delays spread
    // over two frames (more than reads and packets of any length make of steady
    // arrivals): the target covers it, and the stretches that follow its steps
    // are no drain. (Drift's margin stays: its trend spreads the delays too.)
    const double portFrameMs = double(PJMEDIA_PIA_SPF(&s->port.info) / ch) * 1000.0 / double(rate);
    if (d.known && d.spreadMs >= 2 * std::max(EntryMs(s), portFrameMs) &&
        s->marginWindows < PjMediaCore::kPlayoutDriftMarginWindows)
        s->margin = false;
    ++s->windows;
    s->playout.slackMs = unsigned(slack * 1000 / rate);
    RestartSlackWindow(s);
}

// Where the audio of one entry goes: straight into the port frame while a
// whole codec frame fits there, else into the decode buffer, whose samples
// beyond the port frame are carried into the next one.
struct PlayCursor {
    pjmedia_stream* s;
    int16_t* out;
    size_t capacity;  // samples the caller's buffer holds
    size_t required;  // samples of the port frame
    size_t done = 0;

    int16_t* Target() { return capacity - done >= s->decodeBuf.size() ? out + done : s->decodeBuf.data(); }
    size_t Room() { return Target() == out + done ? capacity - done : s->decodeBuf.size(); }
    pjmedia_frame Frame()
    {
        pjmedia_frame f{PJMEDIA_FRAME_TYPE_AUDIO, Target(), 2 * Room(), {}, 0};
        return f;
    }
    // n samples were written at Target() (or made elsewhere, at most two codec frames).
    void Take(const int16_t* at, size_t n)
    {
        if (at == out + done) n = std::min(n, capacity - done);
        const size_t fits = std::min(n, required - done);
        if (at != out + done && fits) std::memcpy(out + done, at, fits * 2);
        const size_t extra = std::min(n - fits, s->carry.size());
        if (extra) std::memcpy(s->carry.data(), at + fits, extra * 2);
        s->carryPos = 0;
        s->carryLen = extra;
        done += fits;
    }
    void TakeCarry()
    {
        const size_t n = std::min(s->carryLen, required - done);
        if (n) std::memcpy(out + done, s->carry.data() + s->carryPos, n * 2);
        s->carryPos += n;
        s->carryLen -= n;
        done += n;
    }
    void Silence(size_t n)
    {
        int16_t* at = Target();
        n = std::min(n, Room());
        std::memset(at, 0, n * 2);
        Take(at, n);
    }
};

pj_status_t GetFrame(pjmedia_port* port, pjmedia_frame* frame)
{
    pjmedia_stream* s = S(port);
    if (!s || !frame) return PJ_EINVAL;
    if (!s->started || !(s->info.dir & PJMEDIA_DIR_DECODING) || !frame->buf) {
        frame->type = PJMEDIA_FRAME_TYPE_NONE;
        frame->size = 0;
        return PJ_SUCCESS;
    }
    std::unique_lock<std::mutex> lock(s->jbMutex);
    DeferredLog notes;
    PjmediaCodecExtendedOp* ext = g_pjmediaCodecExtOpHook ? g_pjmediaCodecExtOpHook(s->codec) : nullptr;
    // Never more than the caller's buffer holds.
    const size_t required = std::min<size_t>(PJMEDIA_PIA_SPF(&port->info), frame->size / 2);
    PlayCursor pc{s, static_cast<int16_t*>(frame->buf), frame->size / 2, required};
    const bool canRecover = s->codec->op->recover && s->param.setting.plc;
    auto noteType = [&](char type) {
        if (type != s->lastFrameType) {
            s->lastFrameType = type;
            s->lastFrameTypeCnt = 1;
            return true;
        }
        ++s->lastFrameTypeCnt;
        return false;
    };
    // Concealment of up to n samples into the cursor's target; the samples made, 0 on failure.
    auto recover = [&](size_t n) -> size_t {
        pjmedia_frame f = pc.Frame();
        f.size = 2 * std::min(n, pc.Room());
        int16_t* at = pc.Target();
        if (StreamCodecRecover(s, &f) != PJ_SUCCESS || f.size < 2) return 0;
        const size_t made = std::min<size_t>(f.size / 2, pc.Room());
        pc.Take(at, made);
        return made;
    };
    TrackReads(s);
    pc.TakeCarry();
    while (pc.done < required) {
        pj_size_t size = 0;
        char type = PJMEDIA_JB_ZERO_EMPTY_FRAME;
        pj_uint32_t bit = 0, ts = 0;
        int seq = 0;
        PjMediaCore::JbufSetClock(s->jb, DeviceMs(s, pc.done / s->param.info.channel_cnt));
        if (ext) {
            CodecExtJbGet g{s->codec, s->jb, s->pktBuf.data(), 0, 0, 0, 0, 0};
            ext->jb_get(&g);
            size = g.m_size;
            type = g.m_frameType;
            bit = g.m_bitInfo;
            ts = g.m_ts;
            seq = g.m_seq;
        } else {
            pjmedia_jbuf_get_frame3(s->jb, s->pktBuf.data(), &size, &type, &bit, &ts, &seq);
        }
        if (type == PJMEDIA_JB_MISSING_FRAME) {
            s->afterDry = false;  // lost, not late
            // A lost entry lasted as long as the last one decoded.
            size_t made = 0;
            ++s->rx.lost_frames;
            if (canRecover && s->plcCnt < s->maxPlcCnt) {
                made = recover(s->lastEntrySamples);
                ++s->plcCnt;
                if (made) ++s->rx.concealed;
            }
            if (made == 0) pc.Silence(s->lastEntrySamples);
            if (noteType(type)) notes.Add(5, "Frame lost%s!", made ? ", recovered" : "");
        } else if (type == PJMEDIA_JB_ZERO_EMPTY_FRAME || type != PJMEDIA_JB_NORMAL_FRAME) {
            // Empty, or still prefetching (the only other type the buffer gives).
            const char* note = "";
            if (canRecover && s->plcCnt < s->maxPlcCnt) {
                note = ", plc invoked";
                bool due = false;
                do {
                    // A codec that keeps the entries' turns (the extended operations)
                    // plays a whole entry's turn here: what the port frame cannot take
                    // is carried to the next read, so no part of the turn is lost.
                    const size_t want = required - pc.done;
                    s->recoverDue = false;
                    const size_t made = recover(ext ? std::max(want, s->lastEntrySamples) : want);
                    if (made == 0) break;
                    // Audio for no entry (the turn stays due): the delay grew by it.
                    if (s->recoverDue) s->playout.insertedSamples += made / s->param.info.channel_cnt;
                    due = due || s->recoverDue;
                    ++s->plcCnt;
                    ++s->rx.concealed;
                } while (pc.done < required && s->plcCnt < s->maxPlcCnt);
                if (due) PjMediaCore::JbufTurnStaysDue(s->jb);
            }
            if (pc.done < required) {
                std::memset(pc.out + pc.done, 0, (required - pc.done) * 2);
                pc.done = required;
            }
            s->slackDry = true;
            ++s->rx.empty_reads;
            if (type == PJMEDIA_JB_ZERO_EMPTY_FRAME) {
                ++s->playout.emptyReads;
                s->afterDry = true;
            }
            if (noteType(type)) {
                pjmedia_jb_state state;
                pjmedia_jbuf_get_state(s->jb, &state);
                if (type == PJMEDIA_JB_ZERO_EMPTY_FRAME)
                    notes.Add(5, "Jitter buffer empty (prefetch=%d)%s", int(state.prefetch), note);
                else
                    notes.Add(5, "Jitter buffer is bufferring (prefetch=%d)%s", int(state.prefetch), note);
            }
            break;
        } else {
            s->plcCnt = 0;
            if (s->spurtPending && static_cast<pj_int32_t>(pj_uint32_t(seq) - s->spurtFirst) >= 0) {
                s->spurtPending = false;
                s->afterDry = false;  // the sender was silent
            }
            if (s->afterDry) {  // the frame the empty read waited for came late
                s->afterDry = false;
                s->slackDry = false;  // no silence of the sender: a stretch may be due
                // With steady arrivals (no burst beyond one packet's entries:
                // not jitter, which the target delay covers) that is a device clock
                // outrunning the sender's, or a long packet come late: its
                // entries arrive together as on time ones do, so the burst
                // never shows its lateness and only the margin covers the next.
                pjmedia_jb_state st;
                pjmedia_jbuf_get_state(s->jb, &st);
                if (st.burst <= std::max(1u, s->pktCount)) {
                    // Once may be the start of jitter; again within a quarter
                    // of an hour, with the floor of the arrivals' lateness
                    // still up by half an entry since, is drift, which needs
                    // the margin for longer. The tail of a jitter episode,
                    // whose delay comes back down, is not.
                    const double floorMs = PjMediaCore::JbufGetDelay(s->jb, 0).floorMs;
                    const bool again = s->lateWindow && s->windows - s->lateWindow < PjMediaCore::kPlayoutDriftWindows &&
                                       floorMs >= s->lateFloorMs + EntryMs(s) / 2;
                    s->lateFloorMs = floorMs;
                    s->marginWindows = again ? PjMediaCore::kPlayoutDriftMarginWindows : PjMediaCore::kPlayoutMarginWindows;
                    s->lateWindow = s->windows + 1;
                    s->margin = true;
                    s->calmWindows = 0;
                }
            }
            pjmedia_frame in{PJMEDIA_FRAME_TYPE_AUDIO, s->pktBuf.data(), size, {}, bit};
            pjmedia_frame o = pc.Frame();
            int16_t* at = pc.Target();
            pj_status_t st;
            if (ext) {
                CodecExtDecode d{s->codec, &in, static_cast<unsigned>(o.size), &o, seq, ts, s->jb};
                st = ext->decode(&d);
            } else {
                st = s->codec->op->decode(s->codec, &in, static_cast<unsigned>(o.size), &o);
            }
            if (st == PJ_SUCCESS && o.size >= 2) {
                // The entry lasts what the decoder made of it.
                const size_t n = std::min<size_t>(o.size / 2, s->decodeBuf.size());
                size_t made = n;
                const int16_t* from = Adjust(s, at, made);
                pc.Take(from, made);
                // An entry of less than half the time the sender's packets give
                // each (a payload of a wrong size) keeps its turn: silence.
                const size_t turn = EntryTurnSamples(s);
                if (n < turn / 2) pc.Silence(turn - n);
                s->lastEntrySamples = n < turn / 2 ? turn : n;
            } else {
                ++s->rx.decode_errors;
                if (st != PJ_SUCCESS) {
                    char err[80];
                    pj_str_t e = pj_strerror(st, err, sizeof(err));
                    notes.Add(4, "%s: %.*s [err:%d]", "codec decode() error", int(e.slen), e.ptr, st);
                }
                pc.Silence(s->lastEntrySamples);
            }
            const unsigned after = s->lastFrameTypeCnt;
            if (noteType(type))
                notes.Add(5, "Jitter buffer starts returning normal frames (after %d empty/lost)", int(after));
        }
    }
    s->deviceSamples += required / s->param.info.channel_cnt;
    TrackSlack(s);
    if (pc.done == 0) {
        frame->type = PJMEDIA_FRAME_TYPE_NONE;
        frame->size = 0;
    } else {
        frame->type = PJMEDIA_FRAME_TYPE_AUDIO;
        frame->size = 2 * pc.done;
        frame->timestamp.u64 = 0;
    }
    lock.unlock();
    notes.Write(s->name.c_str());
    return PJ_SUCCESS;
}

// ---------------------------------------------------------------- sending
void SendPacket(pjmedia_stream* s, int pt, bool marker, pj_uint32_t ts, const uint8_t* payload, size_t len)
{
    // The header's timestamp is set directly: events keep theirs while audio moves on.
    const void* hdr;
    int hlen;
    s->rtpOut.out_hdr.ts = htonl(ts);
    pjmedia_rtp_encode_rtp(&s->rtpOut, pt, marker, static_cast<int>(len), 0, &hdr, &hlen);
    s->txPacket.resize(static_cast<size_t>(hlen) + len);
    std::memcpy(s->txPacket.data(), hdr, static_cast<size_t>(hlen));
    if (len) std::memcpy(s->txPacket.data() + hlen, payload, len);
    if (pjmedia_transport_send_rtp(s->tp, s->txPacket.data(), s->txPacket.size()) == PJ_SUCCESS) {
        // The report's media clock is the audio's: an event keeps its start timestamp.
        std::lock_guard<std::mutex> lock(s->rtcpMutex);
        pjmedia_rtcp_tx_rtp2(&s->rtcp, static_cast<unsigned>(len), s->txTs);
    }
}

// One event packet in place of audio; true while a digit is being sent.
bool SendDtmf(pjmedia_stream* s)
{
    if (s->curDigit < 0) {
        std::lock_guard<std::mutex> lock(s->dtmfMutex);
        if (s->dtmfQueue.empty()) return false;
        s->curDigit = s->dtmfQueue.front();
        s->dtmfQueue.pop_front();
        s->curDigitTs = s->txTs;
        s->curDuration = 0;
        s->ebitSent = 0;
        s->digitFirst = true;
    }
    const unsigned full = PJMEDIA_DTMF_DURATION_MS * s->info.rtp_clock / 1000;
    s->curDuration = std::min(s->curDuration + s->rtpPacketTs, full);
    const bool end = s->curDuration >= full;
    uint8_t ev[4];
    ev[0] = static_cast<uint8_t>(s->curDigit);
    ev[1] = static_cast<uint8_t>((end ? 0x80 : 0) | kDtmfVolume);
    ev[2] = static_cast<uint8_t>(s->curDuration >> 8);
    ev[3] = static_cast<uint8_t>(s->curDuration);
    SendPacket(s, s->info.tx_event_pt, s->digitFirst, s->curDigitTs, ev, sizeof(ev));
    s->digitFirst = false;
    if (end && ++s->ebitSent >= kEbitPackets) s->curDigit = -1;  // the next digit follows at once
    return true;
}

void SendAudioPacket(pjmedia_stream* s)
{
    uint8_t enc[8192];
    pjmedia_frame in{PJMEDIA_FRAME_TYPE_AUDIO, s->txPcm.data(), s->packetSamples * 2, {}, 0};
    pjmedia_frame out{PJMEDIA_FRAME_TYPE_NONE, enc, 0, {}, 0};
    in.timestamp.u64 = s->txTs;
    const pj_status_t st = s->codec->op->encode(s->codec, &in, sizeof(enc), &out);
    if (st != PJ_SUCCESS || out.type != PJMEDIA_FRAME_TYPE_AUDIO) {
        s->encodeErrors.fetch_add(1, std::memory_order_relaxed);
        // Once a second at most: a codec that fails fails every packet.
        if (s->encodeLog.Allow())
            PJ_LOG(4, (s->name.c_str(), "Codec encode() error %d, %u more since the last report", st,
                       s->encodeLog.TakeSuppressed()));
        return;
    }
    SendPacket(s, static_cast<int>(s->info.tx_pt), s->firstPacket, s->txTs, enc, out.size);
    s->firstPacket = false;
}

void SkipTimestamp(pjmedia_stream* s)
{
    if (s->txSkip == 0) return;
    s->txTs += static_cast<pj_uint32_t>(s->txSkip);
    s->txSkip = 0;
    s->firstPacket = true;
}

pj_status_t PutFrame(pjmedia_port* port, pjmedia_frame* frame)
{
    pjmedia_stream* s = S(port);
    if (!s || !frame) return PJ_EINVAL;
    if (!s->started || !(s->info.dir & PJMEDIA_DIR_ENCODING)) return PJ_SUCCESS;
    // No audio from the bridge is sent as silence: codecs send continuously.
    const bool audio = frame->type == PJMEDIA_FRAME_TYPE_AUDIO && frame->buf && frame->size >= 2;
    size_t samples = audio ? frame->size / 2 : PJMEDIA_PIA_SPF(&port->info);
    const int16_t* pcm = audio ? static_cast<const int16_t*>(frame->buf) : nullptr;
    // Time the device skipped before this frame (pjmedia_base.h): the next packet's
    // timestamp jumps by as much and is marked, as after a silence; a packet begun
    // before the skip keeps its own.
    if (frame->bit_info > 0 && s->param.info.clock_rate > 0) {
        s->txSkip += uint64_t(frame->bit_info) * s->info.rtp_clock / s->param.info.clock_rate;
        if (s->txFill == 0) SkipTimestamp(s);
    }
    while (samples > 0) {
        const size_t n = std::min(samples, s->packetSamples - s->txFill);
        if (pcm) {
            std::memcpy(s->txPcm.data() + s->txFill, pcm, n * 2);
            pcm += n;
        } else {
            std::memset(s->txPcm.data() + s->txFill, 0, n * 2);
        }
        s->txFill += n;
        samples -= n;
        if (s->txFill == s->packetSamples) {
            if (!SendDtmf(s)) SendAudioPacket(s);
            s->txTs += s->rtpPacketTs;
            s->txFill = 0;
            SkipTimestamp(s);
        }
    }
    return PJ_SUCCESS;
}

pj_status_t OnDestroyPort(pjmedia_port*) { return PJ_SUCCESS; }

}  // namespace

extern "C" {

pj_status_t pjmedia_stream_create(pjmedia_endpt* endpt, pj_pool_t* pool, const pjmedia_stream_info* info,
                                  pjmedia_transport* tp, void* user_data, pjmedia_stream** p_stream)
{
    (void)user_data;
    if (!endpt || !pool || !info || !tp || !p_stream || !info->param) return PJ_EINVAL;
    *p_stream = nullptr;
    if (info->rtp_clock == 0 || info->param->info.clock_rate == 0 || info->param->info.channel_cnt == 0)
        return PJ_EINVAL;
    auto s = std::make_unique<pjmedia_stream>();
    s->endpt = endpt;
    s->loop = pjmedia_endpt_get_ioqueue(endpt);
    s->pool = pool;
    s->tp = tp;
    s->info = *info;
    s->param = *info->param;
    s->info.param = &s->param;
    // Our own copies of every text the information pointed at.
    pj_strdup(pool, &s->info.fmt.encoding_name, &info->fmt.encoding_name);
    for (unsigned i = 0; i < s->param.setting.enc_fmtp.cnt; ++i) {
        pj_strdup(pool, &s->param.setting.enc_fmtp.param[i].name, &info->param->setting.enc_fmtp.param[i].name);
        pj_strdup(pool, &s->param.setting.enc_fmtp.param[i].val, &info->param->setting.enc_fmtp.param[i].val);
    }
    for (unsigned i = 0; i < s->param.setting.dec_fmtp.cnt; ++i) {
        pj_strdup(pool, &s->param.setting.dec_fmtp.param[i].name, &info->param->setting.dec_fmtp.param[i].name);
        pj_strdup(pool, &s->param.setting.dec_fmtp.param[i].val, &info->param->setting.dec_fmtp.param[i].val);
    }
    char nameBuf[48];
    std::snprintf(nameBuf, sizeof(nameBuf), "strm%p", static_cast<void*>(s.get()));
    s->name = nameBuf;

    if (s->param.info.frm_ptime == 0) s->param.info.frm_ptime = 20;
    if (s->param.setting.frm_per_pkt == 0) s->param.setting.frm_per_pkt = 1;
    pjmedia_codec_mgr* mgr = pjmedia_endpt_get_codec_mgr(endpt);
    pj_status_t st = pjmedia_codec_mgr_alloc_codec(mgr, &s->info.fmt, &s->codec);
    if (st != PJ_SUCCESS) return st;
    auto fail = [&](pj_status_t e) {
        if (s->codec) pjmedia_codec_mgr_dealloc_codec(mgr, s->codec);
        if (s->jb) pjmedia_jbuf_destroy(s->jb);
        return e;
    };
    if (s->codec->op->init) s->codec->op->init(s->codec, pool);
    st = s->codec->op->open(s->codec, &s->param);
    if (st != PJ_SUCCESS) {
        pjmedia_codec_mgr_dealloc_codec(mgr, s->codec);
        s->codec = nullptr;
        return fail(st);
    }
    const unsigned ch = s->param.info.channel_cnt;
    s->codecFrameSamples = s->param.info.clock_rate * ch * s->param.info.frm_ptime / 1000;
    s->packetSamples = s->codecFrameSamples * s->param.setting.frm_per_pkt;
    s->rtpFrameTs = s->info.rtp_clock * s->param.info.frm_ptime / 1000;
    s->rtpPacketTs = s->rtpFrameTs * s->param.setting.frm_per_pkt;
    if (s->codecFrameSamples == 0 || s->rtpFrameTs == 0) {
        s->codec->op->close(s->codec);
        return fail(PJ_EINVAL);
    }
    s->txPcm.assign(s->packetSamples, 0);

    // Jitter buffer slots hold the largest frame the decoder takes (a whole
    // packet for codecs whose frames share it).
    const unsigned frameBytes = std::max<unsigned>(s->param.info.max_rx_frame_size, s->codecFrameSamples * 2);
    pj_str_t jbName = pj_str(const_cast<char*>("jb"));
    st = pjmedia_jbuf_create(pool, &jbName, frameBytes, s->param.info.frm_ptime, 500 / s->param.info.frm_ptime, &s->jb);
    if (st != PJ_SUCCESS) {
        s->codec->op->close(s->codec);
        return fail(st);
    }
    s->pktBuf.assign(frameBytes, 0);
    s->decodeBuf.assign(s->codecFrameSamples, 0);
    s->carry.assign(2 * s->codecFrameSamples, 0);
    s->adjustBuf.assign(2 * s->codecFrameSamples, 0);
    PjMediaCore::JbufSetExcessLimit(s->jb, PjMediaCore::kPlayoutExcessMs);
    s->lastEntrySamples = s->codecFrameSamples;
    s->maxPlcCnt = (PJMEDIA_MAX_PLC_DURATION_MSEC + s->param.info.frm_ptime - 1) / s->param.info.frm_ptime;

    pjmedia_rtp_session_init2(&s->rtpOut, static_cast<int>(s->info.tx_pt), s->info.ssrc, s->info.rtp_seq, s->info.rtp_ts);
    pjmedia_rtp_session_init(&s->rtpIn, static_cast<int>(s->info.rx_pt), s->info.ssrc);
    s->txTs = s->info.rtp_ts;
    char cname[64];
    std::snprintf(cname, sizeof(cname), "%08x@halvox", s->info.ssrc);
    pjmedia_rtcp_init(&s->rtcp, cname, s->info.rtp_clock, s->rtpPacketTs, s->info.ssrc);
    s->clockUs = g_pjmediaRtcpClockForTest;

    pj_str_t portName = pj_str(const_cast<char*>("stream"));
    pjmedia_port_info_init(&s->port.info, &portName, PJMEDIA_SIG_PORT_STREAM, s->param.info.clock_rate, ch, 16,
                           s->packetSamples);
    s->port.info.dir = s->info.dir;
    s->port.port_data.pdata = s.get();
    s->port.get_frame = &GetFrame;
    s->port.put_frame = &PutFrame;
    s->port.on_destroy = &OnDestroyPort;

    st = pjmedia_transport_attach2(tp, s.get(), &s->info.rem_addr, &s->info.rem_rtcp, sizeof(pj_sockaddr), &OnRtp,
                                   &OnRtcp);
    if (st != PJ_SUCCESS) {
        s->codec->op->close(s->codec);
        return fail(st);
    }
    PJ_LOG(4, (s->name.c_str(), "Stream created: %.*s/%u/%u, pt %u out %u in, %u frame(s) per packet",
               int(s->info.fmt.encoding_name.slen), s->info.fmt.encoding_name.ptr, s->info.fmt.clock_rate, ch,
               s->info.tx_pt, s->info.rx_pt, unsigned(s->param.setting.frm_per_pkt)));
    *p_stream = s.release();
    return PJ_SUCCESS;
}

pj_status_t pjmedia_stream_start(pjmedia_stream* s)
{
    if (!s) return PJ_EINVAL;
    if (s->started.exchange(true)) return PJ_SUCCESS;
    ArmRtcp(s);
    return PJ_SUCCESS;
}

pj_status_t pjmedia_stream_get_port(pjmedia_stream* s, pjmedia_port** p_port)
{
    if (!s || !p_port) return PJ_EINVAL;
    *p_port = &s->port;
    return PJ_SUCCESS;
}

pj_status_t pjmedia_stream_destroy(pjmedia_stream* s)
{
    if (!s) return PJ_EINVAL;
    // No RTCP timer after this loop: a firing timer re-arms only while not stopping.
    s->stopping = true;
    for (;;) {
        const uint64_t id = s->rtcpTimer.load();
        s->loop->CancelTimer(id);
        if (s->rtcpTimer.load() == id) break;
    }
    if (s->started) {
        uint8_t bye[PJMEDIA_RTP_MAX_PKT];
        pj_size_t len = sizeof(bye);
        {
            std::lock_guard<std::mutex> lock(s->rtcpMutex);
            if (pjmedia_rtcp_build_rtcp_bye(&s->rtcp, bye, &len, nullptr) != PJ_SUCCESS) len = 0;
        }
        if (len) pjmedia_transport_send_rtcp(s->tp, bye, len);
    }
    pjmedia_transport_detach(s->tp, s);  // synchronous: no reception callback after this
    s->started = false;
    {
        std::lock_guard<std::mutex> lock(s->jbMutex);  // a playback call in flight ends first
        s->codec->op->close(s->codec);
        pjmedia_codec_mgr_dealloc_codec(pjmedia_endpt_get_codec_mgr(s->endpt), s->codec);
        s->codec = nullptr;
        pjmedia_jbuf_destroy(s->jb);
        s->jb = nullptr;
    }
    delete s;
    return PJ_SUCCESS;
}

pj_status_t pjmedia_stream_dial_dtmf(pjmedia_stream* s, const pj_str_t* digits)
{
    if (!s || !digits || (!digits->ptr && digits->slen)) return PJ_EINVAL;
    if (s->info.tx_event_pt < 0) return PJMEDIA_RTP_EREMNORFC2833;
    std::vector<int> codes;
    for (pj_ssize_t i = 0; i < digits->slen; ++i) {
        const int c = DigitCode(digits->ptr[i]);
        if (c < 0) return PJMEDIA_RTP_EINDTMF;
        codes.push_back(c);
    }
    std::lock_guard<std::mutex> lock(s->dtmfMutex);
    if (s->dtmfQueue.size() + codes.size() > PJMEDIA_DTMF_MAX_QUEUE) return PJ_ETOOMANY;
    s->dtmfQueue.insert(s->dtmfQueue.end(), codes.begin(), codes.end());
    return PJ_SUCCESS;
}

pj_status_t pjmedia_stream_get_stat(const pjmedia_stream* s, pjmedia_rtcp_stat* stat)
{
    if (!s || !stat) return PJ_EINVAL;
    auto* m = const_cast<pjmedia_stream*>(s);
    std::lock_guard<std::mutex> lock(m->rtcpMutex);
    *stat = s->rtcp.stat;
    stat->tx.pkt = s->rtcp.tx_pkt;
    stat->tx.bytes = s->rtcp.tx_bytes;
    return PJ_SUCCESS;
}

pj_status_t pjmedia_stream_get_rx_counters(const pjmedia_stream* s, pjmedia_stream_rx_counters* c)
{
    if (!s || !c) return PJ_EINVAL;
    auto* m = const_cast<pjmedia_stream*>(s);
    std::lock_guard<std::mutex> lock(m->jbMutex);
    *c = s->rx;
    std::lock_guard<std::mutex> rl(m->rtcpMutex);
    c->rtcp_strangers = s->rtcpStrangers;
    c->encode_errors = s->encodeErrors.load(std::memory_order_relaxed);
    return PJ_SUCCESS;
}

pj_status_t pjmedia_stream_get_stat_jbuf(const pjmedia_stream* s, pjmedia_jb_state* state)
{
    if (!s || !state) return PJ_EINVAL;
    auto* m = const_cast<pjmedia_stream*>(s);
    std::lock_guard<std::mutex> lock(m->jbMutex);
    return pjmedia_jbuf_get_state(s->jb, state);
}

}  // extern "C"

namespace {
pjmedia_tp_cb_param FromPeer(pjmedia_stream* stream, void* pkt, size_t size)
{
    pjmedia_tp_cb_param param{};
    param.user_data = stream;
    param.pkt = pkt;
    param.size = static_cast<pj_ssize_t>(size);
    param.from_peer = PJ_TRUE;
    return param;
}
}  // namespace

void PjMediaCore::StreamReceiveRtp(pjmedia_stream* stream, void* pkt, size_t size)
{
    pjmedia_tp_cb_param param = FromPeer(stream, pkt, size);
    OnRtp(&param);
}

void PjMediaCore::StreamReceiveRtcp(pjmedia_stream* stream, void* pkt, size_t size)
{
    pjmedia_tp_cb_param param = FromPeer(stream, pkt, size);
    OnRtcp(&param);
}

void PjMediaCore::StreamSetSmoothPlayout(pjmedia_stream* stream, bool on)
{
    std::lock_guard<std::mutex> lock(stream->jbMutex);
    stream->smooth = on;
    stream->adjust = 0;
    JbufSetExcessLimit(stream->jb, on ? kPlayoutExcessMs : 0);
}

PjMediaCore::PlayoutStats PjMediaCore::StreamGetPlayoutStats(pjmedia_stream* stream)
{
    std::lock_guard<std::mutex> lock(stream->jbMutex);
    return stream->playout;
}
