#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "KtLogV2/tests/LogTestRoot.h"
#include "PjsAudioDevWebRtc/WebRtcAec.h"
#include "TestSupport/FatalAssertion.h"

namespace {

constexpr double c_pi = 3.14159265358979323846;

struct Aec
{
    KtLogV2::TestSupport::CapturingRoot root;
    KtLogV2::Log log{root.R(), "stream-1"};
};

// A speech-like far end: noise shaped by a moving formant, in syllables with pauses.
std::vector<short> FarEnd(unsigned rate, unsigned samples, unsigned seed)
{
    std::mt19937 gen(seed);
    std::normal_distribution<double> n(0, 1);
    std::vector<short> out(samples);
    double y1 = 0, y2 = 0;
    for (unsigned i = 0; i < samples; ++i) {
        double t = double(i) / rate;
        double f = 500 + 400 * std::sin(2 * c_pi * 1.3 * t);
        double r = 0.97, w = 2 * c_pi * f / rate;
        double y = n(gen) + 2 * r * std::cos(w) * y1 - r * r * y2;
        y2 = y1; y1 = y;
        double env = std::max(0.0, std::sin(2 * c_pi * 2.5 * t)); // syllables
        out[i] = short(std::clamp(y * 150 * env, -32000.0, 32000.0));
    }
    return out;
}

double Power(const short* p, unsigned n)
{
    double s = 0;
    for (unsigned i = 0; i < n; ++i) s += double(p[i]) * p[i];
    return s / n;
}

class WebRtcAecRates : public testing::TestWithParam<unsigned> {};

// Far end delayed by 40 ms and attenuated, plus a weaker second tap 5 ms later, with no
// near-end talker: after convergence the echo must be well below its input level.
TEST_P(WebRtcAecRates, CancelsSyntheticEcho)
{
    const unsigned rate = GetParam(), n = rate / 100, frames = 1000; // 10 s
    Aec a;
    auto aec = PjsAudioDev::CreateWebRTCAec2(a.log, n, rate);
    EXPECT_EQ(aec->SamplesPerFrame(), n);
    EXPECT_EQ(aec->GetFreq(), rate);
    EXPECT_EQ(aec->GetResetCount(), 0);

    auto far = FarEnd(rate, n * frames, 3);
    const unsigned d1 = rate * 40 / 1000, d2 = rate * 45 / 1000;
    std::vector<short> mic(far.size());
    for (unsigned i = 0; i < mic.size(); ++i) {
        double e = (i >= d1 ? 0.5 * far[i - d1] : 0) + (i >= d2 ? 0.2 * far[i - d2] : 0);
        mic[i] = short(e);
    }
    std::vector<short> farCopy = far;
    double inPow = 0, outPow = 0, earlyIn = 0, earlyOut = 0;
    for (unsigned k = 0; k < frames; ++k) {
        KtDsp::RawFrame<short> fv(far.data() + k * n, n), mv(mic.data() + k * n, n);
        double before = Power(mv.m_pFrame, n);
        ASSERT_TRUE(aec->ProcessPlayback(fv));
        ASSERT_TRUE(aec->ProcessCapture(mv));
        if (k >= 500) { inPow += before; outPow += Power(mv.m_pFrame, n); }
        if (k < 100) { earlyIn += before; earlyOut += Power(mv.m_pFrame, n); }
    }
    EXPECT_EQ(far, farCopy); // the played frame is only analysed
    double erle = 10 * std::log10(inPow / std::max(outPow, 1.0));
    RecordProperty("erle_db", std::to_string(erle));
    EXPECT_GE(erle, 15.0);
    // Also in the first second: the start-up assumption lets no echo through.
    EXPECT_GE(10 * std::log10(earlyIn / std::max(earlyOut, 1.0)), 15.0);
}


// No echo path at all: the microphone hears only the near-end talker while the far
// end plays speech or a steady tone from the first frame. The talker must reach the
// peer almost at once, not after the canceller has found out that there is no echo
// (with AEC3's default start-up it lost 45 to 50 dB for seconds).
TEST_P(WebRtcAecRates, NearEndSpeechPassesFromTheStartWithoutAnEchoPath)
{
    const unsigned rate = GetParam(), n = rate / 100, frames = 300; // 3 s
    struct Far { const char* what; std::vector<short> samples; };
    std::vector<short> tone(n * frames);
    for (unsigned i = 0; i < tone.size(); ++i) tone[i] = short(8000 * std::sin(2 * c_pi * 400 * i / rate));
    const Far fars[] = {{"far-end speech", FarEnd(rate, n * frames, 3)}, {"far-end tone", tone}};
    const std::vector<short> near = FarEnd(rate, n * frames, 11);
    for (const Far& f : fars) {
        SCOPED_TRACE(f.what);
        Aec a;
        auto aec = PjsAudioDev::CreateWebRTCAec2(a.log, n, rate);
        std::vector<short> far = f.samples, mic = near;
        std::vector<double> inPow(frames / 10), outPow(frames / 10);
        for (unsigned k = 0; k < frames; ++k) {
            KtDsp::RawFrame<short> fv(far.data() + k * n, n), mv(mic.data() + k * n, n);
            inPow[k / 10] += Power(mv.m_pFrame, n);
            ASSERT_TRUE(aec->ProcessPlayback(fv));
            ASSERT_TRUE(aec->ProcessCapture(mv));
            outPow[k / 10] += Power(mv.m_pFrame, n);
        }
        // From 300 ms on, the 100 ms windows in which the talker speaks: on average
        // within 6 dB of what was said, none more than 12 dB down.
        std::string profile;
        double worst = 0, sum = 0;
        unsigned talking = 0;
        for (unsigned w = 0; w < inPow.size(); ++w) {
            const double loss = 10 * std::log10(std::max(inPow[w], 1.0) / std::max(outPow[w], 1.0));
            profile += std::to_string(int(std::lround(loss))) + " ";
            if (w < 3 || inPow[w] < 1e4) continue;
            worst = std::max(worst, loss);
            sum += loss;
            ++talking;
        }
        ASSERT_GT(talking, 10u);
        EXPECT_LE(sum / talking, 6.0) << "attenuation per 100 ms (dB): " << profile;
        EXPECT_LE(worst, 12.0) << "attenuation per 100 ms (dB): " << profile;
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, WebRtcAecRates, testing::Values(16000u, 32000u, 48000u));

struct BadCase { unsigned rate, samples; const char* message; };

TEST(WebRtcAecDeathTest, BadConstruction)
{
    const BadCase cases[] = {
        {8000, 80, "clockRate == 16000 || clockRate == 32000 || clockRate == 48000"},
        {44100, 441, "clockRate == 16000 || clockRate == 32000 || clockRate == 48000"},
        {48000, 160, "m_samplesPerFrame == m_micBuffer->num_frames()"},
        {16000, 320, "m_samplesPerFrame == m_micBuffer->num_frames()"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        EXPECT_EXIT({ Aec a; PjsAudioDev::CreateWebRTCAec2(a.log, c.samples, c.rate); }, testing::ExitedWithCode(3),
                    ::TestSupport::FatalAssertion(c.message, "WebRtcAec.cpp", "WebRTCAec2"));
    }
}

TEST(WebRtcAecDeathTest, FrameOfWrongSizeIsFatal)
{
    Aec a;
    auto aec = PjsAudioDev::CreateWebRTCAec2(a.log, 480, 48000);
    std::vector<short> f(160);
    KtDsp::RawFrame<short> v(f.data(), 160);
    EXPECT_EXIT(aec->ProcessCapture(v), testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion("f.m_count == SamplesPerFrame()", "WebRtcAec.cpp", "Validate"));
    EXPECT_EXIT(aec->ProcessPlayback(v), testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion("f.m_count == SamplesPerFrame()", "WebRtcAec.cpp", "Validate"));
}

} // namespace
