#pragma once
// Pitch-aligned changes of the length of audio: a stretch of about the wanted length
// where the signal best matches itself (a pitch period, a tone's cycle) is removed or
// played again, joined by a short cross-fade, so no cut or gap is heard. The stream's
// play-out delay and the device backends' buffer targets change their delay with it.
// Interleaved 16-bit samples of ch channels; lengths count frames (samples per
// channel). No allocation; any thread.
#include <cstddef>
#include <cstdint>

namespace PjMediaCore {

// Normalised correlation of two runs of n frames (first channel); silence matches silence.
double Similarity(const int16_t* a, const int16_t* b, size_t n, unsigned ch);
// Cross-fades n frames: out = a fading out, b fading in (out may be a or b).
void CrossFade(int16_t* out, const int16_t* a, const int16_t* b, size_t n, unsigned ch);
// The length in [lo, hi] (lo <= hi) that fits best as a repeat at position `end` of e:
// the overlap frames before end - len are most like the overlap frames before end, so
// e[end - len] continues e[end - 1]. Needs end >= hi + overlap.
size_t BestRepeat(const int16_t* e, size_t end, size_t overlap, size_t lo, size_t hi, unsigned ch);

// Shortest change worth making at a rate: less is left alone.
inline size_t TimeScaleLeast(unsigned rate) { return rate / 400; }  // 2.5 ms
// Most frames the output of TimeScale of m frames may hold.
inline size_t TimeScaleRoom(size_t m) { return 2 * m; }

// Where speech may be changed: at most one pitch period at a time, and only where the
// audio matches itself at least this well.
struct TimeScaleSpeech
{
    size_t mostFrames = 0;  // 0: no cap beyond what is asked for
    double minMatch = -2;   // -2: any match
};

// Lengthens (adjust > 0) or shortens (adjust < 0) the m frames at e by about |adjust|
// frames into out (room for TimeScaleRoom(m) frames; out and e do not overlap). Never
// removes more than asked for; inserts at least half of what is asked (up to what the
// run allows) and up to `more` frames beyond it where the signal fits better (by
// default 10 ms). With speech limits, any length from the least up to their cap, and
// nothing where no length matches well enough. Returns the frames added (> 0) or
// removed (< 0); 0 when the run is too short for it or no place matches (out is then
// untouched). match, when given, receives the chosen place's match.
long TimeScale(const int16_t* e, size_t m, unsigned ch, unsigned rate, long adjust, int16_t* out,
               long more = -1, const TimeScaleSpeech& speech = {}, double* match = nullptr);

}  // namespace PjMediaCore
