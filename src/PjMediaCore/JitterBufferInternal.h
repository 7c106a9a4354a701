#pragma once
// Internal settings of the jitter buffer for the stream that plays it.
#include "PjMediaCore/pjmedia_jbuf.h"

namespace PjMediaCore {
// Audio (ms) the buffer may hold beyond prefetch + 1 frames before it drops any
// itself (0 by default). A player that shortens an excess delay smoothly, where
// the audio allows, raises it: the buffer's own drops are cuts in the audio.
void JbufSetExcessLimit(pjmedia_jbuf* jb, unsigned ms);
// The audio one frame holds (ms; the codec frame by default): a peer's packet
// may carry less, or more. The buffer's limits (the burst memory of a second,
// the excess limit, room for 500 ms: it grows, never shrinks) then count that
// many frames. Frames held stay.
void JbufSetFrameMs(pjmedia_jbuf* jb, unsigned ms);
// The time (ms, any origin, never going back) of the player's reads and of the
// frames' arrivals: set before each put and each read. Without it the buffer
// counts one frame's time per read.
void JbufSetClock(pjmedia_jbuf* jb, double ms);
// The sender sent nothing for ms of its clock (silence left out) before the
// frame put next, which follows the last in number: its lateness discounts it.
void JbufSkipMedia(pjmedia_jbuf* jb, double ms);
// The jitter (ms) of the player's own reads against its clock: the target covers
// it beside the spread of arrivals (0 by default).
void JbufSetReadJitter(pjmedia_jbuf* jb, double ms);
// Empties the frames numbered seq and after, where not read yet (what a packet
// claimed beyond the time its timestamps gave it).
void JbufDropFrom(pjmedia_jbuf* jb, int seq);
// The read that found nothing filled no entry's turn (the codec keeps it due): the
// holes of the dry spell keep their turns.
void JbufTurnStaysDue(pjmedia_jbuf* jb);
// The delay (ms) behind the sender's clock at which the next frame to read
// would play at time atMs, and the delay the spread of arrivals calls for:
// floor (the low edge of recent lateness) plus spread (a high quantile above it)
// plus the jitter of the reads.
struct JbufDelay {
    bool known = false;  // no frame yet since the start or a restart
    double playoutMs = 0, targetMs = 0, floorMs = 0, spreadMs = 0;
};
JbufDelay JbufGetDelay(const pjmedia_jbuf* jb, double atMs);
}  // namespace PjMediaCore
