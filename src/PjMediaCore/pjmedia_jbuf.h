#pragma once
// Media core: the adaptive jitter buffer. Frames are put with their sequence
// numbers (consecutive per codec frame; the stream extends RTP's 16 bits) and
// read one per playback frame.
//
// Threads: not locked inside; the stream serialises put and get with its own
// mutex.
#include "PjMediaCore/pjmedia_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pjmedia_jbuf pjmedia_jbuf;

typedef enum pjmedia_jb_frame_type {
    PJMEDIA_JB_MISSING_FRAME = 0,        // a frame that did not arrive (later ones did)
    PJMEDIA_JB_NORMAL_FRAME = 1,
    PJMEDIA_JB_ZERO_PREFETCH_FRAME = 2,  // still filling up to the prefetch level, or waiting for a late frame
    PJMEDIA_JB_ZERO_EMPTY_FRAME = 3      // nothing to play
} pjmedia_jb_frame_type;

typedef struct pjmedia_jb_state {
    unsigned frame_size;     // bytes per frame slot
    unsigned min_prefetch;
    unsigned max_prefetch;
    unsigned burst;          // current burst level, frames
    unsigned prefetch;       // current prefetch, frames: the spread of packet delays
    unsigned size;           // frames held (span from the next to read to the newest)
    unsigned max_count;      // capacity, frames
    unsigned avg_delay;      // ms of audio left waiting after a read, averaged over the last second of reads
    unsigned lost;           // missing frames handed out or skipped
    unsigned discard;        // frames dropped (late, duplicate, too big, progressive)
    unsigned empty;          // empty reads
} pjmedia_jb_state;

// frame_size: largest frame in bytes; ptime: ms per frame; max_count: capacity
// in frames (at most 500 ms of frames are kept whatever is asked). Adaptive,
// prefetch 1 frame at start.
pj_status_t pjmedia_jbuf_create(pj_pool_t* pool, const pj_str_t* name, unsigned frame_size, unsigned ptime,
                                unsigned max_count, pjmedia_jbuf** p_jb);
// Adaptive prefetch between min (at least 1) and max; prefetch is the start value.
pj_status_t pjmedia_jbuf_set_adaptive(pjmedia_jbuf* jb, unsigned prefetch, unsigned min_prefetch,
                                      unsigned max_prefetch);
pj_status_t pjmedia_jbuf_set_fixed(pjmedia_jbuf* jb, unsigned prefetch);
pj_status_t pjmedia_jbuf_destroy(pjmedia_jbuf* jb);
pj_status_t pjmedia_jbuf_reset(pjmedia_jbuf* jb);

// Puts one frame. A frame that is late (its turn has passed), a duplicate or
// larger than the frame size is dropped and counted (*discarded set). A big
// jump forwards or backwards is taken as a restart of the sender's numbering.
void pjmedia_jbuf_put_frame(pjmedia_jbuf* jb, const void* frame, pj_size_t size, int frame_seq);
void pjmedia_jbuf_put_frame2(pjmedia_jbuf* jb, const void* frame, pj_size_t size, pj_uint32_t bit_info,
                             int frame_seq, pj_bool_t* discarded);
void pjmedia_jbuf_put_frame3(pjmedia_jbuf* jb, const void* frame, pj_size_t size, pj_uint32_t bit_info,
                             int frame_seq, pj_uint32_t ts, pj_bool_t* discarded);
// Reads the next frame into frame (room for the frame size). *p_frm_type is a
// pjmedia_jb_frame_type; size, bit info, timestamp and sequence describe the
// frame (size 0 for other types than normal). Any out pointer may be null
// except p_frm_type.
void pjmedia_jbuf_get_frame3(pjmedia_jbuf* jb, void* frame, pj_size_t* size, char* p_frm_type,
                             pj_uint32_t* bit_info, pj_uint32_t* ts, int* seq);
// Looks at a frame without taking it: offset 0 is the frame after the one just
// read. The data pointer stays valid until the next put, get or reset.
void pjmedia_jbuf_peek_frame(pjmedia_jbuf* jb, unsigned offset, const void** frame, pj_size_t* size,
                             char* p_frm_type, pj_uint32_t* bit_info, pj_uint32_t* ts, int* seq);
pj_status_t pjmedia_jbuf_get_state(const pjmedia_jbuf* jb, pjmedia_jb_state* state);

#ifdef __cplusplus
}
#endif
