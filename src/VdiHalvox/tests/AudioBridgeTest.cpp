/*
 * Tests the audio bridge by the sound that arrives. Ports play DTMF digits or stay silent, the
 * microphone file carries a tone of its own, and the amplitude of one frequency in a recording
 * tells whether its source was heard there. The tests join their ports first, then release the
 * device gate, wait for two seconds of audio, remove the ports and let the bridge go before they
 * examine the samples. A linker-wrapped connect call provokes a join that fails part-way, and the
 * death tests cover the bridge's fatal assertions.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KtDsp/DtmfGenerator.h"
#include "KtLogV2/tests/LogTestRoot.h"
#include "PjMediaCore/tests/AudioCheck.h"
#include "PjMediaCore/tests/AudioTestKit.h"
#include "PjShared/PjMediaPort.h"
#include "VdiHalvox/PjSndPort.h"
#include "TestSupport/FatalAssertion.h"

using namespace PjTest;
using VdiHalvox::CreateAudioBridge;

namespace {

// Amplitude of a frequency in a signal (Hann-windowed single DFT bin).
double Amplitude(const std::vector<int16_t>& x, double f, double rate)
{
    double re = 0, im = 0;
    const double n = double(x.size());
    for (size_t i = 0; i < x.size(); ++i)
    {
        // The window fades both ends to zero, so a strong tone that does not fit a whole number of
        // periods leaks little into the other frequencies measured.
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / (n - 1));
        re += w * x[i] * std::cos(2 * M_PI * f * double(i) / rate);
        im -= w * x[i] * std::sin(2 * M_PI * f * double(i) / rate);
    }
    // The Hann weights add up to about n / 2 and a sine of amplitude A puts half of itself into
    // the bin, giving A * n / 4; the factor 4 / n returns A, so 8000 in the signal reads as about
    // 8000.
    return 4 * std::sqrt(re * re + im * im) / n;
}

// An 8 kHz port that plays DTMF digits (when given) and records what it hears.
struct RulePort
{
    KtLogV2::Log& log;
    KtDsp::DtmfGenerator gen;
    std::string digits;
    std::mutex m;
    std::vector<int16_t> heard;
    // Declared last and so destroyed first, while the generator, mutex and buffer its callbacks
    // use through this still exist.
    std::unique_ptr<PjShared::PjMediaPort> port;

    RulePort(KtLogV2::Log& l, const std::string& d) : log(l), gen(Profile()), digits(d)
    {
        // Stays empty for a port without digits, which is then given no source callback.
        PjShared::FrameFn get;
        if (!digits.empty())
            get = [this](const KtDsp::RawFrame<short>& f) {
                for (unsigned i = 0; i < f.m_count; ++i)
                {
                    // Refilled whenever it runs dry, so the digit repeats for as long as frames
                    // are asked for.
                    if (gen.SamplesLeft() == 0) gen.Add(digits);
                    f.m_pFrame[i] = short(gen.NextSample());
                }
                return true;
            };
        const PjShared::FrameFn put = [this](const KtDsp::RawFrame<short>& f) {
            // Frames arrive on another thread while the test polls Heard(), and insert may move
            // the buffer. The tests read heard without the lock only once the bridge is destroyed.
            std::lock_guard<std::mutex> lock(m);
            heard.insert(heard.end(), f.m_pFrame, f.m_pFrame + f.m_count);
            return true;
        };
        port.reset(new PjShared::PjMediaPort(PjShared::PjMediaParams(log, PjShared::PjAudioParams{}, get, put), "T"));
    }
    static KtDsp::DtmfGeneratorProfile Profile()
    {
        KtDsp::DtmfGeneratorProfile p;
        p.level = -10;
        return p;
    }
    size_t Heard()
    {
        std::lock_guard<std::mutex> lock(m);
        return heard.size();
    }
};

// Above the highest DTMF frequency (1633 Hz) and below 4000 Hz, the limit of an 8 kHz port, so it
// survives the conversion and cannot be mistaken for a digit.
constexpr double c_micFreq = 2500;  // only the microphone WAV carries it

// Which call of the conference's connect fails (1 = the next one; 0 = none): the test
// executable is linked with this in place of the real call (--wrap).
std::atomic<int> g_failConnectCall{0};

} // namespace

extern "C" pj_status_t __real_pjmedia_conf_connect_port(pjmedia_conf* conf, unsigned src, unsigned sink, int adj);
extern "C" pj_status_t __wrap_pjmedia_conf_connect_port(pjmedia_conf* conf, unsigned src, unsigned sink, int adj)
{
    int n = g_failConnectCall.load();
    // A failed exchange reloads n, so concurrent calls each take their own count; after success n
    // keeps the value before the decrement. Starting from 4, the calls see 4, 3, 2 and 1: three
    // pass, the fourth fails, and the counter rests at 0, where later calls pass.
    while (n > 0 && !g_failConnectCall.compare_exchange_weak(n, n - 1)) {}
    if (n == 1) return PJ_ENOMEM;
    return __real_pjmedia_conf_connect_port(conf, src, sink, adj);
}

// Who hears whom, by audio: a rule-15 port playing "1" (697 + 1209 Hz), a rule-8
// port that only listens, a rule-3 port playing "9" (852 + 1477 Hz), the microphone
// WAV at 2500 Hz and the speaker WAV.
TEST(AudioBridge, ConnectionRulesByAudio)
{
    KtLogV2::TestSupport::CapturingRoot logRoot;
    KtLogV2::Log log{logRoot.R(), "Bridge"};
    FileDevices files(Tone(c_micFreq, 48000, 48000 * 4), 48000);
    ASSERT_TRUE(files.micWritten);
    const std::string& spk = files.spk;
    DeviceStartGate gate;
    Endpoint ep;
    // Declared outside the bridge's scope, so the ports outlive the bridge that calls them.
    RulePort stream(log, "1"), detector(log, ""), player(log, "9");
    {
        auto bridge = CreateAudioBridge(ep.endpt, PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV, PJMEDIA_AUD_DEFAULT_CAPTURE_DEV);
        const int s1 = bridge->AddPort(stream.port->Port(), 15);
        const int s2 = bridge->AddPort(detector.port->Port(), 8);
        const int s3 = bridge->AddPort(player.port->Port(), 3);
        gate.Release();
        // 16000 samples are two seconds at 8 kHz, just what first2s needs from a port's recording.
        ASSERT_TRUE(WaitFor([&] { return detector.Heard() >= 16000 && stream.Heard() >= 16000; }));
        // Required before the scope ends: destroying the bridge with a port still in it is fatal,
        // as the death test below shows.
        for (int s : {s1, s2, s3}) bridge->RemovePort(s);
    }
    // Leaves out the first tenth of a second, where the sound is still starting: samples 800 to
    // 15999 at 8 kHz, 4800 to 95999 at 48 kHz.
    auto first2s = [](const std::vector<int16_t>& v, size_t rate) {
        return std::vector<int16_t>(v.begin() + std::ptrdiff_t(rate / 10), v.begin() + std::ptrdiff_t(rate * 2));
    };
    const std::vector<int16_t> atStream = first2s(stream.heard, 8000);
    const std::vector<int16_t> atDetector = first2s(detector.heard, 8000);
    const std::vector<int16_t> atSpeaker = first2s(ReadWav(spk), 48000);
    struct Case { const char* who; const std::vector<int16_t>* sig; double rate; double freq; bool present; };
    // 1209 Hz occurs only in "1" and 1477 Hz only in "9", so one frequency is enough to identify
    // each playing port.
    const Case cases[] = {
        {"stream hears the mic", &atStream, 8000, c_micFreq, true},
        {"stream hears the player", &atStream, 8000, 1477, true},
        {"stream does not hear itself", &atStream, 8000, 1209, false},
        {"detector never hears the mic", &atDetector, 8000, c_micFreq, false},
        {"detector hears the stream", &atDetector, 8000, 1209, true},
        {"detector hears the player", &atDetector, 8000, 1477, true},
        {"speaker plays the player", &atSpeaker, 48000, 1477, true},
        {"speaker plays the stream", &atSpeaker, 48000, 1209, true},
        {"speaker does not play the mic", &atSpeaker, 48000, c_micFreq, false},
    };
    for (const Case& c : cases)
    {
        const double a = Amplitude(*c.sig, c.freq, c.rate);
        // The wide gap between 1000 and 50 leaves room for level changes in resampling and mixing
        // on one side and for leakage and rounding on the other.
        if (c.present)
            EXPECT_GT(a, 1000) << c.who;
        else
            EXPECT_LT(a, 50) << c.who;
    }
}

// The microphone's level in the bridge: 0.5 halves it (adjustment -64), 0.0 mutes it.
TEST(AudioBridge, MicLevel)
{
    KtLogV2::TestSupport::CapturingRoot logRoot;
    KtLogV2::Log log{logRoot.R(), "Bridge"};
    TempDir dir;
    const std::string mic = dir.File("mic.wav");
    ASSERT_TRUE(WriteWav(mic, Tone(c_micFreq, 48000, 48000 * 4), 48000));
    struct Case { float level; double amp; };
    for (const Case& c : {Case{1.0f, 8000}, Case{0.5f, 4000}, Case{0.0f, 0}})
    {
        // Made anew for each level and declared before the endpoint and bridge, so the settings
        // are undone only after both are gone.
        EnvGuard env{{"HALVOX_AUDIO_BACKEND", "file"}, {"HALVOX_AUDIO_PACING", "fast"},
                     {"HALVOX_AUDIO_MIC_FILE", mic.c_str()}};
        DeviceStartGate gate;
        Endpoint ep;
        RulePort stream(log, "");
        {
            auto bridge = CreateAudioBridge(ep.endpt, PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV, PJMEDIA_AUD_DEFAULT_CAPTURE_DEV);
            // Set before the port joins, so the level must also hold for connections made later.
            bridge->SetMicLevel(c.level);
            const int s = bridge->AddPort(stream.port->Port(), 15);
            gate.Release();
            ASSERT_TRUE(WaitFor([&] { return stream.Heard() >= 16000; }));
            bridge->RemovePort(s);
        }
        const std::vector<int16_t> heard(stream.heard.begin() + 800, stream.heard.begin() + 16000);
        // The tolerance is 420 at 8000, 220 at 4000 and 20 for the muted case; without the fixed
        // 20, mute would demand an amplitude of exactly 0.
        EXPECT_NEAR(Amplitude(heard, c_micFreq, 8000), c.amp, c.amp * 0.05 + 20) << c.level;
    }
}

// Without a capture device the sound port only plays: streams still join with rule 15,
// hear no microphone, and are heard on the speaker.
TEST(AudioBridge, NoMicrophoneGivesPlaybackOnly)
{
    KtLogV2::TestSupport::CapturingRoot logRoot;
    KtLogV2::Log log{logRoot.R(), "Bridge"};
    TempDir dir;
    const std::string spk = dir.File("spk.wav");
    EnvGuard env{{"HALVOX_AUDIO_BACKEND", "file"}, {"HALVOX_AUDIO_PACING", "fast"},
                 {"HALVOX_AUDIO_MIC_NAME", ""}, {"HALVOX_AUDIO_SPK_FILE", spk.c_str()}};
    DeviceStartGate gate;
    Endpoint ep;
    // Asked after the endpoint is made, since the count covers the devices the media core knows.
    EXPECT_EQ(VdiHalvox::MicCount(), 0u);
    RulePort stream(log, "1");
    {
        auto bridge = CreateAudioBridge(ep.endpt, PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV, PJMEDIA_AUD_INVALID_DEV);
        const int s = bridge->AddPort(stream.port->Port(), 15);
        gate.Release();
        ASSERT_TRUE(WaitFor([&] { return stream.Heard() >= 16000; }));
        bridge->RemovePort(s);
    }
    const std::vector<int16_t> heard(stream.heard.begin(), stream.heard.begin() + 16000);
    // The stream is alone in the bridge and does not hear itself, so the peak is compared with 0
    // itself and not with a leakage threshold.
    EXPECT_EQ(*std::max_element(heard.begin(), heard.end()), 0);
    const std::vector<int16_t> out = ReadWav(spk);
    // Two seconds at 48 kHz; the iterators below reach that far, so a shorter file has to stop the
    // test here.
    ASSERT_GE(out.size(), 96000u);
    EXPECT_GT(Amplitude(std::vector<int16_t>(out.begin() + 4800, out.begin() + 96000), 1209, 48000), 1000);
}

// A port whose join fails part-way (here at its last connection, after the microphone
// already sends to it) leaves the conference before AddPort throws: its owner then
// destroys it, so the device thread must never call it again.
TEST(AudioBridge, PortWhoseJoinFailsLeavesTheConference)
{
    KtLogV2::TestSupport::CapturingRoot logRoot;
    KtLogV2::Log log{logRoot.R(), "Bridge"};
    FileDevices files(Tone(c_micFreq, 48000, 48000 * 4), 48000);
    ASSERT_TRUE(files.micWritten);
    DeviceStartGate gate;
    Endpoint ep;
    RulePort stream(log, "1"), failing(log, "9");
    {
        auto bridge = CreateAudioBridge(ep.endpt, PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV, PJMEDIA_AUD_DEFAULT_CAPTURE_DEV);
        const int s = bridge->AddPort(stream.port->Port(), 15);
        // Rule 15 beside the sound card and one stream: four connections, the last fails.
        g_failConnectCall = 4;
        EXPECT_ANY_THROW(bridge->AddPort(failing.port->Port(), 15));
        // Zero shows that the fourth connect was reached, so the throw came from the last
        // connection and not from an earlier step.
        EXPECT_EQ(g_failConnectCall.load(), 0);
        gate.Release();
        ASSERT_TRUE(WaitFor([&] { return stream.Heard() >= 16000; }));
        bridge->RemovePort(s);
    }
    // The gate opened only after the failed join, so a single sample here would mean that the port
    // was still in the conference.
    EXPECT_EQ(failing.Heard(), 0u);
    const std::vector<int16_t> atStream(stream.heard.begin() + 800, stream.heard.begin() + 16000);
    // Undoing the failed join must leave the connections of the first stream as they were.
    EXPECT_GT(Amplitude(atStream, c_micFreq, 8000), 1000);
    EXPECT_LT(Amplitude(atStream, 1477, 8000), 50) << "the failed port's tone reached the stream";
}

namespace {

void LeavePortInBridge()
{
    KtLogV2::TestSupport::CapturingRoot logRoot;
    KtLogV2::Log log{logRoot.R(), "Bridge"};
    EnvGuard env{{"HALVOX_AUDIO_BACKEND", "null"}};
    Endpoint ep;
    RulePort p(log, "1");
    auto bridge = CreateAudioBridge(ep.endpt, PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV, PJMEDIA_AUD_DEFAULT_CAPTURE_DEV);
    bridge->AddPort(p.port->Port(), 3);
    // Reset by hand while the port is still joined, so the assertion in the bridge's destructor
    // ends the process here.
    bridge.reset();
}

void RemoveUnknownSlot()
{
    EnvGuard env{{"HALVOX_AUDIO_BACKEND", "null"}};
    Endpoint ep;
    auto bridge = CreateAudioBridge(ep.endpt, PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV, PJMEDIA_AUD_DEFAULT_CAPTURE_DEV);
    // No port was added, so slot 5 was never handed out.
    bridge->RemovePort(5);
}

} // namespace

TEST(AudioBridgeDeath, PortLeftInBridgeOrUnknownSlot)
{
    // This style starts the test program afresh for the child instead of continuing in a bare
    // fork, which would copy only the calling thread of a process that may have several.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The one slot allowed to remain is the sound card's own. The matcher names the assertion's
    // expression, source file and function, so renaming one of them in the bridge means changing
    // it here too.
    EXPECT_EXIT(LeavePortInBridge(), testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion("m_slots.size() == 1", "PjSndPort.cpp", "~PjConf"));
    EXPECT_EXIT(RemoveUnknownSlot(), testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion("i != m_slots.end()", "PjSndPort.cpp", "RemovePort"));
}
