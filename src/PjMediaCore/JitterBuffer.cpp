// Adaptive jitter buffer: a ring of frame slots indexed by sequence number.
//
// The delay it aims at comes from the spread of packet delays. Each frame put
// has a lateness: its arrival time less its place on the sender's clock. Against
// a floor (a low quantile of the last two seconds' lateness, so a clock drift
// moves it along and a packet that overtook the others does not) the rest is the
// frame's relative delay; a histogram of those, whose old entries fade with time,
// gives a high quantile: the target delay is floor plus that quantile. When the
// spread shrinks the old entries fade and the target comes back down.
//
// A hole at the head stays open while its frame can still come in time: a read
// that finds it while the delay is still short of the target waits for it (a
// prefetch read); one whose frame would come later than the target allows is
// handed out as missing, or skipped when the reads of a dry spell already
// filled its turn. When more delay is held than the target calls for, frames
// are dropped progressively (faster the larger the excess). The limits hold in
// time: a peer's packet may carry less audio than the codec frame the buffer
// was made for, and once the player says how much, the frame counts follow.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "PjMediaCore/JitterBufferInternal.h"
#include "PjMediaCore/pjmedia_jbuf.h"

namespace {
constexpr unsigned kMaxDelayMs = 500;
constexpr unsigned kBurstMemoryMs = 1000;
constexpr unsigned kMinFrameMs = 2;  // the shortest frame there is (Opus: 2.5 ms)
constexpr unsigned kBurstWindow = kBurstMemoryMs / kMinFrameMs;  // reads, at most
constexpr int kRestartGap = 100;       // frames: a jump beyond this is a restart

// Delay estimate: the floor's window, the histogram's bins and memory, the quantile.
constexpr double kFloorWindowMs = 2000;
constexpr unsigned kFloorRing = unsigned(kFloorWindowMs) / kMinFrameMs;
constexpr unsigned kFloorPermille = 20;  // the floor: this low quantile of the window
constexpr double kBinMs = 2;
constexpr unsigned kBins = unsigned(kMaxDelayMs / kBinMs);
constexpr double kForgetMs = 12000;      // an entry's weight falls by e in this time
constexpr double kQuantile = 0.995;
constexpr double kPriorMs = 5000;        // before any arrival: this much time's weight at zero spread
// Relative delays above the most of the last few seconds' fade faster: the
// spread of an episode of jitter that ended goes within seconds, not minutes.
constexpr unsigned kRecentBlocks = 5;
constexpr double kRecentBlockMs = 1000;
constexpr double kFastForgetMs = 1000;
constexpr double kEstimateEveryMs = 100;
// Longer without an arrival is a pause of the sender (silence left out) or of the
// network: the estimate neither ages nor fades meanwhile, so the talk after it
// meets the spread the talk before it met.
constexpr double kQuietMs = 250;
// A talkspurt after a silence the sender left out is placed on the sender's clock
// anew by its first arrivals over this long: the lateness a drifting clock built
// up over the silence is the talkspurt's reference, not network delay.
constexpr double kAnchorMs = 200;

// Sequence numbers wrap like the 32-bit counters they are.
int Next(int seq, unsigned n) { return static_cast<int>(static_cast<uint32_t>(seq) + n); }

struct FrameSlot {
    bool full = false;
    pj_size_t size = 0;
    pj_uint32_t bitInfo = 0;
    pj_uint32_t ts = 0;
};
}  // namespace

struct pjmedia_jbuf {
    std::string name;
    unsigned frameSize = 0;
    unsigned ptime = 20;
    unsigned frameMs = 20;  // the audio one frame holds
    unsigned capacity = 0;
    std::vector<uint8_t> data;
    std::vector<FrameSlot> slots;
    unsigned head = 0;     // ring index of the next frame to read
    int origin = 0;        // its sequence number
    unsigned count = 0;    // span held: next to read .. newest
    bool started = false;  // origin is known
    bool prefetching = true;

