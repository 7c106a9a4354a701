#pragma once
// Internal entry points of the stream for the fuzz target and the benchmark:
// the same functions the transport calls on the worker thread.
#include <cstddef>

#include "PjMediaCore/pjmedia_stream.h"

namespace PjMediaCore {
void StreamReceiveRtp(pjmedia_stream* stream, void* pkt, size_t size);
void StreamReceiveRtcp(pjmedia_stream* stream, void* pkt, size_t size);
}  // namespace PjMediaCore
