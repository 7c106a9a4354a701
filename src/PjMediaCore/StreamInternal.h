#pragma once
// Internal entry points of the stream for the fuzz target, the tests and the
// benchmarks: the same functions the transport calls on the worker thread, and
// the playout delay's figures.
#include <cstddef>

#include "PjMediaCore/pjmedia_stream.h"

namespace PjMediaCore {
void StreamReceiveRtp(pjmedia_stream* stream, void* pkt, size_t size);
void StreamReceiveRtcp(pjmedia_stream* stream, void* pkt, size_t size);

// Playout delay: the delay behind the sender's clock is kept this much above the
// jitter buffer's target (from the spread of packet delays) by shortening or
// stretching decoded audio once per window of port frames.
constexpr unsigned kPlayoutTargetMs = 5;
constexpr unsigned kPlayoutWindowFrames = 50;
// Windows without a stretch before the entry kept in hand after a late frame
// goes; after a second late frame within kPlayoutDriftWindows with the delay's
// floor up since (drift, not jitter) the longer hold: at 0.01 % a stretch is
// needed every 200 windows.
constexpr unsigned kPlayoutMarginWindows = 25;
constexpr unsigned kPlayoutDriftMarginWindows = 300;
constexpr unsigned kPlayoutDriftWindows = 1000;
// A change due in loud audio waits this long (ms of audio) for a quiet entry,
// then takes places where the audio matches itself well; after the long wait
// (audio that never does: noise) any place.
constexpr double kSpliceWaitMs = 1000;
constexpr double kSpliceLongWaitMs = 3000;
// The climb of the arrivals' lateness (a sender slower than the device) is
// measured over at least this long before delay is held ahead for it.
constexpr double kPlayoutDrainSpanMs = 2000;
// Audio (ms) beyond the target delay the jitter buffer holds before dropping
// any itself.
constexpr unsigned kPlayoutExcessMs = 160;

struct PlayoutStats {
    unsigned shortened = 0, stretched = 0;              // changes made
    unsigned long removedSamples = 0, insertedSamples = 0;  // per channel
    unsigned emptyReads = 0;                             // the jitter buffer ran dry
    unsigned slackMs = 0;                                // the least held over the last window
    unsigned long heldSamples = 0;                       // per channel, after the last port frame
    unsigned jbDiscarded = 0;                            // frames the jitter buffer dropped
    // How the changes sat in the audio: made in entries louder than -40 dBFS, made
    // there where the best match found was below 0.5, and the most removed or
    // repeated in one loud entry (per channel).
    unsigned loudChanges = 0, poorMatches = 0;
    unsigned long maxLoudChangeSamples = 0;
};
PlayoutStats StreamGetPlayoutStats(pjmedia_stream* stream);
// Off: the jitter buffer's own drops and nothing else (the behaviour before
// the playout delay was kept; for comparison in benchmarks).
void StreamSetSmoothPlayout(pjmedia_stream* stream, bool on);
}  // namespace PjMediaCore