    bool adaptive = true;
    unsigned prefetch = 1;
    unsigned minPrefetch = 1;
    unsigned maxPrefetch = 1;

    unsigned putsSinceGet = 0;
    // Puts between two reads over the last second of reads: a ring made once.
    std::array<unsigned, kBurstWindow> burstHist{};
    unsigned burstWindow = kBurstMemoryMs / 20;  // reads
    unsigned burstAt = 0, burstLen = 0;
    unsigned burst = 1;
    unsigned discardTick = 0;
    // Audio (ms) held beyond prefetch + 1 frames before the buffer drops any
    // itself; a player that shortens the delay smoothly raises it.
    unsigned excessMs = 0;

    unsigned lost = 0, discard = 0, empty = 0;

    // The clock (ms): set by the player, or one frame's time per read.
    double clockMs = 0;
    bool externalClock = false;
    // The sender's clock: frame number refSeq plays at refMediaMs of it.
    bool haveRef = false;
    int refSeq = 0;
    double refMediaMs = 0;
    // Silence the sender left out before frame skipSeq: it and those after it
    // play skipMs later on the sender's clock; frames held before it keep their
    // place. Folded into the reference once skipSeq is the next to read.
    bool skipPending = false;
    int skipSeq = 0;
    double skipMs = 0;
    // Re-anchoring after such a silence: armed by it, then for kAnchorMs from the
    // talkspurt's first arrival its least step in lateness over the floor before
    // the silence (anchorBase) is taken out of the reference (anchorShift so far).
    bool anchorArmed = false, anchoring = false, anchorTaken = false;
    double anchorStart = 0, anchorBase = 0, anchorShift = 0;
    // Lateness of the frames put over the floor window: a ring made once.
    std::array<double, kFloorRing> lateMs{}, lateAt{};
    std::array<double, kFloorRing> scratch{};
    unsigned lateHead = 0, lateLen = 0;
    double floorMs = 0;
    bool haveFloor = false;
    // Relative delays, weighted: each entry weighs more than the last by the
    // time between them, so older ones fade; rescaled before they overflow.
    std::array<double, kBins> hist{};
    double histTotal = 0, histWeight = 1, histAt = 0;
    double spreadMs = 0;  // the quantile, at the last read
    double readJitterMs = 0;  // the player's reads against its clock
    double groupAt = -1;  // time and number of the last frame put
    int groupSeq = 0;
    unsigned dryReads = 0;  // reads of the last dry spell, not yet matched by a frame played
    // No frame played yet since the start, a restart or a silence the sender left
    // out with nothing held: the next to play starts a talkspurt.
    bool spurtStart = true;
    // The most lateness per block of time, over the last few blocks.
    std::array<double, kRecentBlocks> recentMax{};
    unsigned recentAt = 0, recentLen = 0;
    double recentStart = 0;
    double lastReadAt = 0;  // of the last estimate
    bool haveEstimate = false;
    // Frames left waiting after each read, averaged over about the burst window: the
    // delay the buffer adds as it runs, where one look at the count would find
    // anything from empty to a whole burst.
    double heldAvg = 0;

