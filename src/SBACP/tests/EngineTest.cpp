/*
 * Exercises the whole engine and its single stages: delay lines, receive chain, send gain, post
 * stage, ping, clock skew and console. Engine tests feed a far-end frame through the receive path
 * first and then a microphone frame through the send path, because a send frame needs a reference
 * frame to pair with. Stage tests build the stage alone and drive it with constant frames, sines
 * or seeded noise. Console output reaches the tests through a print hook and one global list of
 * texts, so only one Console may be active at a time.
 */
#include <algorithm>
#include <random>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SBACP/Probe.h"
#include "SBACP/SBACP.h"
#include "SBACP/SBACPCore.h"
#include "SendPathHarness.h"

using namespace SBACP;
using SbacpTest::Convolve;
using SbacpTest::EchoPath;
using SbacpTest::ShapedNoise;

namespace {

// Global because the hook is a plain function that receives only the text. One print call makes
// one entry, which lets a test check the pieces of a message as well as the joined text.
std::vector<std::string> g_lines;
void Collect(const char* t) { g_lines.emplace_back(t); }

// Runs console commands with the print hook collecting their texts.
struct Console
{
    C_SBACPCore& core;
    PrintHookFn old;
    // The former hook is kept and put back by the destructor, so later tests do not print into
    // this list.
    explicit Console(C_SBACPCore& c) : core(c), old(SetPrintHook(&Collect)) { g_lines.clear(); }
    ~Console() { SetPrintHook(old); }
    std::string Run(const char* name, std::vector<const char*> args = {})
    {
        // Clearing first makes the returned text that of this command alone, without output left
        // from earlier calls.
        g_lines.clear();
        EXPECT_TRUE(core.Commands().Run(core, name, int(args.size()), args.data())) << name;
        std::string all;
        for (auto& l : g_lines)
            all += l;
        return all;
    }
};

std::vector<float> Frame(float v) { return std::vector<float>(kFrameSize, v); }

} // namespace

TEST(Engine, NewEngineGettersAndFlags)
{
    C_SBACP e;
    EXPECT_EQ(16000, e.GetSampleRate());
    EXPECT_EQ(160, e.GetFrameSize());
    // The index is the flag number. There are 15 flags, 0 to 14, and a number outside that range
    // must read as false.
    const bool defaults[15] = {1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 1, 1, 0, 0, 0};
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(defaults[i], e.GetEnable(i)) << i;
    EXPECT_FALSE(e.GetEnable(15));
    EXPECT_FALSE(e.GetEnable(-1));
    EXPECT_EQ(0, e.GetAudioDelayMin());
    // 5120 samples are 32 frames of 160, the full range of the adaptive delay above a base delay
    // of 0.
    EXPECT_EQ(5120, e.GetAudioDelayMax());
    EXPECT_EQ(0, e.GetAudioDelay());
    EXPECT_EQ(1, e.GetNumberOfMics());
    EXPECT_FLOAT_EQ(0.0f, e.GetMicGain_dB());
    EXPECT_FLOAT_EQ(0.0f, e.GetVolume_dB());
    EXPECT_EQ(0, e.GetProbeMode());
    EXPECT_EQ(0, e.GetTestMode());
    EXPECT_EQ(0, e.GetMicDelayLineDepth());
    EXPECT_EQ(0, e.GetSpkDelayLineDepth());
    EXPECT_EQ(31, e.GetMicDelayLineDepthMax());
    EXPECT_EQ(31, e.GetSpkDelayLineDepthMax());
    EXPECT_STREQ("01.24Z", e.GetVer());
    EXPECT_STREQ("12/13/13", e.GetDate());
    EXPECT_STREQ("SBACP_16kHz_10ms", e.GetProdID());
    EXPECT_STREQ("Win32-Float", e.GetPlatform());
    EXPECT_FLOAT_EQ(-20.0f, e.GetTxAGC_Ref_dB());
    // The limit is stored as an amplitude and turned back into dB by a logarithm, hence the
    // tolerance.
    EXPECT_NEAR(-40.0f, e.GetTxNoiseMax_dB(), 1e-4);
    EXPECT_FLOAT_EQ(20.0f, e.GetFullBandERL_dB());
    EXPECT_FLOAT_EQ(0.0f, e.GetFullBandERLE_dB());
    EXPECT_EQ(20, e.GetForgetDecRatio());
    EXPECT_EQ(800, e.GetPingFreq1());
    EXPECT_EQ(3000, e.GetPingFreq2());
    EXPECT_EQ(0, e.GetPingDelayMin());
    EXPECT_EQ(160 * 160, e.GetPingDelayMax());
    EXPECT_EQ(0, e.GetBandLimitMode());
    EXPECT_EQ(160, e.Core().ActiveSubbands());
    // With 10 ms frames, a period of 1000 gives 100 frames, and 5, less than one frame, gives 0.
    e.SetProbePeriod(1000);
    EXPECT_EQ(100, e.Core().ProbePeriod());
    e.SetProbePeriod(5);
    EXPECT_EQ(0, e.Core().ProbePeriod());
}

TEST(Engine, CallingOrderAndDelayLines)
{
    C_SBACP e;
    // The send frame starts at 1 so that the silence checked below must have been written by the
    // call.
    auto mic = Frame(100.0f), far = Frame(0.0f), spk = Frame(0.0f), send = Frame(1.0f);
    const float* mics[1] = {mic.data()};
    // A send frame before any receive frame: silence, the microphone frame waits.
    e.ProcessTx(mics, send.data());
    EXPECT_TRUE(std::all_of(send.begin(), send.end(), [](float v) { return v == 0.0f; }));
    EXPECT_EQ(1, e.GetMicDelayLineDepth());
    e.ProcessRx(far.data(), spk.data());
    EXPECT_EQ(1, e.GetSpkDelayLineDepth());
    // This call queues a second microphone frame and uses up one pair: microphone 1 + 1 - 1 = 1,
    // reference 1 - 1 = 0.
    e.ProcessTx(mics, send.data());
    EXPECT_EQ(0, e.GetSpkDelayLineDepth());
    EXPECT_EQ(1, e.GetMicDelayLineDepth()) << "one frame still waits from the first call";
}

