#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <random>
#include <vector>

#include "PjsAudioDevProc/NoiseCancellation.h"
#include "TestSupport/FatalAssertion.h"

using PjsAudioDev::NoiseCancellation;

namespace {


KtDsp::RawFrame<short> View(std::vector<short>& v) { return {v.data(), unsigned(v.size())}; }

// Power of `x` at frequency f (Goertzel), per sample.
double TonePower(const std::vector<short>& x, double f, unsigned rate)
{
    double c = 2 * std::cos(2 * std::numbers::pi * f / rate), s1 = 0, s2 = 0;
    for (short v : x) { double s = v + c * s1 - s2; s2 = s1; s1 = s; }
    return (s1 * s1 + s2 * s2 - c * s1 * s2) / (double(x.size()) * x.size());
}

double Power(const std::vector<short>& x)
{
    double p = 0;
    for (short v : x) p += double(v) * v;
    return p / x.size();
}

// Whether a frame of n samples comes out as it went in.
bool PassesUnchanged(NoiseCancellation& nc, size_t n)
{
    std::vector<short> f(n, 1234), copy = f;
    auto v = View(f);
    nc.ProcessFrame(v);
    return f == copy;
}

TEST(NoiseCancellation, FramesPassUnchangedUnlessStarted)
{
    NoiseCancellation nc(160, 16000);
    EXPECT_TRUE(PassesUnchanged(nc, 160));

    ASSERT_TRUE(nc.Start());
    nc.Stop();
    EXPECT_FALSE(nc.Started());
    EXPECT_TRUE(PassesUnchanged(nc, 160));

    ASSERT_TRUE(nc.Start()); // started again after a stop
    EXPECT_TRUE(nc.Started());
}

TEST(NoiseCancellationDeathTest, StartTwiceIsFatal)
{
    NoiseCancellation nc(160, 16000);
    ASSERT_TRUE(nc.Start());
    EXPECT_EXIT(nc.Start(), testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion("!m_state", "NoiseCancellation.cpp", "Start"));
}

TEST(NoiseCancellationDeathTest, WrongFrameSizeIsFatalOnlyWhileStarted)
{
    NoiseCancellation nc(480, 48000);
    EXPECT_TRUE(PassesUnchanged(nc, 160));
    std::vector<short> f(160, 7);
    auto v = View(f);
    ASSERT_TRUE(nc.Start());
    EXPECT_EXIT(nc.ProcessFrame(v), testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion("bad frame size, got 160 expected 480", "NoiseCancellation.cpp", "ProcessFrame"));
}

// Stationary white noise is lowered by 10 dB or more once the estimator has settled,
// while a tone over the same noise keeps its level.
class NoiseCancellationRates : public testing::TestWithParam<unsigned> {};

TEST_P(NoiseCancellationRates, LowersStationaryNoiseKeepsTone)
{
    const unsigned rate = GetParam(), n = rate / 100;
    const unsigned frames = 400; // 4 s
    std::mt19937 gen(7);
    std::normal_distribution<double> noise(0, 600);
    std::vector<short> in(n * frames);
    for (unsigned i = 0; i < in.size(); ++i) {
        double t = double(i) / rate;
        // Tone bursts of 300 ms (as voiced speech comes and goes) only in the second
        // half: the first half shows the noise alone.
        bool on = i >= in.size() / 2 && (i * 10 / (rate * 3)) % 2 == 1;
        double tone = on ? 8000 * std::sin(2 * std::numbers::pi * 440 * t) : 0;
        in[i] = short(std::lround(tone + noise(gen)));
    }
    std::vector<short> out = in;
    NoiseCancellation nc(n, rate);
    ASSERT_TRUE(nc.Start());
    for (unsigned k = 0; k < frames; ++k) {
        KtDsp::RawFrame<short> v(out.data() + k * n, n);
        nc.ProcessFrame(v);
    }
    auto part = [&](const std::vector<short>& x, unsigned from, unsigned to) {
        return std::vector<short>(x.begin() + from * n, x.begin() + to * n);
    };
    // Noise alone, after 1 s of settling.
    double before = Power(part(in, 100, 200)), after = Power(part(out, 100, 200));
    EXPECT_GE(10 * std::log10(before / after), 10.0);
    // The tone bursts.
    double tin = TonePower(part(in, 250, 400), 440, rate);
    double tout = TonePower(part(out, 250, 400), 440, rate);
    EXPECT_NEAR(10 * std::log10(tout / tin), 0.0, 3.0);
}

// A click in noise comes out at most 2.5 ms later (5 ms at 8 kHz): the denoiser sits in
// the microphone's path to the peer, where every millisecond it holds the voice back counts.
TEST_P(NoiseCancellationRates, HoldsTheSignalBackAQuarterOfAFrameAtMost)
{
    const unsigned rate = GetParam(), n = rate / 100;
    const unsigned frames = 300, at = 250 * n + n / 3;
    std::mt19937 gen(3);
    std::normal_distribution<double> noise(0, 100);
    std::vector<short> x(n * frames);
    for (auto& v : x) v = short(std::lround(noise(gen)));
    x[at] = 20000;
    NoiseCancellation nc(n, rate);
    ASSERT_TRUE(nc.Start());
    for (unsigned k = 0; k < frames; ++k) {
        KtDsp::RawFrame<short> v(x.data() + k * n, n);
        nc.ProcessFrame(v);
    }
    const auto loudest = std::max_element(x.begin(), x.end(), [](short a, short b) { return std::abs(a) < std::abs(b); });
    ASSERT_GT(std::abs(*loudest), 4000);
    const long delay = long(loudest - x.begin()) - long(at);
    EXPECT_GE(delay, 0);
    EXPECT_LE(delay, long(rate == 8000 ? rate / 200 : rate / 400));
}

INSTANTIATE_TEST_SUITE_P(Rates, NoiseCancellationRates, testing::Values(8000u, 16000u, 32000u, 48000u));

} // namespace