    uint8_t* SlotData(unsigned ring) { return data.data() + size_t(ring) * frameSize; }
    double MediaMs(int seq) const
    {
        const double skip = skipPending && static_cast<int32_t>(static_cast<uint32_t>(seq) - static_cast<uint32_t>(skipSeq)) >= 0 ? skipMs : 0;
        return refMediaMs + skip + double(static_cast<int32_t>(static_cast<uint32_t>(seq) - static_cast<uint32_t>(refSeq))) * frameMs;
    }
    void FoldSkip()
    {
        if (!skipPending) return;
        skipPending = false;
        refMediaMs += skipMs;
    }
    double PlayoutMs() const { return clockMs - MediaMs(origin); }
    double TargetMs() const { return floorMs + spreadMs + readJitterMs; }
    void ResetHist()
    {
        hist.fill(0);
        histWeight = 1;
        histAt = clockMs;
        hist[0] = histTotal = kPriorMs / frameMs;
        spreadMs = 0;
    }
    void NoteArrival(int seq)
    {
        // The frames of one packet come together: the first one's lateness is the packet's.
        const bool sameGroup = haveRef && clockMs == groupAt && seq == Next(groupSeq, 1);
        if (haveRef && groupAt >= 0 && clockMs - groupAt > kQuietMs) {
            const double pause = clockMs - groupAt - frameMs;
            for (unsigned i = 0; i < lateLen; ++i) lateAt[(lateHead + i) % kFloorRing] += pause;
            recentStart += pause;
            histAt += pause;
        }
        groupAt = clockMs;
        groupSeq = seq;
        if (sameGroup) return;
        if (!haveRef) {
            haveRef = true;
            refSeq = seq;
            refMediaMs = clockMs;
        }
        const double late = Anchor(clockMs - MediaMs(seq));
        if (!haveFloor) {
            haveFloor = true;
            floorMs = late;
        }
        const unsigned at = (lateHead + lateLen) % kFloorRing;
        lateMs[at] = late;
        lateAt[at] = clockMs;
        if (lateLen < kFloorRing) ++lateLen;
        else lateHead = (lateHead + 1) % kFloorRing;
        // Fade by the time since the last entry.
        // (A long silence counts as a minute: what came before is forgotten either way.)
        histWeight *= std::exp(std::clamp(clockMs - histAt, 0.0, 60000.0) / kForgetMs);
        histAt = clockMs;
        if (histWeight > 1e12) {
            for (double& h : hist) h /= histWeight;
            histTotal /= histWeight;
            histWeight = 1;
        }
        if (recentLen == 0) {
            recentLen = 1;
            recentAt = 0;
            recentStart = clockMs;
            recentMax[0] = late;
        } else {
            recentMax[recentAt] = std::max(recentMax[recentAt], late);
        }
        const double rel = late - floorMs;
        const unsigned bin = rel <= 0 ? 0 : std::min(kBins - 1, unsigned(rel / kBinMs));
        hist[bin] += histWeight;
        histTotal += histWeight;
    }
    // The reference moves by ms on the sender's clock for the frames after the
    // silence (those held before it keep their place).
    void ShiftSpurt(double ms)
    {
        if (skipPending) skipMs += ms;
        else refMediaMs += ms;
    }
    // An arrival's lateness, after the talkspurt's anchoring has taken its step out.
    double Anchor(double late)
    {
        if (anchorArmed && haveFloor) {
            anchorArmed = false;
            anchoring = true;
            anchorStart = clockMs;
            anchorBase = floorMs;
            anchorShift = 0;
            anchorTaken = false;
        }
        if (!anchoring) return late;
        if (clockMs - anchorStart > kAnchorMs) {
            anchoring = false;
            return late;
        }
        // The least step so far: an arrival that shows less than the reference took
        // moves it back, and the lateness noted since with it.
        const double step = late + anchorShift - anchorBase;
        if (anchorTaken && step >= anchorShift) return late;
        anchorTaken = true;
        const double by = step - anchorShift;
        ShiftSpurt(by);
        anchorShift = step;
        for (unsigned i = 0; i < lateLen; ++i) {
            const unsigned at = (lateHead + i) % kFloorRing;
            if (lateAt[at] >= anchorStart) lateMs[at] -= by;
        }
        return late - by;
    }
    // Floor and quantile, every so often of the reads' time.
    void UpdateEstimate()
    {
        if (haveEstimate && clockMs >= lastReadAt && clockMs - lastReadAt < kEstimateEveryMs) return;
        if (haveEstimate && groupAt >= 0 && clockMs - groupAt > kQuietMs) {
            lastReadAt = clockMs;  // a pause: nothing ages
            return;
        }
        haveEstimate = true;
        while (lateLen > 0 && clockMs - lateAt[lateHead] > kFloorWindowMs) {
            lateHead = (lateHead + 1) % kFloorRing;
            --lateLen;
        }
        if (lateLen > 0) {
            for (unsigned i = 0; i < lateLen; ++i) scratch[i] = lateMs[(lateHead + i) % kFloorRing];
            const unsigned k = lateLen * kFloorPermille / 1000;
            std::nth_element(scratch.begin(), scratch.begin() + k, scratch.begin() + lateLen);
            floorMs = scratch[k];
        }
        // A new block of time; the spread above the recent most fades fast.
        const double dt = std::max(0.0, clockMs - lastReadAt);
        lastReadAt = clockMs;
        if (recentLen > 0) {
            double most = recentMax[0];
            for (unsigned i = 1; i < recentLen; ++i) most = std::max(most, recentMax[i]);
            const double keep = std::exp(-dt / kFastForgetMs);
            for (unsigned bin = std::min(kBins, unsigned(std::max(0.0, most - floorMs) / kBinMs) + 1); bin < kBins; ++bin) {
                histTotal -= hist[bin] * (1 - keep);
                hist[bin] *= keep;
            }
            if (clockMs - recentStart >= kRecentBlockMs) {
                recentStart = clockMs;
                recentAt = (recentAt + 1) % kRecentBlocks;
                recentLen = std::min(recentLen + 1, kRecentBlocks);
                recentMax[recentAt] = -1e9;
            }
        }
        double want = histTotal * kQuantile, sum = 0;
        unsigned bin = 0;
        for (; bin + 1 < kBins; ++bin) {
            sum += hist[bin];
            if (sum >= want) break;
        }
        spreadMs = bin * kBinMs;
    }
    unsigned ExcessLimit() const { return excessMs / frameMs; }  // frames
    unsigned Ring(unsigned offset) const { return (head + offset) % capacity; }
    void Clear()
    {
        // A new numbering: a new place on the sender's clock. The spread seen stays.
        haveRef = false;
        skipPending = false;
        anchorArmed = anchoring = false;
        haveFloor = false;
        lateLen = 0;
        recentLen = 0;
        for (FrameSlot& s : slots) s = FrameSlot{};
        head = 0;
        count = 0;
        started = false;
        prefetching = true;
        spurtStart = true;
        dryReads = 0;
        putsSinceGet = 0;
        discardTick = 0;
    }
    void PopHead()
    {
        slots[head] = FrameSlot{};
        head = (head + 1) % capacity;
        origin = Next(origin, 1);
        --count;
        if (skipPending && origin == skipSeq) FoldSkip();
    }
};