TEST(Engine, TestModeFourAddsTheReferenceAtTheBaseDelay)
{
    for (int base : {0, 320}) {
        SCOPED_TRACE(base);
        C_SBACP e;
        e.Core().SetEnable(FlagRxLimiter, false); // the speaker frame is the dithered far end
        e.Core().SetAudioDelay(base);
        e.Core().SetTestMode(4);
        auto mic = Frame(1000.0f), send = Frame(0.0f);
        const float* mics[1] = {mic.data()};
        std::vector<std::vector<float>> played;
        for (int f = 0; f < 4; ++f) {
            auto far = Frame(float(100 * (f + 1))), spk = Frame(0.0f);
            e.ProcessRx(far.data(), spk.data());
            // The speaker frame is kept as it was played, dither included, so the sum below can be
            // compared sample by sample without a dither allowance.
            played.push_back(spk);
            e.ProcessTx(mics, send.data());
            // With a base of 320 samples the reference is two frames old: frame 3 hears frame 1,
            // and frames 0 and 1 find nothing played yet and get the microphone alone.
            const int back = f - base / kFrameSize;
            for (int i = 0; i < kFrameSize; ++i) {
                const float want = 1000.0f + (back >= 0 ? played[back][i] : 0.0f);
                ASSERT_FLOAT_EQ(want, send[i]) << "frame " << f << " sample " << i;
            }
        }
    }
}

// A shift moves the pairing of reference and microphone by exactly that many samples
// and keeps what the ring holds: its latest samples come again when the reference is delayed,
// the newest unread reference is skipped when it is advanced, and no shift takes the
// base delay below nought.
TEST(Engine, ShiftReferenceMovesThePairingBySamples)
{
    C_SBACP e;
    e.Core().SetEnable(FlagRxLimiter, false); // the speaker frame is the dithered far end
    e.Core().SetTestMode(4);                  // send = microphone + reference
    auto mic = Frame(0.0f), send = Frame(0.0f);
    const float* mics[1] = {mic.data()};
    struct Shift {
        int frame, samples;
    };
    // The base delay runs 240, 340, 260, 0, 160 after the five shifts. The fourth asks for 400
    // samples back but only 260 are unread, so it stops at 0.
    const Shift shifts[] = {{3, 240}, {5, 100}, {6, -80}, {8, -400}, {9, 160}};
    std::vector<float> ref; // the reference as the pairing must read it
    // Before each frame ref.size() equals next + unread. Both branches below must change ref and
    // unread by the same amount to keep this true.
    size_t unread = 0;      // the base delay: written, not read yet
    size_t next = 0;
    for (int f = 0; f < 11; ++f) {
        for (const Shift& s : shifts) {
            if (s.frame != f)
                continue;
            e.ShiftReference(s.samples);
            if (s.samples > 0) {
                // Copied out first, because a vector must not insert a range of its own elements.
                // The first positive shift comes at frame 3, when 480 samples exist, so the tail
                // of 240 is there.
                const std::vector<float> tail(ref.end() - s.samples, ref.end());
                ref.insert(ref.end(), tail.begin(), tail.end());
                unread += size_t(s.samples);
            } else {
                // Only samples not yet read may be taken away. Cutting more would move the end of
                // ref below next, and the comparison would read past it.
                const size_t k = std::min(size_t(-s.samples), unread);
                ref.resize(ref.size() - k);
                unread -= k;
            }
        }
        std::vector<float> far(kFrameSize), spk(kFrameSize);
        // A ramp through all frames, so that a pairing wrong by some samples shows up in the
        // values; constant frames would hide it inside a frame.
        for (int i = 0; i < kFrameSize; ++i)
            far[i] = float(1000 + f * kFrameSize + i);
        e.ProcessRx(far.data(), spk.data());
        ref.insert(ref.end(), spk.begin(), spk.end());
        e.ProcessTx(mics, send.data());
        for (int i = 0; i < kFrameSize; ++i)
            ASSERT_FLOAT_EQ(ref[next + size_t(i)], send[i]) << "frame " << f << " sample " << i;
        next += kFrameSize;
        // The base delay reported by the engine must follow the model after every frame, also in
        // frames without a shift.
        EXPECT_EQ(int(unread), e.GetAudioDelayMin()) << "frame " << f;
    }
}

TEST(Engine, DelaySettingsAndRingSplit)
{
    C_SBACPCore core;
    // The base delay is limited to 0 .. 25600 samples, which is 160 frames or 1.6 s.
    core.SetAudioDelay(30000);
    EXPECT_EQ(25600, core.BaseDelay());
    core.SetAudioDelay(-5);
    EXPECT_EQ(0, core.BaseDelay());
    // A write index of 30640 splits the next frame: 80 samples at the end, 80 at the start.
    core.SetAudioDelay(30640 - 0 > 25600 ? 25600 : 0);
    core.SetEnable(FlagAdaptDelay, false);
    core.SetAudioDelayMax(8000);
    EXPECT_EQ(32, core.AdaptiveDelay().DelayRange()) << "only while AdaptDelay is enabled";
    core.SetEnable(FlagAdaptDelay, true);
    core.SetAudioDelay(0);
    // The maximum is the base plus the range: 0 + 10 * 160 gives a range of 10 frames, for which
    // three sections are expected.
    core.SetAudioDelayMax(0 + 10 * 160);
    EXPECT_EQ(10, core.AdaptiveDelay().DelayRange());
    EXPECT_EQ(3, core.AdaptiveDelay().Sections());

    C_SBACPCore split;
    split.SetEnable(FlagRxLimiter, false);
    auto far = Frame(0.0f), spk = Frame(0.0f);
    // The ring holds 30720 samples, 192 frames. After 191 frames the write index is 191 * 160 =
    // 30560, one frame before the wrap.
    for (int f = 0; f < 191; ++f) {
        split.ProcessRxFrame(far.data(), spk.data());
        if (split.SpkDepth() > 150) { // keep the ring from filling: consume like a send path
            auto mic = Frame(0.0f), send = Frame(0.0f);
            const float* mics[1] = {mic.data()};
            split.WriteMicFrames(mics);
            split.ProcessTxFrame(send.data());
        }
    }
    ASSERT_EQ(30560, split.RefWriteIndex());
    split.SetAudioDelay(80);
    // Setting the base delay must place the read index exactly that far behind the write index,
    // whatever depth had built up before: here 30560 - 80 = 30480. The modulo covers a pair that
    // straddles the end of the ring.
    EXPECT_EQ((80 + split.RefReadIndex()) % 30720, split.RefWriteIndex());
}

