/*
 * Drives the echo canceller made by CreateSBACPAec with synthetic 10 ms frames and checks both the
 * audio it returns and what it logs. Playback frames go in first as the reference, capture frames
 * follow, and both are rewritten in place. The tests cover echo removal, the restart when playback
 * runs ahead of capture, the layout of the state dump and the fatal checks on bad arguments.
 * Several expectations need the canceller destroyed first, as its destructor logs the reset count
 * and a last dump.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "KtLogV2/tests/LogTestRoot.h"
#include "PjsAudioDevProc/SBACPAec.h"
#include "PjsAudioDevProc/tests/FarEndTalker.h"
#include "KtLogV2/tests/LogLines.h"
#include "TestSupport/FatalAssertion.h"

using PjsAudioDev::AecInfoImpl;
using PjsAudioDev::CreateSBACPAec;
using PjsAudioDevTest::FarEndTalker;

namespace {

constexpr double c_pi = 3.14159265358979323846;
// 10 ms at 16 kHz, the only rate the canceller accepts.
constexpr unsigned c_n = 160;

// Must be declared before the canceller in a test: the canceller logs from its destructor, and
// locals are destroyed in reverse order. Within the struct, root comes first because log is built
// from it.
struct Aec
{
    KtLogV2::TestSupport::CapturingRoot root;
    KtLogV2::Log log{root.R(), "Stream-1"};

    // Messages of records whose text contains part.
    std::vector<std::string> Find(const std::string& part) const { return KtLogV2::TestSupport::Find(root, part); }
};

// Wraps the samples without owning them, so the canceller's changes land in the caller's vector.
KtDsp::RawFrame<short> View(short* p, unsigned n = c_n) { return {p, n}; }

} // namespace

// The microphone hears what was played (the adapter's rewritten frame) 40 ms later,
// 10 dB down and low-passed, plus a weaker second tap 5 ms after it; no near-end talker
// for 8 s, then 2 s of a near-end talker alone. After convergence the captured frames
// keep little of the echo, and the talker afterwards is kept.
TEST(SBACPAec, PlayedAndCapturedFramesLoseTheEcho)
{
    Aec a;
    // The second argument is the longest echo delay in samples: 5120 is 320 ms at 16 kHz, well
    // beyond the 45 ms used here.
    auto aec = CreateSBACPAec(a.log, 5120, 16000);
    EXPECT_EQ(aec->SamplesPerFrame(), 160u);
    EXPECT_EQ(aec->GetFreq(), 16000u);

    const unsigned echoFrames = 800, frames = 1000;
    std::vector<short> far = FarEndTalker(c_n * frames, 5), talker = FarEndTalker(c_n * frames, 9);
    // Silencing the far end from frame 800 on leaves the near-end talker alone for the last 2 s.
    std::fill(far.begin() + c_n * echoFrames, far.end(), 0);
    std::vector<short> played(far.size()), mic(far.size()), sent(far.size());
    // Delays in samples: 640 / 16000 is 40 ms and 720 / 16000 is 45 ms.
    const unsigned d1 = 640, d2 = 720;
    double lp = 0;
    for (unsigned f = 0; f < frames; ++f) {
        const unsigned b = f * c_n;
        // Playback is processed on a copy and before the echo is built, because the canceller may
        // alter the frame and the microphone must hear the altered one.
        std::copy_n(&far[b], c_n, &played[b]);
        auto p = View(&played[b]);
        ASSERT_TRUE(aec->ProcessPlayback(p));
        for (unsigned i = b; i < b + c_n; ++i) {
            // The comparisons keep the unsigned index from wrapping during the first 640 and 720
            // samples, when no echo has arrived yet.
            const double x1 = i >= d1 ? played[i - d1] : 0, x2 = i >= d2 ? played[i - d2] : 0;
            // lp carries over from frame to frame, so the filter has no jumps at frame borders.
            // Its gain at low frequencies is 0.4 / (1 - 0.6) = 1, which leaves the tap gains to
            // set the level: 0.32 is about -10 dB and 0.1 is -20 dB.
            lp = 0.6 * lp + 0.4 * (0.32 * x1 + 0.1 * x2); // one-pole low-pass of the echo path
            mic[i] = short(lp + (f >= echoFrames ? talker[i] : 0));
        }
        // Capture also works on a copy, as mic is needed untouched for the energy ratios below.
        std::copy_n(&mic[b], c_n, &sent[b]);
        auto c = View(&sent[b]);
        ASSERT_TRUE(aec->ProcessCapture(c));
    }
    // Strict alternation keeps playback at most one frame ahead, so step keeping must not have
    // stepped in.
    EXPECT_EQ(aec->GetResetCount(), 0);

    // Energy lost between microphone and output over frames f0 to f1, in dB; 20 dB means a
    // hundredth is left. The floor of 1.0 avoids dividing by zero when the output is fully silent.
    auto ratioDb = [&](unsigned f0, unsigned f1) {
        double in = 0, out = 0;
        for (unsigned i = c_n * f0; i < c_n * f1; ++i) {
            in += double(mic[i]) * mic[i];
            out += double(sent[i]) * sent[i];
        }
        EXPECT_GT(in, 0.0);
        return 10 * std::log10(in / std::max(out, 1.0));
    };
    const double erle = ratioDb(echoFrames - 300, echoFrames); // the last 3 s of echo
    // Skips the first half second after the switch to the near-end talker and measures the
    // remaining 1.5 s. The bound on the absolute value below limits a gain as well as a loss.
    const double talkerLoss = ratioDb(echoFrames + 50, frames);
    std::printf("SBACPAec echo-return-loss enhancement %.1f dB, near-end talker loss %.1f dB\n", erle,
                talkerLoss);
    EXPECT_GT(erle, 20.0);
    EXPECT_LT(std::fabs(talkerLoss), 8.0);
}

// Step keeping: once both directions delivered a frame, a playback surplus of 3 frames
// restarts the engine and leaves that frame unprocessed; a capture surplus never does.
TEST(SBACPAec, PlaybackThreeFramesAheadRestartsTheEngine)
{
    Aec a;
    auto aec = CreateSBACPAec(a.log, 5120, 16000);
    // One call: side is P for playback or C for capture, processed is the expected return value,
    // and resets is the expected count after the call.
    struct Step { char side; bool processed; int resets; };
    // In the first round the playback surplus goes 1, 2, 3, and the frame that makes it 3 is
    // refused. The restart also clears the balance, so the second round needs a fresh surplus of
    // 3. The closing run of captures reaches a surplus of 10 without a restart.
    const Step steps[] = {
        {'P', true, 0}, {'C', true, 0},                  // in step
        {'P', true, 0}, {'P', true, 0}, {'P', false, 1}, // balance 3: restart
        {'C', true, 1}, {'P', true, 1},                  // in step again (capture first)
        {'P', true, 1}, {'P', true, 1}, {'P', false, 2}, // second restart
        {'P', true, 2}, {'C', true, 2},
        {'C', true, 2}, {'C', true, 2}, {'C', true, 2}, {'C', true, 2}, {'C', true, 2},
        {'C', true, 2}, {'C', true, 2}, {'C', true, 2}, {'C', true, 2}, {'C', true, 2},
    };
    int i = 0;
    for (const Step& s : steps) {
        std::vector<short> f(c_n, 1000), orig = f;
        auto v = View(f.data());
        const bool r = s.side == 'P' ? aec->ProcessPlayback(v) : aec->ProcessCapture(v);
        EXPECT_EQ(r, s.processed) << "step " << i;
        EXPECT_EQ(aec->GetResetCount(), s.resets) << "step " << i;
        if (!r) {
            EXPECT_EQ(f, orig) << "a frame dropped by step keeping is left unchanged";
        }
        ++i;
    }
    // Both restarts report the surplus, though the resetting message appears once.
    EXPECT_EQ(a.Find("Max frame's deltas reached.").size(), 2u);
    EXPECT_EQ(a.Find("Resetting AEC").size(), 1u) << "only on the first restart";
    // Destroys the canceller now, while the log can still be searched, because the total is logged
    // by its destructor.
    aec.reset();
    EXPECT_EQ(a.Find("Reset count 2").size(), 1u);
}

// The state dump: every engine getter in order with aligned colons, then the 15 flags.
TEST(SBACPAec, StateDumpsListEveryGetterAndFlag)
{
    Aec a;
    auto aec = CreateSBACPAec(a.log, 5120, 16000);
    ASSERT_EQ(a.Find("AEC is enabled, max delay (samples) = 5120").size(), 1u);
    const auto dumps = a.Find("AEC state (");
    ASSERT_EQ(dumps.size(), 3u);
    EXPECT_NE(dumps[0].find("AEC state (before init) \n"), std::string::npos);
    EXPECT_NE(dumps[1].find("AEC state (after init) \n"), std::string::npos);
    EXPECT_NE(dumps[0].find("|R.Stream-1.SBACPAEC|"), std::string::npos) << dumps[0];

    // Cuts off the log record's prefix, so that the first line break found below is the one ending
    // the title.
    const std::string dump = dumps[2].substr(dumps[2].find("AEC state"));
    // The longest getter name is 23 characters: every colon at column 24.
    const char* const getters[] = {
        "GetVer", "GetDate", "GetProdID", "GetPlatform", "GetSampleRate", "GetFrameSize", "GetAudioDelayMin",
        "GetAudioDelayMax", "GetDelayChange", "GetDelayUpdate", "GetAudioDelay", "GetNumberOfMics",
        "GetMicGain_dB", "GetMicLevel_dB", "GetSpkLevel_dB", "GetVolume_dB", "GetTxAGC_Ref_dB",
        "GetTxNoiseMax_dB", "GetTxAGC_SpeechLevel_dB", "GetFullBandERL_dB", "GetFullBandERLE_dB", "GetFreeze",
        "GetForgetDecRatio", "GetBandLimitMode", "GetTestMode", "GetPingFreq1", "GetPingFreq2",
        "GetPingDelayMin", "GetPingDelayMax", "GetPingDetect", "GetPingTimeout", "GetPingDelay",
        "GetClockSkewDelta", "GetClockSkewUpdate", "GetSignalDetect", "GetSpeechDetect", "GetSpeakerDetect",
        "GetMicDelayLineDepth", "GetMicDelayLineDepthMax", "GetSpkDelayLineDepth", "GetSpkDelayLineDepthMax",
        "GetProbeMode"};
    std::vector<std::string> lines;
    // Starts after the title line and keeps the text between line breaks, dropping the breaks
    // themselves.
    for (size_t p = dump.find('\n') + 1, e; (e = dump.find('\n', p)) != std::string::npos; p = e + 1)
        lines.push_back(dump.substr(p, e - p));
    // 42 getters, the FLAGS title and 15 flags make 58 lines. This has to be an ASSERT, as the
    // code below indexes lines on the strength of it.
    ASSERT_EQ(lines.size(), std::size(getters) + 1 + 15);
    for (size_t i = 0; i < std::size(getters); ++i) {
        // rfind with position 0 can match only at the start, so this is a prefix test that also
        // fixes the order.
        EXPECT_EQ(lines[i].rfind(getters[i], 0), 0u) << lines[i];
        EXPECT_EQ(lines[i].find(": "), 24u) << lines[i];
    }
    // The space added to the name keeps GetPingDelay from matching GetPingDelayMin. The value
    // starts at 26, after the colon at 24 and one space.
    auto value = [&](const char* name) {
        for (const auto& l : lines)
            if (l.rfind(std::string(name) + " ", 0) == 0) return l.substr(26);
        return std::string("?");
    };
    // One of each printed type: text, integer, float as %f, byte flag.
    EXPECT_EQ(value("GetProdID"), "SBACP_16kHz_10ms");
    EXPECT_EQ(value("GetSampleRate"), "16000");
    EXPECT_EQ(value("GetFrameSize"), "160");
    EXPECT_EQ(value("GetMicGain_dB"), "0.000000");
    EXPECT_EQ(value("GetFreeze"), "0");
    EXPECT_EQ(value("GetProbeMode"), "1") << "the third dump follows the probe set-up";
    EXPECT_EQ(lines[std::size(getters)], "FLAGS: ");
    const std::vector<std::string> flags(lines.begin() + std::size(getters) + 1, lines.end());
    // Flags that are off print a dash, not 0. The four-space indent and the longest name of 19
    // characters put these colons at column 24 too.
    const std::vector<std::string> expected = {
        "    AEC_ENABLE          : 1", "    RESCUE_ENABLE       : 1", "    POSTFILTER_ENABLE   : 1",
        "    NOISE_RED_ENABLE    : 1", "    TX_EQ_ENABLE        : 1", "    SPEECH_DET_ENABLE   : 1",
        "    TX_AGC_ENABLE       : 1", "    HALF_DUPLEX_ENABLE  : -", "    RX_LIMITER_ENABLE   : 1",
        "    RX_LOSS_ENABLE      : -", "    DUALTONE_DET_ENABLE : 1", "    ADAPT_DELAY_ENABLE  : 1",
        "    TX_MUTE_ENABLE      : -", "    RX_MUTE_ENABLE      : -", "    USER_TEST_ENABLE    : -"};
    EXPECT_EQ(flags, expected);

    // Forgets the dumps made during construction, so that what is found next comes from the
    // destructor alone.
    a.root.Clear();
    aec.reset();
    ASSERT_EQ(a.Find("Reset count 0").size(), 1u);
    EXPECT_EQ(a.Find("AEC state (in destructor) \n").size(), 1u);
}

TEST(AecInfoImpl, FormatAlignsTheColons)
{
    // Names are padded to the longest one, here 4 characters, after the indent; an empty value
    // still leaves the space behind the colon.
    EXPECT_EQ(AecInfoImpl::Format({{"a", "1"}, {"long", "2"}}, "  "), "  a    : 1\n  long : 2\n");
    EXPECT_EQ(AecInfoImpl::Format({{"x", ""}}, ""), "x : \n");
}

TEST(SBACPAecDeathTest, ContractViolationsAreFatal)
{
    Aec a;
    // EXPECT_EXIT runs its statement in a child process, so each fatal exit leaves this test
    // running and the canceller below usable for two checks.
    EXPECT_EXIT(CreateSBACPAec(a.log, 0, 32000), testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion("GetFreq() == sampleRate && \"SBACPAec does not support sampling frequency differ from 16k\"", "SBACPAec.cpp", "SBACPAec"));
    // An empty list has no longest name to set the column, which is treated as a caller's error.
    EXPECT_EXIT(AecInfoImpl::Format({}, ""), testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion("i != res.end()", "SBACPAec.cpp", "Format"));
    // A maximum delay of 0 is accepted; only the rate was at fault above.
    auto aec = CreateSBACPAec(a.log, 0, 16000);
    // Two frames' worth of samples: a frame of the wrong length is refused, not split.
    std::vector<short> f(320);
    auto v = View(f.data(), 320);
    EXPECT_EXIT(aec->ProcessCapture(v), testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion("f.m_count == SamplesPerFrame()", "SBACPAec.cpp", "Process"));
    KtDsp::RawFrame<short> empty;
    EXPECT_EXIT(aec->ProcessPlayback(empty), testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion("f.m_pFrame != 0", "SBACPAec.cpp", "Process"));
}