extern "C" {

pj_status_t pjmedia_jbuf_create(pj_pool_t* pool, const pj_str_t* name, unsigned frame_size, unsigned ptime,
                                unsigned max_count, pjmedia_jbuf** p_jb)
{
    (void)pool;  // the buffer's memory is its own, released by destroy
    if (!p_jb || frame_size == 0 || ptime == 0 || max_count == 0 || frame_size > 65536) return PJ_EINVAL;
    const unsigned cap = std::max(1u, std::min(max_count, kMaxDelayMs / ptime));
    auto* jb = new (std::nothrow) pjmedia_jbuf;
    if (!jb) return PJ_ENOMEM;
    jb->frameMs = ptime;
    jb->burstWindow = std::clamp(kBurstMemoryMs / ptime, 1u, kBurstWindow);
    if (name && name->ptr && name->slen > 0) jb->name.assign(name->ptr, size_t(name->slen));
    jb->frameSize = frame_size;
    jb->ptime = ptime;
    jb->capacity = cap;
    jb->data.assign(size_t(cap) * frame_size, 0);
    jb->slots.assign(cap, FrameSlot{});
    jb->maxPrefetch = std::max(1u, cap * 4 / 5);
    jb->ResetHist();
    *p_jb = jb;
    return PJ_SUCCESS;
}

pj_status_t pjmedia_jbuf_set_adaptive(pjmedia_jbuf* jb, unsigned prefetch, unsigned min_prefetch,
                                      unsigned max_prefetch)
{
    if (!jb || max_prefetch < min_prefetch || prefetch > max_prefetch) return PJ_EINVAL;
    jb->adaptive = true;
    jb->minPrefetch = std::max(1u, min_prefetch);
    jb->maxPrefetch = std::min(std::max(jb->minPrefetch, max_prefetch), jb->capacity);
    jb->prefetch = std::clamp(prefetch, jb->minPrefetch, jb->maxPrefetch);
    return PJ_SUCCESS;
}

pj_status_t pjmedia_jbuf_set_fixed(pjmedia_jbuf* jb, unsigned prefetch)
{
    if (!jb || prefetch > jb->capacity) return PJ_EINVAL;
    jb->adaptive = false;
    jb->prefetch = jb->minPrefetch = jb->maxPrefetch = prefetch;
    return PJ_SUCCESS;
}

pj_status_t pjmedia_jbuf_destroy(pjmedia_jbuf* jb)
{
    if (!jb) return PJ_EINVAL;
    delete jb;
    return PJ_SUCCESS;
}

pj_status_t pjmedia_jbuf_reset(pjmedia_jbuf* jb)
{
    if (!jb) return PJ_EINVAL;
    jb->Clear();
    jb->burstAt = jb->burstLen = 0;
    return PJ_SUCCESS;
}

void pjmedia_jbuf_put_frame3(pjmedia_jbuf* jb, const void* frame, pj_size_t size, pj_uint32_t bit_info,
                             int frame_seq, pj_uint32_t ts, pj_bool_t* discarded)
{
    if (discarded) *discarded = PJ_FALSE;
    if (!jb) return;
    auto drop = [&] {
        ++jb->discard;
        if (discarded) *discarded = PJ_TRUE;
    };
    if ((!frame && size) || size > jb->frameSize) {
        drop();
        return;
    }
    if (!jb->started) {
        jb->started = true;
        jb->origin = frame_seq;
    }
    // Wrap-safe distance from the next frame to read.
    int d = static_cast<int>(static_cast<uint32_t>(frame_seq) - static_cast<uint32_t>(jb->origin));
    if (d < 0) {
        if (d >= -kRestartGap) {  // its turn has passed: how late it came still counts
            jb->NoteArrival(frame_seq);
            drop();
            return;
        }
        jb->Clear();  // the sender restarted its numbering
        jb->started = true;
        jb->origin = frame_seq;
        d = 0;
    } else if (d >= static_cast<int>(jb->capacity)) {
        if (d - static_cast<int>(jb->capacity) < kRestartGap) {
            // Ahead of what fits: make room by dropping the oldest frames.
            while (d >= static_cast<int>(jb->capacity)) {
                if (jb->count > 0) {
                    if (jb->slots[jb->head].full) ++jb->discard;
                    jb->PopHead();
                } else {
                    jb->head = (jb->head + 1) % jb->capacity;
                    jb->origin = Next(jb->origin, 1);
                }
                --d;
            }
        } else {
            jb->Clear();
            jb->started = true;
            jb->origin = frame_seq;
            d = 0;
        }
    }
    const unsigned ring = jb->Ring(static_cast<unsigned>(d));
    FrameSlot& s = jb->slots[ring];
    if (s.full) {  // duplicate
        drop();
        return;
    }
    if (size) std::memcpy(jb->SlotData(ring), frame, size);
    jb->NoteArrival(frame_seq);
    s.full = true;
    s.size = size;
    s.bitInfo = bit_info;
    s.ts = ts;
    jb->count = std::max(jb->count, static_cast<unsigned>(d) + 1);
    ++jb->putsSinceGet;
}

void pjmedia_jbuf_put_frame2(pjmedia_jbuf* jb, const void* frame, pj_size_t size, pj_uint32_t bit_info,
                             int frame_seq, pj_bool_t* discarded)
{
    pjmedia_jbuf_put_frame3(jb, frame, size, bit_info, frame_seq, 0, discarded);
}

void pjmedia_jbuf_put_frame(pjmedia_jbuf* jb, const void* frame, pj_size_t size, int frame_seq)
{
    pjmedia_jbuf_put_frame3(jb, frame, size, 0, frame_seq, 0, nullptr);
}

static void GetFrame(pjmedia_jbuf* jb, void* frame, pj_size_t* size, char* p_frm_type, pj_uint32_t* bit_info,
                     pj_uint32_t* ts, int* seq)
{
    if (size) *size = 0;
    if (bit_info) *bit_info = 0;
    if (ts) *ts = 0;
    if (seq) *seq = 0;
    if (!jb || !p_frm_type) {
        if (p_frm_type) *p_frm_type = PJMEDIA_JB_ZERO_EMPTY_FRAME;
        return;
    }
    // Burst level: the most frames put between two reads, over the recent reads.
    jb->burstHist[jb->burstAt] = jb->putsSinceGet;
    jb->burstAt = (jb->burstAt + 1) % jb->burstWindow;
    jb->burstLen = std::min(jb->burstLen + 1, jb->burstWindow);
    jb->putsSinceGet = 0;
    jb->burst = std::max(1u, *std::max_element(jb->burstHist.begin(), jb->burstHist.begin() + jb->burstLen));
    jb->UpdateEstimate();
    if (jb->adaptive)
        jb->prefetch = std::clamp(unsigned(std::ceil(jb->spreadMs / jb->frameMs)), jb->minPrefetch, jb->maxPrefetch);

    // Filling up (at the start and after running dry): silence until the prefetch level.
    if (jb->prefetching) {
        if (jb->count < jb->prefetch || jb->count == 0) {
            if (jb->started) ++jb->dryReads;
            *p_frm_type = PJMEDIA_JB_ZERO_PREFETCH_FRAME;
            return;
        }
        // A talkspurt's first frame (after a silence the sender left out) plays
        // at the delay the arrivals call for, not at once: those after it come
        // with the same spread. Within a talkspurt a read that found nothing
        // waited for a late frame: what is there plays on, never held back.
        // (Where the player's reads stray from its clock, no earlier than the
        // target: an early read leaves no half frame to spare.)
        const double spare = jb->readJitterMs > 0 ? 0.0 : jb->frameMs / 2.0;
        if (jb->spurtStart && jb->adaptive && jb->haveRef && jb->slots[jb->head].full &&
            jb->PlayoutMs() + spare < jb->TargetMs()) {
            *p_frm_type = PJMEDIA_JB_ZERO_PREFETCH_FRAME;
            return;
        }
        jb->prefetching = false;
    }
    if (jb->count == 0) {
        ++jb->empty;
        ++jb->dryReads;
        jb->prefetching = true;
        *p_frm_type = PJMEDIA_JB_ZERO_EMPTY_FRAME;
        return;
    }
    const bool timed = jb->adaptive && jb->haveRef;
    // Holes whose turns the reads of a dry spell already filled go at once,
    // but for the last (the spell's growth of one frame stays): their frames
    // are lost, and skipping them conceals nothing twice.
    while (jb->dryReads > 1 && jb->count > 1 && !jb->slots[jb->head].full) {
        --jb->dryReads;
        ++jb->lost;
        jb->PopHead();
    }
    FrameSlot& s = jb->slots[jb->head];
    if (!s.full && timed && jb->PlayoutMs() + jb->frameMs / 2 < jb->TargetMs()) {
        // A hole while the delay is short of the target: wait for its frame.
        *p_frm_type = PJMEDIA_JB_ZERO_PREFETCH_FRAME;
        return;
    }
    if (seq) *seq = jb->origin;
    if (s.full) {
        if (frame && s.size) std::memcpy(frame, jb->SlotData(jb->head), s.size);
        if (size) *size = s.size;
        if (bit_info) *bit_info = s.bitInfo;
        if (ts) *ts = s.ts;
        *p_frm_type = PJMEDIA_JB_NORMAL_FRAME;
        jb->dryReads = 0;
        jb->spurtStart = false;
    } else {
        ++jb->lost;
        *p_frm_type = PJMEDIA_JB_MISSING_FRAME;
    }
    jb->PopHead();

    // More delay held than the target calls for (beyond the excess limit and a
    // frame): frames are drained progressively, one every few reads; a hole stays
    // until its turn.
    const double over = timed ? jb->PlayoutMs() - jb->TargetMs() - double(jb->excessMs) : 0;
    const unsigned excess = over > 0 ? unsigned(over / jb->frameMs) + 1 : 0;
    if (excess > 0 && jb->count > 0) {
        // The larger the excess, the sooner the next drop.
        const unsigned every = excess >= 6 ? 1 : 6 / excess;
        if (++jb->discardTick >= every && jb->slots[jb->head].full) {
            jb->discardTick = 0;
            ++jb->discard;
            jb->PopHead();
        }
    } else {
        jb->discardTick = 0;
    }
}

void pjmedia_jbuf_get_frame3(pjmedia_jbuf* jb, void* frame, pj_size_t* size, char* p_frm_type,
                             pj_uint32_t* bit_info, pj_uint32_t* ts, int* seq)
{
    GetFrame(jb, frame, size, p_frm_type, bit_info, ts, seq);
    if (!jb) return;
    jb->heldAvg += (double(jb->count) - jb->heldAvg) / double(std::max(1u, jb->burstWindow));
    if (!jb->externalClock) jb->clockMs += jb->frameMs;
}

void pjmedia_jbuf_peek_frame(pjmedia_jbuf* jb, unsigned offset, const void** frame, pj_size_t* size,
                             char* p_frm_type, pj_uint32_t* bit_info, pj_uint32_t* ts, int* seq)
{
    if (frame) *frame = nullptr;
    if (size) *size = 0;
    if (bit_info) *bit_info = 0;
    if (ts) *ts = 0;
    if (seq) *seq = 0;
    if (!p_frm_type) return;
    if (!jb) {
        *p_frm_type = PJMEDIA_JB_ZERO_EMPTY_FRAME;
        return;
    }
    if (offset >= jb->count) {
        *p_frm_type = jb->prefetching ? PJMEDIA_JB_ZERO_PREFETCH_FRAME : PJMEDIA_JB_ZERO_EMPTY_FRAME;
        return;
    }
    // What is held is there to look at, filling or not: a lost packet's FEC data sits
    // in the frames after it whatever the next read will answer.
    const unsigned ring = jb->Ring(offset);
    const FrameSlot& s = jb->slots[ring];
    if (seq) *seq = Next(jb->origin, offset);
    if (!s.full) {
        *p_frm_type = PJMEDIA_JB_MISSING_FRAME;
        return;
    }
    *p_frm_type = PJMEDIA_JB_NORMAL_FRAME;
    if (frame) *frame = jb->SlotData(ring);
    if (size) *size = s.size;
    if (bit_info) *bit_info = s.bitInfo;
    if (ts) *ts = s.ts;
}

pj_status_t pjmedia_jbuf_get_state(const pjmedia_jbuf* jb, pjmedia_jb_state* st)
{
    if (!jb || !st) return PJ_EINVAL;
    std::memset(st, 0, sizeof(*st));
    st->frame_size = jb->frameSize;
    st->min_prefetch = jb->minPrefetch;
    st->max_prefetch = jb->maxPrefetch;
    st->burst = jb->burst;
    st->prefetch = jb->prefetch;
    st->size = jb->count;
    st->max_count = jb->capacity;
    st->avg_delay = unsigned(jb->heldAvg * jb->frameMs + 0.5);
    st->lost = jb->lost;
    st->discard = jb->discard;
    st->empty = jb->empty;
    return PJ_SUCCESS;
}

}  // extern "C"

