#pragma once
// Internal settings of the jitter buffer for the stream that plays it.
#include "PjMediaCore/pjmedia_jbuf.h"

namespace PjMediaCore {
// Frames the buffer may hold beyond prefetch + 1 before it drops any itself
// (0 by default). A player that shortens an excess delay smoothly, where the
// audio allows, raises it: the buffer's own drops are cuts in the audio.
void JbufSetExcessLimit(pjmedia_jbuf* jb, unsigned frames);
}  // namespace PjMediaCore