TEST(Engine, DelayLinesDropTheOldestFrameWhenFull)
{
    C_SBACPCore core;
    core.SetEnable(FlagRxLimiter, false);
    core.SetTestMode(1); // the send frame is the microphone frame
    std::vector<float> mic(kFrameSize), send(kFrameSize);
    const float* mics[1] = {mic.data()};
    // 40 microphone frames with no reference: the line keeps the newest 32.
    for (int f = 0; f < 40; ++f) {
        // Each frame carries its own number, so the value that comes out tells which frame it was.
        std::fill(mic.begin(), mic.end(), float(f));
        core.WriteMicFrames(mics);
        EXPECT_LE(core.MicDepth(), 32);
    }
    EXPECT_EQ(32, core.MicDepth());
    auto far = Frame(0.0f), spk = Frame(0.0f);
    // One receive frame supplies the reference that lets a single microphone frame out. Of frames
    // 0 to 39 the line kept 8 to 39.
    core.ProcessRxFrame(far.data(), spk.data());
    core.ProcessTxFrame(send.data());
    EXPECT_EQ(8.0f, send[0]) << "the oldest kept frame is frame 8";
    // 300 receive frames with no send: the ring never claims more than it holds.
    for (int f = 0; f < 300; ++f) {
        core.ProcessRxFrame(far.data(), spk.data());
        ASSERT_LE(core.SpkDepth(), 191);
    }
}

TEST(Engine, RestartKeepsEverySetting)
{
    C_SBACP e;
    C_SBACPCore& c = e.Core();
    // Gain, volume, probe mode, delay and band limit are all moved off their values in a new
    // engine, so a restart that merely rebuilt the defaults would fail here.
    c.SetMicGain(6.0f);
    c.RxChain().SetVolume(-3.0f);
    c.SetEnable(FlagHalfDuplex, true);
    c.SetEnable(FlagEqualizer, false);
    e.SetProbeMode(2);
    c.SetTestMode(4);
    c.SetAudioDelay(480);
    c.SetBandLimitMode(1);
    e.Restart();
    EXPECT_NEAR(6.0f, e.GetMicGain_dB(), 1e-4);
    EXPECT_NEAR(-3.0f, e.GetVolume_dB(), 1e-4);
    EXPECT_TRUE(e.GetEnable(FlagHalfDuplex));
    EXPECT_FALSE(e.GetEnable(FlagEqualizer));
    EXPECT_EQ(2, e.GetProbeMode());
    // The test mode is the exception: it was set to 4 and a restart ends it.
    EXPECT_EQ(0, e.GetTestMode());
    EXPECT_EQ(480, e.GetAudioDelayMin());
    EXPECT_EQ(1, e.GetBandLimitMode());
    // Not only the mode number but also the band limit derived from it must be in force again.
    EXPECT_EQ(70, c.ActiveSubbands());
}

TEST(Engine, TestModesThatBypassAPath)
{
    // Mode 2: the speaker frame is the dithered far-end frame (receive chain bypassed).
    C_SBACP e;
    e.Core().SetTestMode(2);
    auto far = Frame(5000.0f), spk = Frame(0.0f);
    e.ProcessRx(far.data(), spk.data());
    for (int i = 0; i < kFrameSize; ++i) {
        // far is read after the call, so the equality holds for a far-end frame that was dithered
        // in place. The second check bounds that dither against the constant fed in.
        EXPECT_EQ(far[i], spk[i]);
        EXPECT_NEAR(5000.0f, spk[i], 1.3f);
    }
    // Mode 1: the send frame is the microphone frame.
    e.Core().SetTestMode(1);
    auto mic = Frame(123.0f), send = Frame(0.0f);
    const float* mics[1] = {mic.data()};
    e.ProcessTx(mics, send.data());
    EXPECT_EQ(mic, send);
}

TEST(Engine, CancelsEchoThroughBothPaths)
{
    // Far-end noise played, echoed with 10 dB loss and a 5-frame delay, fed back: the
    // send frames carry far less than the microphone after convergence.
    C_SBACP e;
    const size_t frames = 700;
    const auto far = ShapedNoise(frames * kFrameSize, 3000.0f, 21);
    std::vector<float> played(frames * kFrameSize), sent(frames * kFrameSize), micAll(frames * kFrameSize);
    const auto h = EchoPath(5 * kFrameSize, 400, 10, 6);
    for (size_t f = 0; f < frames; ++f) {
        // A copy, because the receive path takes a writable frame and the source noise is
        // constant.
        std::vector<float> x(far.begin() + f * kFrameSize, far.begin() + (f + 1) * kFrameSize);
        e.ProcessRx(x.data(), &played[f * kFrameSize]);
        e.DumpProbes();
        // The microphone hears the echo of what was played (causal convolution so far).
        for (int i = 0; i < kFrameSize; ++i) {
            // The echo is built from the played signal, not from the far end, since the receive
            // chain changes it. ProcessRx has already filled this frame of played, and k <= n
            // keeps the sum from reaching before the first sample.
            const size_t n = f * kFrameSize + i;
            float y = 0.0f;
            for (size_t k = 0; k < h.size() && k <= n; ++k)
                if (h[k] != 0.0f)
                    y += h[k] * played[n - k];
            micAll[n] = y;
        }
        const float* mics[1] = {&micAll[f * kFrameSize]};
        e.ProcessTx(mics, &sent[f * kFrameSize]);
    }
    // Only the last 200 of 700 frames, two seconds, are measured, so the adaptation phase does not
    // count.
    const double in = SbacpTest::Power(micAll, 500 * kFrameSize, frames * kFrameSize);
    const double out = SbacpTest::Power(sent, 500 * kFrameSize, frames * kFrameSize);
    // Microphone against send power, so the 10 dB loss of the echo path is not part of the result.
    // 25 dB means a power ratio above 316.
    const double erle = 10 * std::log10(in / out);
    std::printf("engine echo reduction %.1f dB\n", erle);
    EXPECT_GT(erle, 25.0);
    EXPECT_GT(e.GetFullBandERLE_dB(), -40.0f);
}