void PjMediaCore::JbufTurnStaysDue(pjmedia_jbuf* jb)
{
    if (jb && jb->dryReads > 0) --jb->dryReads;
}

void PjMediaCore::JbufSetExcessLimit(pjmedia_jbuf* jb, unsigned ms)
{
    if (jb) jb->excessMs = std::min(ms, kMaxDelayMs);
}

void PjMediaCore::JbufSetFrameMs(pjmedia_jbuf* jb, unsigned ms)
{
    if (!jb || ms == 0 || ms == jb->frameMs) return;
    // Frames from here on last the new time: the sender's clock is counted anew from the next to read.
    if (jb->haveRef) {
        jb->refMediaMs = jb->MediaMs(jb->origin);
        jb->refSeq = jb->origin;
    }
    jb->frameMs = ms;
    // The burst memory keeps what it saw, now counted in reads of these frames.
    const unsigned window = std::clamp(kBurstMemoryMs / ms, 1u, kBurstWindow);
    jb->burstLen = std::min(jb->burstLen, window);
    jb->burstAt %= window;
    std::fill(jb->burstHist.begin() + jb->burstLen, jb->burstHist.end(), 0u);
    jb->burstWindow = window;
    // The ring grows to 500 ms of these frames and never shrinks, so a peer that
    // changes its packet duration back and forth costs one allocation. The held
    // frames move, in order, to its start.
    const unsigned cap = kMaxDelayMs / ms;
    if (cap <= jb->capacity) return;
    std::vector<uint8_t> data(size_t(cap) * jb->frameSize, 0);
    std::vector<FrameSlot> slots(cap, FrameSlot{});
    for (unsigned i = 0; i < jb->count; ++i) {
        const unsigned from = jb->Ring(i);
        slots[i] = jb->slots[from];
        std::memcpy(data.data() + size_t(i) * jb->frameSize, jb->SlotData(from), jb->frameSize);
    }
    jb->maxPrefetch = std::clamp(jb->maxPrefetch * cap / jb->capacity, jb->minPrefetch, cap);
    jb->data = std::move(data);
    jb->slots = std::move(slots);
    jb->capacity = cap;
    jb->head = 0;
}

