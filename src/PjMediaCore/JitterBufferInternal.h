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
}  // namespace PjMediaCore