TEST(Engine, TwoEnginesInOneProcessAreIndependent)
{
    // With a second engine given, it processes a full frame on louder noise before each frame of
    // the first. State shared between engines would then change the first one's output.
    auto run = [](C_SBACP& e, unsigned seed, std::vector<float>& out, C_SBACP* other) {
        const auto far = ShapedNoise(100 * kFrameSize, 3000.0f, seed);
        const auto echo = Convolve(far, EchoPath(2 * kFrameSize, 300, 10, seed));
        const auto farB = ShapedNoise(100 * kFrameSize, 8000.0f, seed + 7);
        std::vector<float> spk(kFrameSize), x(kFrameSize), xb(kFrameSize), tmp(kFrameSize);
        out.assign(100 * kFrameSize, 0.0f);
        for (int f = 0; f < 100; ++f) {
            if (other) {
                std::copy(&farB[f * kFrameSize], &farB[(f + 1) * kFrameSize], xb.begin());
                other->ProcessRx(xb.data(), tmp.data());
                const float* m[1] = {&farB[f * kFrameSize]};
                other->ProcessTx(m, tmp.data());
            }
            std::copy(&far[f * kFrameSize], &far[(f + 1) * kFrameSize], x.begin());
            e.ProcessRx(x.data(), spk.data());
            const float* mics[1] = {&echo[f * kFrameSize]};
            e.ProcessTx(mics, &out[f * kFrameSize]);
        }
    };
    // The mixed run uses a new engine rather than the one already run, as left-over adaptation
    // would make the outputs differ by itself.
    C_SBACP alone, a, b;
    std::vector<float> outAlone, outMixed;
    run(alone, 3, outAlone, nullptr);
    run(a, 3, outMixed, &b);
    // Exact equality, without tolerance: both runs do the same arithmetic on the same seeded
    // input.
    EXPECT_EQ(outAlone, outMixed);
}

TEST(RxChain, SettingsAndLimiting)
{
    C_RxChain rx;
    // Setters correct bad values instead of refusing them: a hold time of 35 becomes 40, 250 is
    // cut to 100, and the unknown high-pass mode 5 becomes 0, which has no cutoff.
    rx.SetHoldTime(35);
    EXPECT_EQ(40, rx.GetHoldTime());
    rx.SetHoldTime(250);
    EXPECT_EQ(100, rx.GetHoldTime());
    rx.SetVolume(30.0f);
    EXPECT_NEAR(20.0f, rx.GetVolume_dB(), 1e-4);
    rx.SetLimiterLevel(-20.0f);
    EXPECT_NEAR(-10.0f, rx.GetLimiterLevel_dB(), 1e-4);
    rx.SetHighPassMode(5);
    EXPECT_EQ(0, rx.HighPassMode());
    EXPECT_EQ(0, rx.GetHighPassCutoff());
    C_RxChain def;
    // The default limiter level is 2 dB below full scale, about 26029.
    EXPECT_NEAR(32768.0 * std::pow(10.0, -2.0 / 20.0), def.LimiterLevel(), 0.01);

    // Quiet input, 0 dB, no loss: the speaker frame is the input 64 samples late (mode 0).
    C_RxChain plain;
    plain.SetHighPassMode(0);
    std::vector<float> in(2 * kFrameSize), out(2 * kFrameSize);
    // The pattern repeats every 37 samples, so a delay off by fewer than 37 samples cannot match
    // by chance.
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = float(i % 37) - 18.0f;
    for (int f = 0; f < 2; ++f) {
        plain.SetRxLoss(0.0f);
        plain.ProcessFrame(&out[f * kFrameSize], &in[f * kFrameSize], false);
    }
    // The first 64 outputs come before any input has passed the delay and are not compared.
    for (size_t i = 64; i < out.size(); ++i)
        ASSERT_FLOAT_EQ(in[i - 64], out[i]) << i;

    // Full scale at +20 dB: limited to the limiter level, samples within the 16-bit range.
    C_RxChain loud;
    // Without limiting, the sine would peak near 327670, ten times full scale.
    loud.SetVolume(20.0f);
    std::vector<float> sine(kFrameSize), o(kFrameSize);
    float peak = 0.0f;
    for (int f = 0; f < 50; ++f) {
        // The phase runs on across frames; restarting it would be a matter of luck at other
        // frequencies and could put steps at the frame borders.
        for (int i = 0; i < kFrameSize; ++i)
            sine[i] = 32767.0f * std::sin(2 * M_PI * 1000 * (f * kFrameSize + i) / 16000.0);
        loud.SetRxLoss(0.0f);
        loud.ProcessFrame(o.data(), sine.data(), false);
        for (float v : o) {
            ASSERT_LE(std::fabs(v), 32768.0f);
            // The peak is taken after the first 21 frames, when the limiter has settled, while the
            // 16-bit bound must hold from the first sample on.
            if (f > 20)
                peak = std::max(peak, std::fabs(v));
        }
    }
    EXPECT_LT(loud.LimiterGain(), 1.0f);
    EXPECT_NEAR(def.LimiterLevel(), peak, 0.05f * def.LimiterLevel());
}

TEST(RxChain, LossIsHeldOffByFarEndActivity)
{
    C_RxChain rx;
    std::vector<float> speech(kFrameSize), out(kFrameSize);
    // Feeds a sine with a loss of -40 dB requested in each frame, and returns the peak of the last
    // frame only. At 500 Hz a frame holds exactly five periods, so starting the phase anew in each
    // frame leaves no step.
    auto feed = [&](float amp, int frames) {
        float last = 0.0f;
        for (int f = 0; f < frames; ++f) {
            for (int i = 0; i < kFrameSize; ++i)
                speech[i] = amp * std::sin(2 * M_PI * 500 * i / 16000.0);
            rx.SetRxLoss(-40.0f);
            rx.ProcessFrame(out.data(), speech.data(), false);
            last = 0.0f;
            for (float v : out)
                last = std::max(last, std::fabs(v));
        }
        return last;
    };
    // The loss, if applied, would bring the peak of 10000 down to about 100; above 5000 it was
    // clearly held off.
    const float active = feed(10000.0f, 30);
    EXPECT_GT(rx.HangCounter(), 0);
    EXPECT_GT(active, 5000.0f) << "no loss while the far end talks";
    // RxLossAtDelay: 0 and 30720 samples read the same slot, the one the next frame's
    // loss goes to (still 0 dB here); one frame back holds this frame's -40 dB.
    EXPECT_EQ(rx.RxLossAtDelay(0), rx.RxLossAtDelay(30720));
    EXPECT_NEAR(0.0f, rx.RxLossAtDelay(0), 1e-3);
    EXPECT_NEAR(-40.0f, rx.RxLossAtDelay(160), 1e-3);
    // Once the far end falls silent and the hang-over runs out, the loss applies.
    const float quiet = feed(30.0f, 30);
    EXPECT_EQ(0, rx.HangCounter());
    // The bound is 0.6, while the full 40 dB of loss on an amplitude of 30 leaves 0.3.
    EXPECT_LT(quiet, 30.0f * 0.02f);
}