namespace {

// Spoken text from espeak-ng, resampled by sox, over stationary noise: the noise in the
// pauses falls by 10 dB or more while the speech keeps most of its energy.
TEST(NoiseCancellation, SpeechOverNoiseIsKept)
{
    const char* tmp = std::getenv("TMPDIR");
    const std::string dir = tmp ? tmp : "/tmp";
    const std::string wav = dir + "/nc-speech.wav", raw = dir + "/nc-speech.raw";
    if (std::system("command -v espeak-ng >/dev/null && command -v sox >/dev/null") != 0)
        GTEST_SKIP() << "espeak-ng or sox missing";
    std::string make = "espeak-ng -w '" + wav + "' 'The quick brown fox jumps over the lazy dog. "
                       "Seven silver swans swam silently.' && sox '" + wav +
                       "' -r 16000 -c 1 -b 16 -e signed-integer '" + raw + "' pad 2 0";
    ASSERT_EQ(std::system(make.c_str()), 0);
    std::ifstream f(raw, std::ios::binary);
    std::vector<short> speech;
    short s;
    while (f.read(reinterpret_cast<char*>(&s), 2)) speech.push_back(s);
    std::remove(wav.c_str());
    std::remove(raw.c_str());
    const unsigned n = 160, frames = unsigned(speech.size() / n);
    ASSERT_GT(frames, 300u);

    std::mt19937 gen(11);
    std::normal_distribution<double> noise(0, 300);
    std::vector<short> in(frames * n), noiseOnly(frames * n);
    for (unsigned i = 0; i < in.size(); ++i) {
        noiseOnly[i] = short(std::lround(noise(gen)));
        in[i] = short(std::clamp(speech[i] + noiseOnly[i], -32768, 32767));
    }
    std::vector<short> out = in;
    NoiseCancellation nc(n, 16000);
    ASSERT_TRUE(nc.Start());
    for (unsigned k = 0; k < frames; ++k) {
        KtDsp::RawFrame<short> v(out.data() + k * n, n);
        nc.ProcessFrame(v);
    }
    // Pause frames: the second half of the padded first two seconds. Speech frames: the
    // loud ones of the clean speech.
    double pauseIn = 0, pauseOut = 0, speechIn = 0, speechOut = 0;
    for (unsigned k = 100; k < frames; ++k) {
        std::vector<short> clean(speech.begin() + k * n, speech.begin() + (k + 1) * n);
        std::vector<short> a(in.begin() + k * n, in.begin() + (k + 1) * n);
        std::vector<short> b(out.begin() + k * n, out.begin() + (k + 1) * n);
        if (k < 200) { pauseIn += Power(a); pauseOut += Power(b); }
        else if (Power(clean) > 100 * 300.0 * 300.0) { speechIn += Power(clean); speechOut += Power(b); }
    }
    EXPECT_GE(10 * std::log10(pauseIn / pauseOut), 10.0);
    EXPECT_GT(speechIn, 0);
    EXPECT_NEAR(10 * std::log10(speechOut / speechIn), 0.0, 3.0);
}

} // namespace
