// The engine's microphone level in percent over the system volume, the lists it sends,
// and the volume stand-in; the level settings also on a real PulseAudio server.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KtLogV2/tests/LogTestRoot.h"
#include "PlatformMedia/tests/PulseTestServer.h"
#include "VdiHalvox/DeviceControl.h"

using namespace VdiHalvox;

namespace {

// A volume control that answers a fixed read and records the sets.
struct FixedVolume : AudioDeviceVolumeDummy
{
    // The default -1 is also what AudioDeviceVolumeDummy returns, and ReadMicLevel is expected to
    // log an error for it.
    float read = -1.0f;
    bool setOk = true;
    std::vector<float> sets;
    float GetVolume(PlatformMedia::AudioDeviceType, const std::wstring&) override { return read; }
    bool SetVolume(PlatformMedia::AudioDeviceType, const std::wstring&, float v) override
    {
        // Recorded before the result is returned, so a refused set leaves an entry too; the Failed
        // case in SetMicLevelClamps counts on that.
        sets.push_back(v);
        return setOk;
    }
};

struct Logged
{
    KtLogV2::TestSupport::CapturingRoot root;
    // Built from root, so it must stay declared after it: members are initialised in declaration
    // order and destroyed in reverse.
    KtLogV2::Log log{root.R(), "Halvox"};
    // Without the log's own records about its nodes.
    std::vector<std::string> Lines()
    {
        std::vector<std::string> out;
        // With position 0, rfind can match only at the start of the line, so "LogInfo|" records
        // are dropped while "Info|" records stay.
        for (const std::string& l : root.Lines())
            if (l.rfind("LogInfo|", 0) != 0) out.push_back(l);
        return out;
    }
};

TEST(DeviceControl, ReadMicLevelTruncates)
{
    struct Case { float volume; int level; bool error; };
    // 0.999 is 99.9 percent and must give 99, where rounding would give 100. A failed read of -1
    // is not clamped: it comes back as -100, along with the error record.
    const Case cases[] = {{0.999f, 99, false}, {1.0f, 100, false}, {0.5f, 50, false},
                          {0.0f, 0, false},    {-1.0f, -100, true}};
    for (const Case& c : cases) {
        Logged l;
        FixedVolume vol;
        vol.read = c.volume;
        EXPECT_EQ(c.level, ReadMicLevel(vol, l.log, L"Mic")) << c.volume;
        const std::vector<std::string> expected =
            c.error ? std::vector<std::string>{"Error|R.Halvox|Unable to get device (Mic) volume."}
                    : std::vector<std::string>{};
        EXPECT_EQ(expected, l.Lines()) << c.volume;
    }
}

TEST(DeviceControl, SetMicLevelClamps)
{
    struct Case { int percent; bool ok; float set; const char* line; };
    // The percent is clamped before it is scaled and logged: 150 becomes 100, is set as 1.0 and
    // appears in the log as 100%. A refused set changes the record from Info to Error.
    const Case cases[] = {
        {150, true, 1.0f, "Info|R.Halvox|Set mic level 100% Mic:'Mic' Result: Success"},
        {-5, true, 0.0f, "Info|R.Halvox|Set mic level 0% Mic:'Mic' Result: Success"},
        {42, true, 0.42f, "Info|R.Halvox|Set mic level 42% Mic:'Mic' Result: Success"},
        {42, false, 0.42f, "Error|R.Halvox|Set mic level 42% Mic:'Mic' Result: Failed"},
    };
    for (const Case& c : cases) {
        Logged l;
        FixedVolume vol;
        vol.setOk = c.ok;
        SetMicLevel(vol, l.log, L"Mic", c.percent);
        // Fatal, because the next line reads the first element.
        ASSERT_EQ(1u, vol.sets.size());
        EXPECT_FLOAT_EQ(c.set, vol.sets[0]);
        EXPECT_EQ(std::vector<std::string>{c.line}, l.Lines());
    }
}

TEST(DeviceControl, DummyGivesNothing)
{
    AudioDeviceVolumeDummy dummy;
    // Runs each function at once on the calling thread and ignores the int, so no message loop is
    // needed.
    Utils::ThreadContext ctx{[](const boost::function<void()>& fn, int) { fn(); }, true};
    EXPECT_FALSE(SubscribeSpkVolume(dummy, ctx, L"Speakers", [](const PlatformMedia::AudioDeviceVolumeInfo&) {}));
    EXPECT_FLOAT_EQ(-1.0f, dummy.GetVolume(PlatformMedia::adtSpeakers, L"Speakers"));
    EXPECT_FALSE(dummy.SetVolume(PlatformMedia::adtSpeakers, L"Speakers", 0.5f));
}

TEST(DeviceControl, ListMessageKeepsOrderAndDefault)
{
    // The constructor flag comes out as m_input. The default is reported as a position in the
    // list: "Mic B" is added second with true, which gives 1.
    AudioDevList mics(true);
    mics.Add(L"pjA", L"Mic A", false);
    mics.Add(L"pjB", L"Mic B", true);
    const HalvoxControl::AudioDeviceList m = ToAudioDeviceList(mics);
    ASSERT_EQ(2u, m.m_devices.size());
    EXPECT_EQ(L"pjB", m.m_devices[1].m_pjName);
    EXPECT_EQ(L"Mic B", m.m_devices[1].m_uiName);
    EXPECT_TRUE(m.m_input);
    EXPECT_EQ(1, m.m_default);
    // With no devices there is no position to report, so the default is -1.
    const HalvoxControl::AudioDeviceList none = ToAudioDeviceList(AudioDevList(false));
    EXPECT_TRUE(none.m_devices.empty());
    EXPECT_FALSE(none.m_input);
    EXPECT_EQ(-1, none.m_default);
}

// The pactl block of this process's record stream ("LevelTest").
std::string OwnSourceOutput(const PulseTest::PulseTestServer& server)
{
    // Finds the application name, then goes back to the nearest " #", where pactl starts an entry.
    // The result runs from there up to the name, which covers the index and the volume line. It is
    // empty when the stream is not listed.
    const std::string all = server.Pactl("list source-outputs");
    const size_t at = all.find("application.name = \"LevelTest\"");
    if (at == std::string::npos) return {};
    const size_t begin = all.rfind(" #", at);
    return all.substr(begin, at - begin);
}

int SourceOutputPercent(const PulseTest::PulseTestServer& server)
{
    std::smatch m;
    const std::string block = OwnSourceOutput(server);
    // The lazy match stays on one line and stops at the first percentage, so "Volume: mono: 24248
    // / 37%" gives 37. The -1 for a missing stream or volume cannot be mistaken for a level.
    if (!std::regex_search(block, m, std::regex(R"(Volume: [^\n]*?(\d+)%)"))) return -1;
    return std::stoi(m[1].str());
}

TEST(DeviceControl, MicLevelOnPulseAudio)
{
    // Declared first so that it outlives the stream and the volume control, which are clients of
    // it.
    PulseTest::PulseTestServer server;
    const pa_sample_spec spec{PA_SAMPLE_S16LE, 8000, 1};
    int err = 0;
    // The level is checked on this process's own record stream, so one must be open before any
    // level is set. The name "LevelTest" is what OwnSourceOutput searches for.
    pa_simple* rec = pa_simple_new(nullptr, "LevelTest", PA_STREAM_RECORD, "mic", "own", &spec, nullptr, nullptr, &err);
    ASSERT_TRUE(rec) << pa_strerror(err);
    {
        // This block ends the volume control and its log before the stream is freed.
        Logged l;
        std::unique_ptr<PlatformMedia::IAudioDeviceVolumeCtrl> vol = CreateVolumeCtrl(l.log);
        // The dummy reaches no server, so the level checks make sense only with a real control.
        ASSERT_FALSE(dynamic_cast<AudioDeviceVolumeDummy*>(vol.get()));
        SetMicLevel(*vol, l.log, L"Microphone", 150);
        EXPECT_EQ(100, SourceOutputPercent(server));
        EXPECT_EQ(100, ReadMicLevel(*vol, l.log, L"Microphone"));
        SetMicLevel(*vol, l.log, L"Microphone", -5);
        EXPECT_EQ(0, SourceOutputPercent(server));
        EXPECT_EQ(0, ReadMicLevel(*vol, l.log, L"Microphone"));
        SetMicLevel(*vol, l.log, L"Microphone", 37);
        EXPECT_EQ(37, SourceOutputPercent(server));
        // An outside change is read back (truncated).
        const std::string block = OwnSourceOutput(server);
        // The block starts with " #", so the index begins at offset 2 and ends at the line break.
        // For " #12" the break is at 4, and the length 4 - 2 picks "12".
        server.Pactl("set-source-output-volume " + block.substr(2, block.find('\n') - 2) + " 25%");
        EXPECT_EQ(25, ReadMicLevel(*vol, l.log, L"Microphone"));
    }
    pa_simple_free(rec);
}

} // namespace