TEST(TxAgc, ClampsAndOffState)
{
    C_TxAgc agc;
    agc.SetReference(-40.0f);
    EXPECT_NEAR(-30.0f, agc.GetReference(), 1e-4);
    agc.SetReference(0.0f);
    EXPECT_NEAR(-10.0f, agc.GetReference(), 1e-4);
    agc.SetNoiseLimit(-100.0f);
    EXPECT_NEAR(-80.0f, agc.GetNoiseLimit(), 1e-3);
    agc.SetNoiseLimit(-20.0f);
    EXPECT_NEAR(-40.0f, agc.GetNoiseLimit(), 1e-3);
    // Equal frame power keeps the peak hold counting.
    C_TxAgc a;
    // The peak is replaced only by a strictly greater power, so an equal one counts as a frame
    // without a new peak. Two such frames are still within the five-frame hold, and the peak
    // itself does not move.
    a.Update(a.PeakPower(), 1.0f, false, false);
    a.Update(a.PeakPower(), 1.0f, false, false);
    EXPECT_EQ(2, a.PeakHoldCount());
    // The gain never exceeds 4 (+12 dB); silence drives it towards the noise gain.
    for (int f = 0; f < 500; ++f)
        a.Update(1.0f, 1.0f, true, false);
    EXPECT_LE(a.OutputGain(), 4.0f);
    // A new control has both counters at 0, so the pull towards the noise gain begins in the first
    // frame. Zero noise power is floored before the division, which gives a noise gain of 1, and
    // the slow gain must not creep above it.
    C_TxAgc s;
    for (int f = 0; f < 2000; ++f) {
        s.Update(0.0f, 0.0f, false, false);
        ASSERT_LE(s.SlowGain(), 1.0f + 1e-6f);
    }
    s.Reset();
    EXPECT_EQ(1.0f, s.OutputGain());
}

// During speech the gain follows the talker both ways: a quiet talker is raised (at most
// +12 dB), a loud one lowered, so the sent level ends near the reference (-20 dB).
TEST(TxAgc, SpeechGainLevelsQuietAndLoudTalkersTowardsTheReference)
{
    const float sinePower = 536870912.0f;  // 2^29, a full-scale sine
    struct Case { float levelDb; float minGainDb, maxGainDb; };
    // With the reference at -20 dB the curve gives 4.375, capped at 4 or 12.04 dB, for -40 dB;
    // about 4.9 dB for -26 dB; 0 dB at the reference; and about -9.1 dB for -10 dB.
    const Case cases[] = {
        {-40.0f, 11.9f, 12.1f},   // too quiet to reach the reference: the most gain
        {-26.0f, 3.0f, 6.5f},
        {-20.0f, -0.5f, 0.5f},    // at the reference: unity
        {-10.0f, -10.5f, -8.0f},
    };
    // Starts above any possible gain, so the first case passes the comparison. The cases must stay
    // ordered from quiet to loud.
    float lastGain = 100.0f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.levelDb);
        C_TxAgc agc;
        const float power = sinePower * std::pow(10.0f, c.levelDb / 10.0f);
        // The slow gain falls by at most 0.02 dB per frame, so the loudest case needs about 455
        // frames to come down 9.1 dB.
        for (int f = 0; f < 1500; ++f)
            agc.Update(power, 1.0f, true, false);
        const float gain = agc.GetGain();
        EXPECT_GE(gain, c.minGainDb);
        EXPECT_LE(gain, c.maxGainDb);
        // The quietest talker is left out, because the capped gain lifts it only to about -28 dB.
        if (c.levelDb > -30.0f) {
            EXPECT_NEAR(-20.0f, c.levelDb + gain, 1.5f);  // the sent level
        }
        EXPECT_LT(gain, lastGain);  // a louder talker gets less gain
        lastGain = gain;
    }
}

TEST(PostStep, PostfilterOffAndEqualiserClamp)
{
    C_EchoCanceller aec;
    aec.SetEnable(FlagPostfilter, false);
    aec.SetBandLimit(70);
    SubbandFrame e, x{};
    for (int b = 0; b < kNumBins; ++b)
        e[b] = {float(b), -float(b)};
    // PostStep works in place, so the input is kept for comparison.
    const SubbandFrame in = e;
    aec.PostStep(e, x, true);
    for (int b = 0; b < kNumBins; ++b) {
        // Bins 0 and 1 are cleared as well as those from the band limit up; bins 2 to 69 must pass
        // unchanged with the postfilter off.
        const bool cleared = b < 2 || b >= 70;
        EXPECT_EQ(cleared ? 0.0f : in[b].re, e[b].re) << b;
    }
    // A copy of the stored gains with only band 18 changed, so the other bands still have their
    // defaults for the bin checks below.
    auto gains = aec.Equalizer().Gains();
    gains[18] = 20.0f;
    aec.SetEqualizerGains(gains);
    EXPECT_EQ(12.0f, aec.Equalizer().Gains()[18]);
    // Each band point's gain is reached at its bin.
    EXPECT_NEAR(std::pow(10.0f, 6.0f / 20.0f), aec.Equalizer().BinGains()[126], 1e-4);
    EXPECT_NEAR(std::pow(10.0f, 1.1f / 20.0f), aec.Equalizer().BinGains()[40], 1e-4);
    EXPECT_NEAR(1.0f, aec.Equalizer().BinGains()[20], 1e-6);
}

