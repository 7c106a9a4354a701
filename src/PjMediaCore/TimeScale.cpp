/*
 * Cuts or repeats a piece of a run of interleaved samples and blends the joint. TimeScale turns
 * the wanted change into a range of lengths, and Best tries each of them, scoring it with
 * Similarity. The winner is joined by CrossFade, and the rest of the run is copied unchanged.
 * BestRepeat offers the search used for lengthening on its own. No state is kept between calls.
 */
#include "PjMediaCore/TimeScale.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace PjMediaCore {

double Similarity(const int16_t* a, const int16_t* b, size_t n, unsigned ch)
{
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < n; ++i) {
        const double x = a[i * ch], y = b[i * ch];
        ab += x * y;
        aa += x * x;
        bb += y * y;
    }
    // Samples are whole numbers, so a sum below 1 means every sample was zero; this also keeps the
    // division from a zero divisor.
    if (aa < 1 || bb < 1) return aa < 1 && bb < 1 ? 1.0 : 0.0;
    return ab / std::sqrt(aa * bb);
}

void CrossFade(int16_t* out, const int16_t* a, const int16_t* b, size_t n, unsigned ch)
{
    for (size_t i = 0; i < n; ++i) {
        // Weights sit at the middle of each step: n = 4 gives 0.125, 0.375, 0.625 and 0.875.
        const double w = (double(i) + 0.5) / double(n);
        for (unsigned c = 0; c < ch; ++c)
            out[i * ch + c] = static_cast<int16_t>(std::lround(a[i * ch + c] * (1 - w) + b[i * ch + c] * w));
    }
}

namespace {

// The length in [lo, hi] whose best match decides: repeat at the end or cut at the start.
template <class TSim>
size_t Best(size_t lo, size_t hi, TSim sim, double* match = nullptr)
{
    size_t best = lo;
    double bestSim = -2;
    for (size_t len = lo; len <= hi; ++len) {
        const double s = sim(len);
        // Strictly greater, so a tie keeps the shortest length: in silence every length scores 1.0
        // and lo wins.
        if (s > bestSim) {
            bestSim = s;
            best = len;
        }
    }
    if (match) *match = bestSim;
    return best;
}

}  // namespace

namespace {

size_t BestRepeatMatch(const int16_t* e, size_t end, size_t overlap, size_t lo, size_t hi, unsigned ch,
                       double* match)
{
    return Best(
        lo, hi,
        [&](size_t len) { return Similarity(e + (end - overlap) * ch, e + (end - overlap - len) * ch, overlap, ch); },
        match);
}

}  // namespace

size_t BestRepeat(const int16_t* e, size_t end, size_t overlap, size_t lo, size_t hi, unsigned ch)
{
    return BestRepeatMatch(e, end, overlap, lo, hi, ch, nullptr);
}

long TimeScale(const int16_t* e, size_t m, unsigned ch, unsigned rate, long adjust, int16_t* out, long more,
               const TimeScaleSpeech& speech, double* match)
{
    if (adjust == 0) return 0;
    const size_t overlap = std::min<size_t>(rate / 200, m / 4);  // 5 ms at most
    const size_t minLen = TimeScaleLeast(rate);
    const size_t want = size_t(std::labs(adjust));
    // A long change is spread over the next runs.
    const size_t cap = m > overlap ? m - overlap : 0;
    // At 8000 Hz with m = 160, overlap is 40 and cap 120. Asking for -80 searches 40 to 80; asking
    // for +80 with the default more searches 40 to 120.
    size_t hi = std::min(cap, adjust < 0 ? want : want + (more < 0 ? rate / 100 : size_t(more)));
    size_t lo = adjust < 0 ? std::max(minLen, hi / 2)
                           : std::max(minLen, std::min(want, cap) - std::min(want, cap) / 2);
    if (speech.mostFrames) {
        hi = std::min(hi, speech.mostFrames);
        lo = minLen;
    }
    if (overlap == 0 || lo > hi) return 0;
    double found = -2;
    if (adjust < 0) {
        // e[0, overlap) into e[best, best + overlap), then the rest of the run.
        const size_t best =
            Best(lo, hi, [&](size_t len) { return Similarity(e, e + len * ch, overlap, ch); }, &found);
        if (match) *match = found;
        if (found < speech.minMatch) return 0;
        CrossFade(out, e, e + best * ch, overlap, ch);
        // The output is m - best frames long; the fade has already used the overlap frames after
        // the cut.
        std::memcpy(out + overlap * ch, e + (best + overlap) * ch, (m - best - overlap) * ch * sizeof(int16_t));
        return -long(best);
    }
    // The run, its end faded into the matching earlier stretch, which then plays again
    // up to the run's end.
    const size_t best = BestRepeatMatch(e, m, overlap, lo, hi, ch, &found);
    if (match) *match = found;
    if (found < speech.minMatch) return 0;
    std::memcpy(out, e, (m - overlap) * ch * sizeof(int16_t));
    CrossFade(out + (m - overlap) * ch, e + (m - overlap) * ch, e + (m - overlap - best) * ch, overlap, ch);
    std::memcpy(out + m * ch, e + (m - best) * ch, best * ch * sizeof(int16_t));
    return long(best);
}

}  // namespace PjMediaCore
