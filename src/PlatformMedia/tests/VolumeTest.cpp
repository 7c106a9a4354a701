#include <gtest/gtest.h>

#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <regex>

#include "PjMediaCore/Linux/PulseConnection.h"
#include "PlatformMedia/PlatformAudioDeviceVolume.h"
#include "PlatformMedia/PlatformAudioImplBase.h"
#include "PlatformMediaTestSupport.h"
#include "PulseTestServer.h"
#include "iCore/MsgThread.h"

using namespace PlatformMedia;

namespace {

// One of the program's own streams (this process) on a device, open while it lives.
class OwnStream
{
public:
    OwnStream(bool playback, const char* device)
    {
        const pa_sample_spec spec{PA_SAMPLE_S16LE, 8000, 1};
        int err = 0;
        m_s = pa_simple_new(nullptr, "VolumeTest", playback ? PA_STREAM_PLAYBACK : PA_STREAM_RECORD, device,
                            "own", &spec, nullptr, nullptr, &err);
        if (!m_s) throw std::runtime_error(std::string("pa_simple_new: ") + pa_strerror(err));
    }
    ~OwnStream() { pa_simple_free(m_s); }

private:
    pa_simple* m_s;
};

// "<volume percent> <mute yes|no>" of the only sink input (or source output), read by pactl.
std::string PactlState(const PulseTest::PulseTestServer& server, const char* what = "sink-inputs")
{
    std::string all = server.Pactl(std::string("list ") + what);
    // Our stream's block (modules have streams too).
    size_t at = all.find("application.name = \"VolumeTest\"");
    if (at == std::string::npos) return "none";
    size_t begin = all.rfind(" #", at);
    std::string out = all.substr(begin, at - begin);
    std::smatch m, mute;
    std::regex vol(R"(Volume: [^\n]*?(\d+)%)"), mu(R"(Mute: (yes|no))");
    if (!std::regex_search(out, m, vol) || !std::regex_search(out, mute, mu)) return "none";
    return m[1].str() + " " + mute[1].str();
}

std::string SinkInputIndex(const PulseTest::PulseTestServer& server)
{
    std::string all = server.Pactl("list sink-inputs");
    size_t at = all.find("application.name = \"VolumeTest\"");
    size_t begin = all.rfind(" #", at) + 2;
    return all.substr(begin, all.find('\n', begin) - begin);
}

// Moves our stream to the sink as a user would and waits until the server has it there.
// PipeWire's session manager loses a move that comes while it still settles the
// stream's link (its "follow the default" write lands after the move, or the link to
// be moved is not active yet) and leaves the stream where it was: the move is asked
// again until it holds. Asking again moves nothing twice.
bool MoveStream(const PulseTest::PulseTestServer& server, const std::string& sink)
{
    const std::string index = SinkInputIndex(server);
    std::smatch m;
    const std::string sinks = server.Pactl("list short sinks");
    if (!std::regex_search(sinks, m, std::regex("(?:^|\n)(\\d+)\t" + sink + "\t"))) return false;
    const std::string want = "Sink: " + m[1].str() + "\n";
    auto there = [&] {
        const std::string all = server.Pactl("list sink-inputs");
        const size_t block = all.find("Sink Input #" + index + "\n");
        return block != std::string::npos && all.find(want, block) == all.find("Sink: ", block);
    };
    const auto deadline = std::chrono::steady_clock::now() + TestSupport::c_eventDeadline;
    do {
        server.Pactl("move-sink-input " + index + " " + sink);
        if (PulseTest::WaitUntil(there, 1000)) return true;
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

class VolumeTest : public testing::Test
{
protected:
    // The answers for devices the volume cannot serve: no volume, no boost, no set, no
    // subscription.
    void ExpectNeutralAnswers(const wchar_t* speaker, const wchar_t* mic)
    {
        EXPECT_FLOAT_EQ(m_vol.GetVolume(adtSpeakers, speaker), -1.0f);
        EXPECT_FALSE(m_vol.SetVolume(adtSpeakers, speaker, 0.5f));
        EXPECT_FLOAT_EQ(m_vol.GetSystemBoost(adtMicrophone, mic), -1.0f);
        iCore::MsgThread thread("Engine");
        EXPECT_THROW(m_vol.SubscribeVolume(thread.CreateContext(), adtSpeakers, speaker,
                                           [](const AudioDeviceVolumeInfo&) {}),
                     PlatformMediaImpl::AudioDeviceError);
    }

    PulseTest::PulseTestServer m_server;
    AudioDeviceVolume m_vol;
};

TEST_F(VolumeTest, SetsTheProgramsOwnStreamClampedMutingAtZero)
{
    // No stream yet: the value is kept and applied when the stream opens.
    EXPECT_TRUE(m_vol.SetVolume(adtSpeakers, L"Speakers", 0.4f));
    EXPECT_FLOAT_EQ(m_vol.GetVolume(adtSpeakers, L"Speakers"), 0.4f);
    OwnStream own(true, "spk");
    ASSERT_TRUE(PulseTest::WaitUntil([&] { return PactlState(m_server) == "40 no"; })) << PactlState(m_server);

    struct Step { float set; std::string pactl; float read; };
    const Step steps[] = {
        {1.7f, "100 no", 1.0f},
        {-0.2f, "0 yes", 0.0f},
        {0.25f, "25 no", 0.25f},
        {0.0f, "0 yes", 0.0f},
        {0.5f, "50 no", 0.5f},
    };
    for (const Step& s : steps) {
        EXPECT_TRUE(m_vol.SetVolume(adtSpeakers, L"Speakers", s.set)) << s.set;
        EXPECT_EQ(PactlState(m_server), s.pactl) << s.set;
        EXPECT_NEAR(m_vol.GetVolume(adtSpeakers, L"Speak"), s.read, 0.001) << s.set;
    }
    // The device's own volume is never touched.
    EXPECT_NE(m_server.Pactl("get-sink-volume spk").find("100%"), std::string::npos);
}

TEST_F(VolumeTest, AStreamMovedToAnotherDeviceTakesTheLevelKeptForIt)
{
    EXPECT_TRUE(m_vol.SetVolume(adtSpeakers, L"MicFeed", 0.7f));  // no stream there: kept
    OwnStream own(true, "spk");
    EXPECT_TRUE(m_vol.SetVolume(adtSpeakers, L"Speakers", 0.4f));
    EXPECT_EQ(PactlState(m_server), "40 no");
    ASSERT_TRUE(MoveStream(m_server, "micfeed"));
    EXPECT_TRUE(PulseTest::WaitUntil([&] { return PactlState(m_server) == "70 no"; })) << PactlState(m_server);
    EXPECT_NEAR(m_vol.GetVolume(adtSpeakers, L"MicFeed"), 0.7f, 0.001);
    ASSERT_TRUE(MoveStream(m_server, "spk"));
    EXPECT_TRUE(PulseTest::WaitUntil([&] { return PactlState(m_server) == "40 no"; })) << PactlState(m_server);
}

TEST_F(VolumeTest, MicrophoneVolumeIsTheOwnCaptureStreams)
{
    OwnStream own(false, "mic");
    EXPECT_TRUE(m_vol.SetVolume(adtMicrophone, L"Microphone", 0.3f));
    EXPECT_EQ(PactlState(m_server, "source-outputs"), "30 no");
    EXPECT_NEAR(m_vol.GetVolume(adtMicrophone, L"Microphone"), 0.3f, 0.001);
    EXPECT_FLOAT_EQ(m_vol.GetSystemBoost(adtMicrophone, L"Microphone"), 0.0f);
}

TEST_F(VolumeTest, UnknownNamesGiveNeutralAnswers)
{
    ExpectNeutralAnswers(L"Headset", L"Headset");
}

TEST_F(VolumeTest, AServerThatStopsAnsweringGivesNeutralAnswersAfterTheDeadline)
{
    OwnStream own(true, "spk");
    PjMediaCore::SetPulseDeadlineMs(300);
    m_server.Freeze();
    ExpectNeutralAnswers(L"Speakers", L"Microphone");
    PulseTest::CapturedLog log;
    EXPECT_FALSE(m_vol.MuteOtherSounds(log.R(), L"Speakers"));
    EXPECT_FALSE(AudioDeviceManager::IsSupported());
    m_server.Thaw();
    PjMediaCore::SetPulseDeadlineMs(unsigned(TestSupport::c_eventDeadline.count()));
    // Once the server answers again, so do we.
    ASSERT_TRUE(PulseTest::WaitUntil([] { return !PjMediaCore::PulseServerStalled(); }));
    EXPECT_TRUE(m_vol.SetVolume(adtSpeakers, L"Speakers", 0.5f));
    EXPECT_NEAR(m_vol.GetVolume(adtSpeakers, L"Speakers"), 0.5f, 0.001);
}

// A stopped server costs the first call its deadline; every call after it answers at
// once, from what the server told last, until the server answers again.
TEST_F(VolumeTest, AStoppedServerCostsOneDeadlineAndWhatIsKnownAnswersMeanwhile)
{
    OwnStream own(true, "spk");
    AudioDeviceManager devices;
    ASSERT_TRUE(m_vol.SetVolume(adtSpeakers, L"Speakers", 0.4f));
    EXPECT_NEAR(m_vol.GetVolume(adtSpeakers, L"Speakers"), 0.4f, 0.001);
    const AudioDevices listed = devices.GetDevices(adtAny);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_TRUE(devices.ServerAnswers());

    PjMediaCore::SetPulseDeadlineMs(300);
    m_server.Freeze();
    EXPECT_FALSE(m_vol.SetVolume(adtSpeakers, L"Speakers", 0.9f));
    EXPECT_TRUE(PjMediaCore::PulseServerStalled());
    EXPECT_TRUE(PlatformMedia::SoundServerStalled());
    // A call that waited now would outlast the test's patience.
    PjMediaCore::SetPulseDeadlineMs(3600 * 1000);
    EXPECT_FALSE(devices.ServerAnswers());
    EXPECT_EQ(devices.GetDevices(adtAny).size(), listed.size());
    EXPECT_EQ(devices.GetDevices(adtMicrophone).size(), 1u);
    EXPECT_NEAR(m_vol.GetVolume(adtSpeakers, L"Speakers"), 0.4f, 0.001);
    EXPECT_FALSE(m_vol.SetVolume(adtSpeakers, L"Speakers", 0.9f));
    EXPECT_FLOAT_EQ(m_vol.GetVolume(adtMicrophone, L"Microphone"), -1.0f);  // never read: unknown
    EXPECT_FLOAT_EQ(m_vol.GetVolume(adtSpeakers, L"Headset"), -1.0f);
    EXPECT_FALSE(AudioDeviceManager::IsSupported());  // a new connection waits for nothing either

    m_server.Thaw();
    ASSERT_TRUE(PulseTest::WaitUntil([] { return !PjMediaCore::PulseServerStalled(); }));
    PjMediaCore::SetPulseDeadlineMs(unsigned(TestSupport::c_eventDeadline.count()));
    EXPECT_TRUE(devices.ServerAnswers());
    EXPECT_TRUE(m_vol.SetVolume(adtSpeakers, L"Speakers", 0.9f));
    EXPECT_EQ(PactlState(m_server), "90 no");
}

TEST_F(VolumeTest, OutsideChangesAreReportedOnTheOwnersThreadOwnWritesAreNot)
{
    OwnStream own(true, "spk");
    iCore::MsgThread thread("Engine");
    std::mutex mutex;
    std::vector<AudioDeviceVolumeInfo> reports;
    std::atomic<bool> onOwnerThread{true};
    ObserverHandle h = m_vol.SubscribeVolume(thread.CreateContext(), adtSpeakers, L"Speakers",
                                             [&](const AudioDeviceVolumeInfo& i) {
                                                 if (!thread.InCurrentThreadContext()) onOwnerThread = false;
                                                 std::lock_guard<std::mutex> lock(mutex);
                                                 reports.push_back(i);
                                             });
    ASSERT_TRUE(h);
    auto count = [&] { std::lock_guard<std::mutex> lock(mutex); return reports.size(); };
    const std::string idx = SinkInputIndex(m_server);

    // Our writes come first; the outside change after them must be the first report.
    EXPECT_TRUE(m_vol.SetVolume(adtSpeakers, L"Speakers", 0.6f));
    EXPECT_TRUE(m_vol.SetVolume(adtSpeakers, L"Speakers", 0.0f));
    EXPECT_TRUE(m_vol.SetVolume(adtSpeakers, L"Speakers", 0.8f));
    m_server.Pactl("set-sink-input-volume " + idx + " 30%");
    ASSERT_TRUE(PulseTest::WaitUntil([&] { return count() >= 1; }));
    EXPECT_TRUE(m_vol.SetVolume(adtSpeakers, L"Speakers", 0.9f));
    m_server.Pactl("set-sink-input-mute " + idx + " 1");
    ASSERT_TRUE(PulseTest::WaitUntil([&] { return count() >= 2; }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[0].type, adtSpeakers);
        EXPECT_EQ(reports[0].deviceId, L"spk");
        EXPECT_NEAR(reports[0].volume, 0.3f, 0.001);
        EXPECT_FLOAT_EQ(reports[1].volume, 0.0f);
    }
    EXPECT_TRUE(onOwnerThread);
    // The value seen outside is what the program reads.
    EXPECT_FLOAT_EQ(m_vol.GetVolume(adtSpeakers, L"Speakers"), 0.0f);

    // After the handle is dropped nothing more arrives, even for changes already seen.
    h.reset();
    m_server.Pactl("set-sink-input-mute " + idx + " 0");
    ObserverHandle probe = m_vol.SubscribeVolume(thread.CreateContext(), adtSpeakers, L"Speakers",
                                                 [&](const AudioDeviceVolumeInfo&) { std::lock_guard<std::mutex> lock(mutex); reports.push_back({}); });
    m_server.Pactl("set-sink-input-volume " + idx + " 70%");
    ASSERT_TRUE(PulseTest::WaitUntil([&] { return count() >= 3; }));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[2].type, adtUnknown);  // the probe's, not the dropped observer's
}

// The gain correction: reading, last level set, delta, minimum -> level set (none: -).
TEST(AgcLevelCtrlTest, CorrectionTable)
{
    struct Case { int last; int reading; int delta; int minLevel; int expectSet; };
    const Case cases[] = {
        {40, 47, 5, 20, 45},   // within 15 points of our last level: counts as 40
        {40, 70, 5, 20, 75},   // moved outside: the reading is the base
        {40, 40, -30, 20, 20}, // floor at the minimum
        {40, 42, 0, 20, -1},   // no change: log line only
        {-1, 10, 5, 0, 15},    // nothing set yet: a low first reading is used as it is
        {-1, 0, 5, 0, 5},
        {-1, -1, 5, 0, -1},    // level unknown: nothing
        {40, -1, 5, 0, -1},    // level unknown after ours: nothing
        {40, 120, 5, 0, 125},  // no upper bound here
    };
    PulseTest::CapturedLog log;
    iCore::MsgThread thread("Agc");
    for (const Case& c : cases) {
        int reading = 0;
        std::vector<int> sets;
        std::unique_ptr<AgcLevelCtrl> agc;
        thread.CreateContext().RunSync([&] {
            agc = std::make_unique<AgcLevelCtrl>(log.R(), [&] { return reading; }, [&](int v) { sets.push_back(v); });
            if (c.last >= 0) {
                // From 0 by +last: the object has then set c.last itself.
                agc->CorrectMicGain(c.last, 0);
                ASSERT_EQ(sets, std::vector<int>{c.last});
                sets.clear();
            }
            reading = c.reading;
            agc->CorrectMicGain(c.delta, c.minLevel);
            agc.reset();
        }, 10000);
        std::vector<int> expected;
        if (c.expectSet >= 0) expected.push_back(c.expectSet);
        EXPECT_EQ(sets, expected) << c.last << " " << c.reading << " " << c.delta << " " << c.minLevel;
    }
    // The line the correction writes.
    EXPECT_EQ(log.sink->Count("On AgcCorrectrion: currLevel=40% delta=5% setNew=45%"), 1);
    EXPECT_EQ(log.sink->Count("On AgcCorrectrion: currLevel=40% delta=0% setNew=40%"), 1);
}

TEST(AgcLevelCtrlTest, ACallFromAnotherThreadRunsOnTheObjectsThread)
{
    PulseTest::CapturedLog log;
    iCore::MsgThread thread("Agc");
    std::atomic<int> set{-1};
    std::atomic<bool> onThread{false};
    std::unique_ptr<AgcLevelCtrl> agc;
    thread.CreateContext().RunSync([&] {
        agc = std::make_unique<AgcLevelCtrl>(log.R(), [] { return 30; }, [&](int v) {
            onThread = thread.InCurrentThreadContext();
            set = v;
        });
    }, 10000);
    agc->CorrectMicGain(10, 0);
    ASSERT_TRUE(PulseTest::WaitUntil([&] { return set.load() == 40; }));
    EXPECT_TRUE(onThread);
    thread.CreateContext().RunSync([&] { agc.reset(); }, 10000);
}

} // namespace