TEST(Ping, MeasuresAKnownDelayAndTimesOut)
{
    for (int delayFrames : {0, 7, 25}) {
        SCOPED_TRACE(delayFrames);
        C_SBACPCore core;
        core.SetTestMode(5);
        std::vector<std::vector<float>> spkHistory;
        auto far = Frame(0.0f), spk = Frame(0.0f), send = Frame(0.0f);
        bool detected = false;
        for (int f = 0; f < 120 && !detected; ++f) {
            std::fill(far.begin(), far.end(), 0.0f);
            core.ProcessRxFrame(far.data(), spk.data());
            // History entry f is the speaker frame of this round, stored before the microphone
            // frame is made, so a delay of 0 frames can be served too.
            spkHistory.push_back(spk);
            // The loop: the microphone hears the speaker delayed by whole frames, -6 dB.
            std::vector<float> mic(kFrameSize, 0.0f);
            if (f >= delayFrames)
                for (int i = 0; i < kFrameSize; ++i)
                    mic[i] = 0.5f * spkHistory[f - delayFrames][i];
            const float* mics[1] = {mic.data()};
            core.WriteMicFrames(mics);
            core.ProcessTxFrame(send.data());
            detected = core.Ping().DetectFlag();
        }
        ASSERT_TRUE(detected);
        // The receive chain delays the played frame by 64 samples: the ping reaches the
        // microphone within one more frame.
        EXPECT_GE(core.Ping().Delay(), std::max(0, delayFrames - 1));
        EXPECT_LE(core.Ping().Delay(), delayFrames + 1);
    }
    // Never heard: the time-out once the counter passes the window's end (here 500 ms,
    // shorter than the 1 s between pings, which restart the counter).
    C_SBACPCore quiet;
    quiet.SetTestMode(5);
    quiet.Ping().SetMaxDelayMs(500);
    auto far = Frame(0.0f), spk = Frame(0.0f), send = Frame(0.0f), mic = Frame(0.0f);
    const float* mics[1] = {mic.data()};
    // 200 frames are 2 s, long enough for the 500 ms window to run out more than once.
    for (int f = 0; f < 200; ++f) {
        quiet.ProcessRxFrame(far.data(), spk.data());
        quiet.WriteMicFrames(mics);
        quiet.ProcessTxFrame(send.data());
    }
    EXPECT_TRUE(quiet.Ping().TimeoutFlag());
    EXPECT_EQ(0, quiet.Ping().Delay());
    C_PingDetector p;
    // Frequencies are limited to 500 .. 4000 Hz, and 850 Hz below is moved to 800.
    p.SetFrequencies(300, 5000);
    EXPECT_EQ(500, p.Freq1());
    EXPECT_EQ(4000, p.Freq2());
    p.SetFrequencies(850, 1000);
    EXPECT_EQ(800, p.Freq1());
}

TEST(ClockSkew, EstimatesAResamplingRatio)
{
    // A tone on bin 80 (4000 Hz) heard through a clock that runs 100 ppm fast.
    const double ratio = 1.0001;
    C_ClockSkew skew;
    skew.SetAveragingSeconds(1.0f);
    C_SubbandAnalysis bank;
    SubbandFrame x;
    std::vector<float> s(kFrameSize);
    bool updated = false;
    // Averaging over 1 s takes 100 frames; the loop allows 150 and stops at the first update.
    for (int f = 0; f < 150 && !updated; ++f) {
        for (int i = 0; i < kFrameSize; ++i)
            s[i] = 10000.0f * float(std::sin(2 * M_PI * 4000.0 * ratio * (f * kFrameSize + i) / 16000.0));
        bank.Process(x, s.data());
        skew.Step(x);
        updated = skew.Update();
    }
    ASSERT_TRUE(updated);
    EXPECT_NEAR(ratio - 1.0, skew.Delta(), 2e-5);
    // Frequency clamps; bins beyond the frame count as silence.
    skew.SetFrequency(1000.0f);
    EXPECT_EQ(80, skew.Bin());
    skew.SetFrequency(9000.0f);
    EXPECT_EQ(160, skew.Bin());
    skew.Step(x); // reads bins 158..162 without leaving the frame
    EXPECT_FALSE(skew.PeakDetect());
    // A tone on bin 159 with loud memory right after the frame: its upper neighbour
    // (bin 161) must count as silence, not as whatever lies beyond the frame.
    struct Guarded
    {
        SubbandFrame x{};
        Complex after[4];
    } g;
    // The guard values are a thousand times the tone's amplitude, so a step that read them as a
    // neighbour would no longer see bin 159 as a peak.
    for (Complex& c : g.after)
        c = Complex{1e6f, 1e6f};
    g.x[159] = Complex{1000.0f, 0.0f};
    skew.SetFrequency(7950.0f);
    ASSERT_EQ(159, skew.Bin());
    skew.Step(g.x);
    EXPECT_TRUE(skew.PeakDetect());
    // The averaging time is limited to 1 .. 10 s: 0.5 s gives 100 frames and 20 s gives 1000.
    skew.SetAveragingSeconds(0.5f);
    EXPECT_EQ(100, skew.AveragingFrames());
    skew.SetAveragingSeconds(20.0f);
    EXPECT_EQ(1000, skew.AveragingFrames());
}

