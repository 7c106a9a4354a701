// Adaptive jitter buffer: a ring of frame slots indexed by sequence number.
//
// Prefetch follows the burst level (the most frames put between two reads over
// the last second of reads), never below one frame; when more frames are held
// than the prefetch calls for, frames are dropped progressively (faster the
// larger the excess) so that the delay shrinks back. The limits hold in time:
// a peer's packet may carry less audio than the codec frame the buffer was made
// for, and once the player says how much, the frame counts follow.
#include <algorithm>
#include <array>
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
    // Frames left waiting after each read, averaged over about the burst window: the
    // delay the buffer adds as it runs, where one look at the count would find
    // anything from empty to a whole burst.
    double heldAvg = 0;

    uint8_t* SlotData(unsigned ring) { return data.data() + size_t(ring) * frameSize; }
    unsigned ExcessLimit() const { return excessMs / frameMs; }  // frames
    unsigned Ring(unsigned offset) const { return (head + offset) % capacity; }
    void Clear()
    {
        for (FrameSlot& s : slots) s = FrameSlot{};
        head = 0;
        count = 0;
        started = false;
        prefetching = true;
        putsSinceGet = 0;
        discardTick = 0;
    }
    void PopHead()
    {
        slots[head] = FrameSlot{};
        head = (head + 1) % capacity;
        origin = Next(origin, 1);
        --count;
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
        if (d >= -kRestartGap) {  // its turn has passed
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
    if (jb->adaptive) jb->prefetch = std::clamp(jb->burst, jb->minPrefetch, jb->maxPrefetch);

    // Filling up (at the start and after running dry): silence until the prefetch level.
    if (jb->prefetching) {
        if (jb->count < jb->prefetch || jb->count == 0) {
            *p_frm_type = PJMEDIA_JB_ZERO_PREFETCH_FRAME;
            return;
        }
        jb->prefetching = false;
    }
    if (jb->count == 0) {
        ++jb->empty;
        jb->prefetching = true;
        *p_frm_type = PJMEDIA_JB_ZERO_EMPTY_FRAME;
        return;
    }
    FrameSlot& s = jb->slots[jb->head];
    if (seq) *seq = jb->origin;
    if (s.full) {
        if (frame && s.size) std::memcpy(frame, jb->SlotData(jb->head), s.size);
        if (size) *size = s.size;
        if (bit_info) *bit_info = s.bitInfo;
        if (ts) *ts = s.ts;
        *p_frm_type = PJMEDIA_JB_NORMAL_FRAME;
    } else {
        ++jb->lost;
        *p_frm_type = PJMEDIA_JB_MISSING_FRAME;
    }
    jb->PopHead();

    // More held than needed: a hole at the head goes at once (nothing is cut,
    // it would only be concealed); beyond the excess limit frames are drained
    // progressively, one every few reads.
    while (jb->adaptive && jb->count > jb->prefetch + 1 && !jb->slots[jb->head].full) {
        ++jb->lost;
        jb->PopHead();
    }
    if (jb->adaptive && jb->count > jb->prefetch + 1 + jb->ExcessLimit()) {
        const unsigned excess = jb->count - jb->prefetch;
        // The larger the excess, the sooner the next drop.
        const unsigned every = excess >= 6 ? 1 : 6 / excess;
        if (++jb->discardTick >= every) {
            jb->discardTick = 0;
            if (jb->slots[jb->head].full) ++jb->discard;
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
    if (jb) jb->heldAvg += (double(jb->count) - jb->heldAvg) / double(std::max(1u, jb->burstWindow));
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
    if (jb->prefetching && jb->count < jb->prefetch) {
        *p_frm_type = PJMEDIA_JB_ZERO_PREFETCH_FRAME;
        return;
    }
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

void PjMediaCore::JbufSetExcessLimit(pjmedia_jbuf* jb, unsigned ms)
{
    if (jb) jb->excessMs = std::min(ms, kMaxDelayMs);
}

void PjMediaCore::JbufSetFrameMs(pjmedia_jbuf* jb, unsigned ms)
{
    if (!jb || ms == 0 || ms == jb->frameMs) return;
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