void PjMediaCore::JbufSetClock(pjmedia_jbuf* jb, double ms)
{
    if (!jb) return;
    jb->externalClock = true;
    jb->clockMs = ms;
}

void PjMediaCore::JbufSetReadJitter(pjmedia_jbuf* jb, double ms)
{
    if (jb) jb->readJitterMs = std::clamp(ms, 0.0, double(kMaxDelayMs));
}

void PjMediaCore::JbufSkipMedia(pjmedia_jbuf* jb, double ms)
{
    if (!jb || !jb->haveRef || ms <= 0) return;
    // Only one silence is kept apart; an earlier one still ahead moves all.
    jb->FoldSkip();
    jb->anchorArmed = true;
    jb->anchoring = false;
    if (jb->count == 0) {
        jb->refMediaMs += ms;  // nothing held: the next to read is the frame to come
        jb->spurtStart = true;
        return;
    }
    jb->skipPending = true;
    jb->skipSeq = Next(jb->origin, jb->count);
    jb->skipMs = ms;
}

void PjMediaCore::JbufDropFrom(pjmedia_jbuf* jb, int seq)
{
    if (!jb || !jb->started) return;
    const int d = static_cast<int>(static_cast<uint32_t>(seq) - static_cast<uint32_t>(jb->origin));
    if (d < 0 || unsigned(d) >= jb->count) return;
    for (unsigned i = unsigned(d); i < jb->count; ++i) jb->slots[jb->Ring(i)] = FrameSlot{};
    jb->count = unsigned(d);
}

PjMediaCore::JbufDelay PjMediaCore::JbufGetDelay(const pjmedia_jbuf* jb, double atMs)
{
    JbufDelay d;
    if (!jb || !jb->haveRef) return d;
    d.known = true;
    d.playoutMs = atMs - jb->MediaMs(jb->origin);
    d.floorMs = jb->floorMs;
    d.spreadMs = jb->spreadMs;
    d.targetMs = jb->TargetMs();
    return d;
}