TEST(Console, CommandsByNameAndTheirTexts)
{
    C_SBACPCore core;
    Console con(core);
    EXPECT_EQ(29, core.Commands().Count());
    // The lookup is case-sensitive and returns the command's index, or -1 when there is none.
    EXPECT_EQ(2, core.Commands().FindCommand("ver"));
    EXPECT_EQ(-1, core.Commands().FindCommand("Ver"));
    // AddCommand is called directly and not through Run, so the list has to be emptied by hand.
    g_lines.clear();
    core.Commands().AddCommand("ver", 0, "x", nullptr);
    EXPECT_EQ((std::vector<std::string>{"WARNING: ", "Command 'ver' redefinition", "\n"}), g_lines);
    static const char* const kExtra[] = {"x0", "x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9", "x10", "x11"};
    // The redefinition of ver added no entry, so 29 + 11 fills the table to its 40 places, and the
    // twelfth extra name is refused with the count unchanged.
    for (int i = 0; i < 11; ++i)
        core.Commands().AddCommand(kExtra[i], 0, "", nullptr);
    EXPECT_EQ(40, core.Commands().Count());
    g_lines.clear();
    core.Commands().AddCommand(kExtra[11], 0, "", nullptr);
    EXPECT_EQ((std::vector<std::string>{"WARNING: ", "Max number of command exceeded", "\n"}), g_lines);
    EXPECT_EQ(40, core.Commands().Count());

    EXPECT_EQ("\nProduct: SBACP_16kHz_10ms\nPlatform: Win32-Float\n"
              "Version: 01.24Z             Date:    12/13/13\n"
              "ASDSP Tools Ver: 01.16F     Date:    10/04/13\n\n",
              con.Run("ver"));
    // 0x7FF has bits 0 to 10 set: a hexadecimal argument sets all flags at once, clearing 11 to
    // 14, while a single decimal number only shows that flag.
    con.Run("enable", {"0x7FF"});
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(i <= 10, core.GetEnable(i)) << i;
    EXPECT_EQ("Enable[ 3] = 1 \n", con.Run("enable", {"3"}));
    EXPECT_EQ("Full Bandwidth\n", con.Run("bandlimit", {"FULL"}));
    EXPECT_EQ("Bandwidth = POTS\n", con.Run("bandlimit", {"pots"}));
    EXPECT_EQ(70, core.ActiveSubbands());
    // The mask above cleared flag 11; it is switched on again before the delay command.
    con.Run("enable", {"11", "1"});
    // The request is cut to 25600 samples, and the maximum moves with it: 25600 + 5120 = 30720
    // samples, or 1920 ms.
    EXPECT_EQ("Audio Delay Min = 25600 samples = 1600 ms\nAudio Delay Max = 30720 samples = 1920 ms\n",
              con.Run("delay", {"30000"}));
    EXPECT_EQ("Band index must be in the 0 .. 18 range", con.Run("eqgain", {"19"}));
    // A band outside 0 .. 18 is refused with a message, whereas a gain outside the range is
    // accepted and cut to 12 dB.
    con.Run("eqgain", {"18", "20"});
    EXPECT_EQ(12.0f, core.Canceller().Equalizer().Gains()[18]);
    EXPECT_EQ("TX AGC Reference Level = -30.0 dB\n", con.Run("txagc", {"-40"}));
    EXPECT_EQ("TX AGC Noise Upper Limit = -80.0 dB\n", con.Run("txagcnoise", {"-100"}));
    EXPECT_EQ("Volume = 20.0 dB\n", con.Run("volume", {"30"}));
    EXPECT_EQ("High pass cutoff frequency =   0 Hz\n", con.Run("highpass", {"5"}));
    EXPECT_EQ("MicGain = 20.0 dB\n", con.Run("micgain", {"25"}));
    EXPECT_EQ("Freeze = 1\n", con.Run("freeze", {"3"}));
    EXPECT_TRUE(core.AdaptiveDelay().Freeze());
    EXPECT_EQ("RX SAD hold time =  40 ms\n", con.Run("rxsad", {"35"}));
    EXPECT_EQ("RX loss howling margin = -40.0 dB\n", con.Run("rxloss", {"-50"}));
    EXPECT_EQ("ERLE forgetting ramp decimation ratio = 40 \n", con.Run("erleforget", {"99"}));
    EXPECT_EQ("NumberOfMics = 1\n", con.Run("nmic", {"4"}));
    EXPECT_EQ("SteeredMic = 0\n", con.Run("steermic", {"3"}));
    // A minimum of 20 ms above the maximum of 10 ms is pulled down to 10. The command also
    // switches the engine to test mode 5, as checked next.
    EXPECT_EQ("Ping Audio Delay Frequencies = 500, 4000 [Hz]\n"
              "Ping Audio Delay Range = [10 .. 10] [ms]\nPing Audio Delay = 0 [ms]\n",
              con.Run("pingdelay", {"300", "5000", "20", "10"}));
    EXPECT_EQ(5, core.TestMode());
    // All three values are corrected: 100 Hz up to 4000, 0.5 s up to 1.0 and 80 dB down to 60.
    EXPECT_EQ("Clock skew frequency =  4000 Hz\nClock skew averaging time = 1.0 s\n"
              "Clock skew peak ratio threshold = 60.0 dB\n",
              con.Run("clockskew", {"100", "0.5", "80"}));
    EXPECT_EQ("TestMode = 0\n", con.Run("test", {"0"}));
    con.Run("tone", {"spk", "-6", "1000"});
    EXPECT_EQ(4, core.GeneratorTarget());
    // The engine numbers its generators separately from C_TestGen::Kind, in which a tone is 3.
    EXPECT_EQ(1, core.GeneratorKind());
    // An unknown target must not leave the running tone on the speaker: the target goes back to 0.
    const std::string bad = con.Run("white", {"nowhere"});
    EXPECT_EQ("WARNING: Invalid argument\n", bad);
    EXPECT_EQ(0, core.GeneratorTarget());
}

TEST(PostStep, FloorsAndComfortNoiseByTalkState)
{
    // Silence, state 0, NoiseReduction on: gain 0.25 and no comfort noise.
    {
        C_EchoCanceller aec;
        SubbandFrame e{}, x{};
        for (int f = 0; f < 5; ++f) {
            // Cleared each time because PostStep writes its result into the same frame; comfort
            // noise from one round must not become input to the next.
            e = {};
            aec.PostStep(e, x, true);
        }
        EXPECT_EQ(0, aec.TalkState());
        for (int b = 2; b < kNumBins; ++b) {
            // 0.25 is a floor of about -12 dB.
            ASSERT_FLOAT_EQ(0.25f, aec.PostGain(b)) << b;
            ASSERT_EQ(0.0f, e[b].re);
        }
    }
    // Far-end echo with HalfDuplex: every frame with residual echo is in state 2, where the
    // gain stays at or below 0.7943 x 0.25 and comfort noise fills the bins.
    {
        SbacpTest::SendPath sp;
        sp.post = true;
        sp.adaptDelay = false;
        sp.aec.SetEnable(FlagHalfDuplex, true);
        const auto ref = ShapedNoise(300 * kFrameSize, 3000.0f, 5);
        const auto echo = Convolve(ref, EchoPath(2 * kFrameSize, 300, 10, 5));
        std::vector<float> out(kFrameSize), mic(kFrameSize);
        // Weak background noise, scaled at a hundredth of the far-end signal, runs beside the
        // echo.
        const auto noise = ShapedNoise(300 * kFrameSize, 30.0f, 9);
        int state2 = 0;
        for (int f = 0; f < 300; ++f) {
            for (int i = 0; i < kFrameSize; ++i)
                mic[i] = echo[f * kFrameSize + i] + noise[f * kFrameSize + i];
            sp.Frame(mic.data(), &ref[f * kFrameSize], out.data());
            // Frames without residual echo are skipped, so the count at the end proves that the
            // checks inside ran in more than 100 of the 300 frames.
            if (sp.aec.ResEchoDetect()) {
                ASSERT_EQ(2, sp.aec.TalkState());
                ++state2;
                for (int b = 2; b < kNumBins; ++b)
                    ASSERT_LE(sp.aec.PostGain(b), 0.7943f * 0.25f + 1e-6f) << b;
            }
        }
        EXPECT_GT(state2, 100);
    }
}

