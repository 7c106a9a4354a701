// Each echo canceller across a change of the device's buffers: the speaker's audio
// gains or loses 10 ms (a growth plays the end of a frame again, a step down leaves
// the start of one out), the echo comes that much later or sooner, and the chain
// tells the canceller by IAec::ShiftReference before the next played frame. The echo
// reduction must be back near its steady value within 100 ms of far-end sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "KtLogV2/tests/LogTestRoot.h"
#include "PjsAudioDevProc/SBACPAec.h"
#include "PjsAudioDevProc/tests/FarEndTalker.h"
#include "PjsAudioDevWebRtc/WebRtcAec.h"

namespace EchoShiftCases {

double Power(const short* p, size_t n)
{
    double s = 0;
    for (size_t i = 0; i < n; ++i) s += double(p[i]) * p[i];
    return s / double(n);
}

struct Canceller {
    const char* name;
    unsigned rate;
    std::function<std::unique_ptr<PjsAudioDev::IAec>(const KtLogV2::Log&, unsigned rate)> make;
};

struct Case {
    Canceller aec;
    int shiftMs;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.aec.name << " " << c.shiftMs << " ms"; }

std::string Name(const testing::TestParamInfo<Case>& i)
{
    return std::string(i.param.aec.name) + (i.param.shiftMs > 0 ? "Grows" : "Shrinks") +
           std::to_string(std::abs(i.param.shiftMs)) + "ms";
}

class EchoShift : public testing::TestWithParam<Case>
{
};

// Per frame, the echo's power at the microphone and after the canceller, with the
// speaker's audio changed by shift samples on the frame before `change` (0: none).
struct EchoRun {
    std::vector<double> in, out;
};

EchoRun Simulate(const Canceller& c, int shift, unsigned frames, unsigned change)
{
    const unsigned rate = c.rate, n = rate / 100;
    KtLogV2::TestSupport::CapturingRoot root;
    KtLogV2::Log log(root.R(), "stream-1");
    auto aec = c.make(log, rate);
    EXPECT_EQ(aec->SamplesPerFrame(), n);
    const std::vector<short> far = PjsAudioDevTest::FarEndTalker(n * frames, 5, rate, false);  // sound in every frame
    // What the speaker plays: the far-end frames, the change made on the frame before
    // `change` as the device makes it.
    std::vector<short> spk;
    for (unsigned k = 0; k < frames; ++k) {
        const short* f = far.data() + size_t(k) * n;
        if (k + 1 == change && shift < 0) {
            spk.insert(spk.end(), f + std::min<int>(-shift, int(n)), f + n);
            continue;
        }
        spk.insert(spk.end(), f, f + n);
        if (k + 1 == change && shift > 0) {
            const std::vector<short> end(spk.end() - shift, spk.end());
            spk.insert(spk.end(), end.begin(), end.end());
        }
    }
    // The echo: 30 ms later and 6 dB down, a weaker tap 5 ms after it, over a room's
    // noise about 35 dB below the echo (no canceller takes a noiseless echo to nothing).
    const size_t d1 = rate * 30 / 1000, d2 = rate * 35 / 1000;
    std::mt19937 gen(11);
    std::normal_distribution<double> noise(0, 30);
    EchoRun r{std::vector<double>(frames), std::vector<double>(frames)};
    std::vector<short> f(n), mic(n);
    for (unsigned k = 0; k < frames; ++k) {
        if (k == change && shift != 0) aec->ShiftReference(shift);
        std::copy(far.begin() + long(k) * n, far.begin() + long(k + 1) * n, f.begin());
        for (unsigned i = 0; i < n; ++i) {
            const size_t t = size_t(k) * n + i;
            mic[i] = short((t >= d1 ? 0.5 * spk[t - d1] : 0) + (t >= d2 ? 0.2 * spk[t - d2] : 0) + noise(gen));
        }
        KtDsp::RawFrame<short> fv(f.data(), n), mv(mic.data(), n);
        r.in[k] = Power(mv.m_pFrame, n);
        EXPECT_TRUE(aec->ProcessPlayback(fv));
        EXPECT_TRUE(aec->ProcessCapture(mv));
        r.out[k] = Power(mv.m_pFrame, n);
    }
    return r;
}

// Echo reduction (dB) over count frames from `from`.
double Reduction(const EchoRun& r, unsigned from, unsigned count)
{
    double i = 0, o = 0;
    for (unsigned k = from; k < from + count; ++k) {
        i += r.in[k];
        o += r.out[k];
    }
    return 10 * std::log10(i / std::max(o, 1.0));
}

// The reduction after the change against the same run without one (the far end's
// moving formant makes the reduction itself move) where it plays the same far end,
// per 50 ms: from 100 ms after the change on, never more than 3 dB below.
TEST_P(EchoShift, EchoReductionIsBackWithin100msOfAChange)
{
    const Case c = GetParam();
    constexpr unsigned c_frames = 700, c_change = 500;  // the change after 5 s
    const EchoRun steady = Simulate(c.aec, 0, c_frames, c_change);
    const EchoRun changed = Simulate(c.aec, c.shiftMs * int(c.aec.rate) / 1000, c_frames, c_change);
    std::string shown = "echo reduction (dB) per 50 ms from the change on, changed/steady:";
    double worst = 1e9;
    const int late = c.shiftMs / 10;  // frames the far end plays later after the change
    for (unsigned k = c_change; k + 5 + 1 <= c_frames; k += 5) {
        const double was = Reduction(steady, unsigned(int(k) - late), 5), now = Reduction(changed, k, 5);
        shown += " " + std::to_string(int(now)) + "/" + std::to_string(int(was));
        if (k >= c_change + 10) worst = std::min(worst, now - was);
    }
    EXPECT_GE(Reduction(steady, c_change - 100, 100), 15.0) << shown;
    EXPECT_GE(worst, -3.0) << shown;
}

const Canceller c_webRtc48{"WebRtc48k", 48000, [](const KtLogV2::Log& l, unsigned rate) {
                               return PjsAudioDev::CreateWebRTCAec2(l, rate / 100, rate);
                           }};
const Canceller c_webRtc16{"WebRtc16k", 16000, [](const KtLogV2::Log& l, unsigned rate) {
                               return PjsAudioDev::CreateWebRTCAec2(l, rate / 100, rate);
                           }};
const Canceller c_subBand{"SubBand16k", 16000, [](const KtLogV2::Log& l, unsigned rate) {
                              return PjsAudioDev::CreateSBACPAec(l, int(rate / 1000 * 320), rate);
                          }};

INSTANTIATE_TEST_SUITE_P(Cancellers, EchoShift,
                         testing::Values(Case{c_webRtc48, 10}, Case{c_webRtc48, -10}, Case{c_webRtc16, 10},
                                         Case{c_webRtc16, -10}, Case{c_subBand, 10}, Case{c_subBand, -10}),
                         Name);

} // namespace EchoShiftCases