TEST(PostStep, EqualiserOffUsesUnitGain)
{
    C_EchoCanceller on, off;
    for (auto* a : {&on, &off}) {
        // Gain control and speech detector are off in both, leaving the equaliser flag as the one
        // setting in which the two cancellers differ.
        a->SetEnable(FlagTxAGC, false);
        a->SetEnable(FlagSpeechDetector, false);
    }
    off.SetEnable(FlagEqualizer, false);
    const auto stored = off.Equalizer().Gains();
    std::mt19937 gen(4);
    std::normal_distribution<float> n(0.0f, 3000.0f);
    SubbandFrame x{};
    for (int f = 0; f < 50; ++f) {
        SubbandFrame e;
        for (auto& c : e)
            c = {n(gen), n(gen)};
        // Both stages get their own copy of the same random frame, since the processing happens in
        // place.
        SubbandFrame eOn = e, eOff = e;
        on.EstimateNoise(eOn, x, false);
        off.EstimateNoise(eOff, x, false);
        on.PostStep(eOn, x, true);
        off.PostStep(eOff, x, true);
        // The comparison waits for frame 49, so both cancellers have run their noise estimate and
        // post stage on the same history.
        if (f == 49) {
            const auto& eq = on.Equalizer().BinGains();
            for (int b = 2; b < kNumBins; ++b) {
                ASSERT_NEAR(eOn[b].re, eq[b] * eOff[b].re, 1e-3f * (1.0f + std::fabs(eOn[b].re))) << b;
                ASSERT_NEAR(eOn[b].im, eq[b] * eOff[b].im, 1e-3f * (1.0f + std::fabs(eOn[b].im))) << b;
            }
        }
    }
    // Switching the equaliser off must not erase its gains, so that switching it on again restores
    // them.
    EXPECT_EQ(stored, off.Equalizer().Gains());
}

TEST(RxChain, HighPassModes)
{
    for (int mode = 1; mode <= 4; ++mode) {
        SCOPED_TRACE(mode);
        // Measures the gain at one frequency with a new chain, so no filter state carries over
        // from the frequency before. The loss is kept at 0 dB.
        auto gainDb = [&](double hz) {
            C_RxChain rx;
            rx.SetHighPassMode(mode);
            std::vector<float> in(kFrameSize), out(kFrameSize);
            double pin = 0, pout = 0;
            for (int f = 0; f < 60; ++f) {
                for (int i = 0; i < kFrameSize; ++i)
                    in[i] = 3000.0f * float(std::sin(2 * M_PI * hz * (f * kFrameSize + i) / 16000.0));
                rx.SetRxLoss(0.0f);
                rx.ProcessFrame(out.data(), in.data(), false);
                // Only the last 20 of 60 frames count, after the filter's transient and the
                // chain's delay have passed.
                if (f >= 40)
                    for (int i = 0; i < kFrameSize; ++i) {
                        pin += double(in[i]) * in[i];
                        pout += double(out[i]) * out[i];
                    }
            }
            return 10 * std::log10(pout / pin);
        };
        C_RxChain probe;
        probe.SetHighPassMode(mode);
        const double fc = probe.GetHighPassCutoff();
        // A third of the cutoff lies 1.58 octaves below it, so 30 dB asks for a slope of about 19
        // dB per octave. Two octaves above, the pass band must be flat within 1 dB.
        EXPECT_LT(gainDb(fc / 3), -30.0);
        EXPECT_NEAR(0.0, gainDb(fc * 4), 1.0);
    }
}

TEST(Engine, TxAgcOffKeepsUnitGain)
{
    C_SBACP e;
    e.Core().SetEnable(FlagTxAGC, false);
    const auto far = ShapedNoise(100 * kFrameSize, 3000.0f, 8);
    std::vector<float> x(kFrameSize), spk(kFrameSize), send(kFrameSize);
    for (int f = 0; f < 100; ++f) {
        std::copy(&far[f * kFrameSize], &far[(f + 1) * kFrameSize], x.begin());
        e.ProcessRx(x.data(), spk.data());
        const float* mics[1] = {&far[f * kFrameSize]};
        e.ProcessTx(mics, send.data());
        // Exact comparison in every frame: with the flag off the gain must stay at its start value
        // of 1, whose level is exactly 0 dB.
        ASSERT_EQ(1.0f, e.Core().Canceller().TxAgc().OutputGain());
        ASSERT_EQ(0.0f, e.Core().Canceller().TxAgc().GetGain());
    }
}

TEST(Engine, BandLimitModesAndRxMute)
{
    C_SBACPCore core;
    // At 50 Hz per bin, 70 bins reach 3500 Hz, 80 reach 4000 Hz and 140 reach 7000 Hz. Modes 6 and
    // 9 use the full band; 9 comes last, so the check after the loop sees what an unknown mode
    // leaves behind.
    const std::pair<int, int> modes[] = {{0, 160}, {1, 70}, {2, 140}, {3, 160}, {4, 80}, {5, 160}, {6, 160}, {9, 160}};
    for (auto [mode, bins] : modes) {
        core.SetBandLimitMode(mode);
        EXPECT_EQ(bins, core.ActiveSubbands()) << mode;
        // The core and the canceller each hold the limit, and both must follow the mode.
        EXPECT_EQ(bins, core.Canceller().BandLimit()) << mode;
    }
    EXPECT_EQ(0, core.BandLimitMode()) << "an unknown mode becomes 0";

    // RxMute: the far-end frame is zeroed; the reference holds only the processed dither,
    // and the send path still runs against it.
    C_SBACP e;
    e.Core().SetEnable(FlagRxMute, true);
    auto far = Frame(10000.0f), spk = Frame(0.0f), mic = Frame(0.0f), send = Frame(0.0f);
    const float* mics[1] = {mic.data()};
    for (int f = 0; f < 10; ++f) {
        // Refilled in each round, because muting zeroes this buffer and later rounds would
        // otherwise test silence.
        far = Frame(10000.0f);
        e.ProcessRx(far.data(), spk.data());
        for (float v : spk)
            ASSERT_LE(std::fabs(v), 2.0f); // dither of about 1.27 through the high-pass
        e.ProcessTx(mics, send.data());
    }
    // A muted receive frame still enters the reference line, and each send call takes one out, so
    // nothing is left after ten rounds.
    EXPECT_EQ(0, e.GetSpkDelayLineDepth());
}
