// Audio-device subsystem: drivers and global indices, defaults, parameter
// mapping, the lookup, enumeration; the null and file backends.
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>

#include "AudioCheck.h"
#include "AudioTestKit.h"

namespace {
using namespace PjTest;

// A failed lookup gives "<error>" instead of a status, so one EXPECT_EQ on the name covers both a
// wrong device and a refused index.
std::string Name(pjmedia_aud_dev_index id)
{
    pjmedia_aud_dev_info info{};
    if (pjmedia_aud_dev_get_info(id, &info) != PJ_SUCCESS) return "<error>";
    return info.name;
}

// The driver type cannot be deduced from the device list, so callers name it, as in
// Reset<ScriptA>({...}). The list is taken by value and moved on.
template <class F>
void Reset(std::vector<ScriptDev> devs)
{
    ResetScript<F>(std::move(devs));
}

// Each test starts with the two null devices in place and both scripted drivers prepared but not
// registered; a test registers the ones it needs.
class AudioDevFramework : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The two numbers after a name say what the device can do, capture first, then playback:
        // a1 {1, 1} serves both ways, a2 {0, 2} only plays. The scripts live behind a static
        // accessor, so recorded calls and a forced init status must be cleared before every test.
        Reset<ScriptA>({{"a0", 1, 0}, {"a1", 1, 1}, {"a2", 0, 2}});
        Reset<ScriptB>({{"b0", 2, 0}, {"b1", 0, 1}});
        m_ep = std::make_unique<Endpoint>();
    }
    // The endpoint ends here, while m_env still holds its setting and before the next test resets
    // the scripts.
    void TearDown() override { m_ep.reset(); }

    // The null backend registers first: 0 "Null microphone", 1 "Null speaker".
    EnvGuard m_env{{"HALVOX_AUDIO_BACKEND", "null"}};
    std::unique_ptr<Endpoint> m_ep;
};

// A global index is the number of devices of the drivers registered earlier plus the driver's
// local index. With 2 null, 3 ScriptA and 2 ScriptB devices, b1 is 2 + 3 + 1 = 6; once ScriptA is
// gone it is 2 + 1 = 3. An index kept across an unregister can therefore name another device or
// none.
TEST_F(AudioDevFramework, IndicesFollowRegistrationAndShiftAfterUnregister)
{
    ASSERT_EQ(pjmedia_aud_dev_count(), 2u);
    ASSERT_EQ(pjmedia_aud_register_factory(&ScriptA::Create), PJ_SUCCESS);
    EXPECT_EQ((ScriptA::S().calls), (std::vector<std::string>{"create", "init", "count", "info 0", "info 1", "info 2"}));
    ASSERT_EQ(pjmedia_aud_register_factory(&ScriptB::Create), PJ_SUCCESS);
    // A driver is recognised by its create function. The second attempt adds nothing: the count
    // below is still 2 + 3 + 2.
    EXPECT_EQ(pjmedia_aud_register_factory(&ScriptA::Create), PJ_EEXISTS);

    ASSERT_EQ(pjmedia_aud_dev_count(), 7u);
    const std::vector<std::string> all{"Null microphone", "Null speaker", "a0", "a1", "a2", "b0", "b1"};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(Name(i), all[size_t(i)]) << i;

    pjmedia_aud_dev_factory* f = nullptr;
    // 99 is no local index in this test, so an output that was never written would show.
    unsigned local = 99;
    ASSERT_EQ(pjmedia_aud_dev_get_factory(6, &f, &local), PJ_SUCCESS);
    EXPECT_EQ(f, &ScriptB::S().factory);
    EXPECT_EQ(local, 1u);

    // Cleared so that the next comparison sees only what unregistering calls.
    ScriptA::S().calls.clear();
    ASSERT_EQ(pjmedia_aud_unregister_factory(&ScriptA::Create), PJ_SUCCESS);
    EXPECT_EQ(ScriptA::S().calls, std::vector<std::string>{"destroy"});
    EXPECT_EQ(pjmedia_aud_unregister_factory(&ScriptA::Create), PJ_ENOTFOUND);
    ASSERT_EQ(pjmedia_aud_dev_count(), 4u);
    EXPECT_EQ(Name(2), "b0");
    EXPECT_EQ(Name(3), "b1");
    ASSERT_EQ(pjmedia_aud_dev_get_factory(3, &f, &local), PJ_SUCCESS);
    EXPECT_EQ(f, &ScriptB::S().factory);
    EXPECT_EQ(local, 1u);

    // Registered again, it comes last.
    ASSERT_EQ(pjmedia_aud_register_factory(&ScriptA::Create), PJ_SUCCESS);
    // The order is now null (0, 1), ScriptB (2, 3), ScriptA (4 to 6).
    EXPECT_EQ(Name(4), "a0");
}

TEST_F(AudioDevFramework, RegistrationErrors)
{
    EXPECT_EQ(pjmedia_aud_register_factory(nullptr), PJ_EINVAL);
    // Create succeeds and init fails. The recorded calls show that the driver is still destroyed,
    // and that it is never asked for its devices.
    ScriptA::S().initStatus = PJMEDIA_EAUD_SYSERR;
    EXPECT_EQ(pjmedia_aud_register_factory(&ScriptA::Create), PJMEDIA_EAUD_SYSERR);
    EXPECT_EQ(ScriptA::S().calls, (std::vector<std::string>{"create", "init", "destroy"}));
    EXPECT_EQ(pjmedia_aud_dev_count(), 2u);
}

TEST_F(AudioDevFramework, DefaultsAndLookupErrors)
{
    // The script devices come after the null ones, so the defaults stay there.
    ASSERT_EQ(pjmedia_aud_register_factory(&ScriptA::Create), PJ_SUCCESS);
    EXPECT_EQ(Name(PJMEDIA_AUD_DEFAULT_CAPTURE_DEV), "Null microphone");
    EXPECT_EQ(Name(PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV), "Null speaker");

    pjmedia_aud_dev_info info{};
    pjmedia_aud_dev_factory* f = nullptr;
    unsigned local = 0;
    // Two null and three ScriptA devices make 0 to 4 valid, so 5 is the first index past the end.
    // -4 is a negative number that stands for no default device.
    const struct {
        pjmedia_aud_dev_index id;
        pj_status_t st;
    } cases[] = {{PJMEDIA_AUD_INVALID_DEV, PJMEDIA_EAUD_INVDEV}, {-4, PJMEDIA_EAUD_INVDEV}, {5, PJMEDIA_EAUD_INVDEV}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(pjmedia_aud_dev_get_info(c.id, &info), c.st);
        EXPECT_EQ(pjmedia_aud_dev_get_factory(c.id, &f, &local), c.st);
    }
    EXPECT_EQ(pjmedia_aud_dev_get_info(0, nullptr), PJ_EINVAL);
}

TEST(AudioDevSubsystem, DefaultsAreTheFirstDevicesThatCanServe)
{
    // The null backend without devices (empty names).
    EnvGuard env{{"HALVOX_AUDIO_MIC_NAME", ""}, {"HALVOX_AUDIO_SPK_NAME", ""}};
    // a0 only plays, a1 does both and a2 only captures, so the two defaults must fall on different
    // devices: capture skips a0 and takes a1, playback takes a0 although a1 could serve too.
    Reset<ScriptA>({{"a0", 0, 2}, {"a1", 1, 1}, {"a2", 1, 0}});
    Endpoint ep;
    pjmedia_aud_dev_info info{};
    // With no device at all a default has nothing to stand for, which is reported differently from
    // a bad index (PJMEDIA_EAUD_INVDEV).
    EXPECT_EQ(pjmedia_aud_dev_get_info(PJMEDIA_AUD_DEFAULT_CAPTURE_DEV, &info), PJMEDIA_EAUD_NODEFDEV);
    ASSERT_EQ(pjmedia_aud_register_factory(&ScriptA::Create), PJ_SUCCESS);
    EXPECT_EQ(Name(PJMEDIA_AUD_DEFAULT_CAPTURE_DEV), "a1");
    EXPECT_EQ(Name(PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV), "a0");
    pjmedia_aud_dev_factory* f = nullptr;
    unsigned local = 0;
    ASSERT_EQ(pjmedia_aud_dev_get_factory(PJMEDIA_AUD_DEFAULT_CAPTURE_DEV, &f, &local), PJ_SUCCESS);
    EXPECT_EQ(f, &ScriptA::S().factory);
    // No null devices come first here, so a1's global and local index are both 1.
    EXPECT_EQ(local, 1u);
}

TEST_F(AudioDevFramework, DefaultParamAndStreamsSpeakGlobalIndices)
{
    ASSERT_EQ(pjmedia_aud_register_factory(&ScriptA::Create), PJ_SUCCESS);  // 2, 3, 4
    pjmedia_aud_param p{};
    ASSERT_EQ(pjmedia_aud_dev_default_param(3, &p), PJ_SUCCESS);
    EXPECT_EQ(p.rec_id, 3);
    EXPECT_EQ(p.play_id, 3);
    // a2 at index 4 cannot capture, so its default parameters carry no capture device, whereas a1
    // at index 3 fills both sides.
    ASSERT_EQ(pjmedia_aud_dev_default_param(4, &p), PJ_SUCCESS);
    EXPECT_EQ(p.rec_id, PJMEDIA_AUD_INVALID_DEV);
    EXPECT_EQ(p.play_id, 4);

    // The driver sees its local indices; the stream reports global ones.
    p.dir = PJMEDIA_DIR_CAPTURE_PLAYBACK;
    // Global 2 and 4 are ScriptA's a0 and a2. Taking off the two null devices in front gives the
    // local 0 and 2 that the driver must receive.
    p.rec_id = 2;
    p.play_id = 4;
    // A lambda without captures converts to a plain function pointer, and both callbacks have the
    // same signature, so one serves for both directions.
    auto cb = [](void*, pjmedia_frame*) -> pj_status_t { return PJ_SUCCESS; };
    pjmedia_aud_stream* s = nullptr;
    ASSERT_EQ(pjmedia_aud_stream_create(&p, cb, cb, nullptr, &s), PJ_SUCCESS);
    ASSERT_NE(ScriptA::S().lastStream, nullptr);
    EXPECT_EQ(ScriptA::S().lastStream->param.rec_id, 0);
    EXPECT_EQ(ScriptA::S().lastStream->param.play_id, 2);
    pjmedia_aud_param got{};
    ASSERT_EQ(pjmedia_aud_stream_get_param(s, &got), PJ_SUCCESS);
    EXPECT_EQ(got.rec_id, 2);
    EXPECT_EQ(got.play_id, 4);
    EXPECT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);

    // Devices of two drivers cannot share a stream.
    p.rec_id = 0;  // null microphone
    EXPECT_EQ(pjmedia_aud_stream_create(&p, cb, cb, nullptr, &s), PJ_EINVAL);
    // A direction without its callback.
    p.rec_id = 2;
    // rec_id is valid again, so the missing capture callback is the only reason left for the
    // refusal.
    EXPECT_EQ(pjmedia_aud_stream_create(&p, nullptr, cb, nullptr, &s), PJ_EINVAL);
}

TEST_F(AudioDevFramework, RefreshReadsCountsAgain)
{
    ASSERT_EQ(pjmedia_aud_register_factory(&ScriptA::Create), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_aud_register_factory(&ScriptB::Create), PJ_SUCCESS);
    // The driver's list grows behind the subsystem's back, as when a device is plugged in.
    ScriptA::S().devs.push_back({"a3", 1, 0});
    EXPECT_EQ(pjmedia_aud_dev_count(), 7u);  // cached until refreshed
    ScriptA::S().calls.clear();
    ASSERT_EQ(pjmedia_aud_dev_refresh(), PJ_SUCCESS);
    EXPECT_EQ(ScriptA::S().calls, (std::vector<std::string>{"refresh", "count"}));
    // 2 null + 4 ScriptA + 2 ScriptB. The new a3 takes index 2 + 3 = 5 and pushes b0 from 5 to 6,
    // so indices read before a refresh must be looked up again.
    EXPECT_EQ(pjmedia_aud_dev_count(), 8u);
    EXPECT_EQ(Name(5), "a3");
    EXPECT_EQ(Name(6), "b0");
}

TEST_F(AudioDevFramework, EnumerationStopsAtTheCallersCount)
{
    std::vector<ScriptDev> many;
    for (int i = 0; i < 70; ++i) many.push_back({"dev" + std::to_string(i), 1, 1});
    // The list is replaced before registration, which reads the count, so no refresh is needed.
    ScriptA::S().devs = many;
    ASSERT_EQ(pjmedia_aud_register_factory(&ScriptA::Create), PJ_SUCCESS);

    std::vector<pjmedia_aud_dev_info> list(64);
    unsigned count = unsigned(list.size());
    ASSERT_EQ(pjsua_enum_aud_devs(list.data(), &count), PJ_SUCCESS);
    EXPECT_EQ(count, 64u);
    EXPECT_STREQ(list[0].name, "Null microphone");
    // Entry 63 is the 62nd scripted device, since the two null ones come first: 63 - 2 = 61.
    EXPECT_STREQ(list[63].name, "dev61");

    list.resize(100);
    count = 100;
    ASSERT_EQ(pjsua_enum_aud_devs(list.data(), &count), PJ_SUCCESS);
    // There is room for 100, but only 2 + 70 devices exist; the count comes back as the number
    // copied.
    EXPECT_EQ(count, 72u);

    // A null list is accepted only when no entry is asked for.
    count = 0;
    EXPECT_EQ(pjsua_enum_aud_devs(nullptr, &count), PJ_SUCCESS);
    EXPECT_EQ(count, 0u);
    count = 1;
    EXPECT_EQ(pjsua_enum_aud_devs(nullptr, &count), PJ_EINVAL);
    EXPECT_EQ(pjsua_enum_aud_devs(list.data(), nullptr), PJ_EINVAL);

    // No user-agent conference exists: its levels are refused.
    EXPECT_EQ(pjsua_conf_adjust_tx_level(0, 1.0f), PJ_EINVAL);
    EXPECT_EQ(pjsua_conf_adjust_rx_level(0, 0.5f), PJ_EINVAL);
}

TEST(AudioDevSubsystem, LivesWithTheEndpoints)
{
    EnvGuard env{{"HALVOX_AUDIO_BACKEND", "null"}};
    Reset<ScriptA>({{"a0", 1, 1}});
    // Before the first endpoint, enumeration and registration answer PJMEDIA_EAUD_INIT, while the
    // device count, which has no status to return, is simply 0.
    unsigned count = 4;
    pjmedia_aud_dev_info info[4];
    EXPECT_EQ(pjsua_enum_aud_devs(info, &count), PJMEDIA_EAUD_INIT);
    EXPECT_EQ(pjmedia_aud_register_factory(&ScriptA::Create), PJMEDIA_EAUD_INIT);
    EXPECT_EQ(pjmedia_aud_dev_count(), 0u);
    {
        Endpoint one;
        {
            Endpoint two;  // a second endpoint shares the subsystem
            ASSERT_EQ(pjmedia_aud_register_factory(&ScriptA::Create), PJ_SUCCESS);
        }
        // The driver was registered while the inner endpoint lived and must outlast it: two null
        // devices and a0 remain.
        EXPECT_EQ(pjmedia_aud_dev_count(), 3u);  // null backend, then a0
        EXPECT_TRUE(ScriptA::S().calls.back() != "destroy");
    }
    // The last endpoint ends the subsystem and every driver still registered.
    EXPECT_EQ(ScriptA::S().calls.back(), "destroy");
    EXPECT_EQ(pjmedia_aud_dev_count(), 0u);
}

TEST(AudioDevSubsystem, UnknownBackendLeavesNoDevice)
{
    EnvGuard env{{"HALVOX_AUDIO_BACKEND", "pulse-ish"}};
    // Declared before the endpoint, so that messages written while the endpoint starts are
    // captured too.
    LogCapture log;
    Endpoint ep;
    EXPECT_EQ(pjmedia_aud_dev_count(), 0u);
    pjmedia_aud_dev_info info{};
    EXPECT_EQ(pjmedia_aud_dev_get_info(PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV, &info), PJMEDIA_EAUD_NODEFDEV);
    bool logged = false;
    for (const std::string& l : LogCapture::Lines()) logged = logged || l.find("pulse-ish") != std::string::npos;
    EXPECT_TRUE(logged);
}

// ---------------------------------------------------------------- backends
TEST(AudioDevBackend, DeviceNamesFromTheEnvironmentCutAtCharacterBoundaries)
{
    // 62 bytes of ASCII, then a 2-byte character: the character does not fit.
    const std::string longName = std::string(62, 'm') + "\xC3\xA9" + "tail";
    // A null mic or spk leaves the variable unset and gives the built-in name, while an empty
    // string removes that device. In the long-name case a cut that counted only bytes could leave
    // the first half of the 2-byte character behind, which is not valid UTF-8.
    const struct {
        const char* backend;
        const char* mic;
        const char* spk;
        std::vector<std::string> names;
        std::vector<std::string> drivers;
    } cases[] = {
        {"null", nullptr, nullptr, {"Null microphone", "Null speaker"}, {"null", "null"}},
        {"file", nullptr, nullptr, {"File microphone", "File speaker"}, {"file", "file"}},
        {"null", "", "Desk speaker", {"Desk speaker"}, {"null"}},
        {"file", longName.c_str(), "", {std::string(62, 'm')}, {"file"}},
        {"null", "Микрофон", "Speaker (USB)", {"Микрофон", "Speaker (USB)"}, {"null", "null"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.backend + std::string(" ") + (c.mic ? c.mic : "-"));
        EnvGuard env{{"HALVOX_AUDIO_BACKEND", c.backend}};
        // Set only when the case gives a value, because unset and empty mean different things.
        if (c.mic) setenv("HALVOX_AUDIO_MIC_NAME", c.mic, 1);
        if (c.spk) setenv("HALVOX_AUDIO_SPK_NAME", c.spk, 1);
        Endpoint ep;
        ASSERT_EQ(pjmedia_aud_dev_count(), c.names.size());
        for (unsigned i = 0; i < c.names.size(); ++i) {
            pjmedia_aud_dev_info info{};
            ASSERT_EQ(pjmedia_aud_dev_get_info(pjmedia_aud_dev_index(i), &info), PJ_SUCCESS);
            EXPECT_EQ(info.name, c.names[i]);
            EXPECT_EQ(info.driver, c.drivers[i]);
        }
    }
}

// What the device thread did, in order: 'C' capture, 'P' playback, with the thread.
struct Trace {
    // Guards the three vectors, which the device thread fills and the test reads. The atomics
    // below can be polled without it.
    std::mutex m;
    std::vector<char> order;
    std::vector<pid_t> tids;
    std::vector<size_t> sizes;
    std::atomic<int> frames{0};
    // The default -1 is never reached, because the capture callback compares it with a count that
    // starts at 1.
    std::atomic<int> stopAt{-1};  // the capture callback answers 420008 at this frame
    std::atomic<pid_t> lastTid{0};
    void Note(char what, const pjmedia_frame* f)
    {
        const pid_t tid = pid_t(syscall(SYS_gettid));
        lastTid = tid;
        std::lock_guard<std::mutex> lock(m);
        // Only the first 64 calls are kept, so a stream without pacing cannot grow the record
        // without bound. lastTid is set before this check and stays current afterwards.
        if (order.size() < 64) {
            order.push_back(what);
            tids.push_back(tid);
            sizes.push_back(f->size);
        }
    }
};

pj_status_t TraceRec(void* user, pjmedia_frame* f)
{
    auto* t = static_cast<Trace*>(user);
    t->Note('C', f);
    // Counts captures only, and only after Note has stored the call and the thread id. A test that
    // has seen the count reach n can therefore rely on lastTid being set.
    const int n = ++t->frames;
    // Compared for equality, so just one frame is refused: after a restart the count goes on past
    // stopAt and the stream keeps running.
    return n == t->stopAt.load() ? PJMEDIA_EAUD_INVCAP : PJ_SUCCESS;
}

pj_status_t TracePlay(void* user, pjmedia_frame* f)
{
    static_cast<Trace*>(user)->Note('P', f);
    return PJ_SUCCESS;
}

bool ThreadGone(pid_t tid)
{
    // Linux lists each thread of the process here under its kernel thread id, which is why Note
    // records gettid and not a pthread handle.
    return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) != 0;
}

// Parameters for both directions on the default devices with 10 ms frames: at 48000 Hz, 48000 /
// 100 = 480 samples. The checks are EXPECT because ASSERT cannot be used in a function that
// returns a value.
pjmedia_aud_param DuplexParam(unsigned rate)
{
    pjmedia_aud_param p{};
    EXPECT_EQ(pjmedia_aud_dev_default_param(PJMEDIA_AUD_DEFAULT_CAPTURE_DEV, &p), PJ_SUCCESS);
    p.dir = PJMEDIA_DIR_CAPTURE_PLAYBACK;
    p.rec_id = PJMEDIA_AUD_DEFAULT_CAPTURE_DEV;
    p.play_id = PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV;
    p.clock_rate = rate;
    p.samples_per_frame = rate / 100;
    return p;
}

TEST(AudioDevBackend, OneThreadCapturesThenPlaysEachTenMillisecondFrame)
{
    EnvGuard env{{"HALVOX_AUDIO_BACKEND", "null"}, {"HALVOX_AUDIO_PACING", "fast"}};
    Endpoint ep;
    for (unsigned rate : {16000u, 32000u, 48000u}) {
        SCOPED_TRACE(rate);
        Trace t;
        pjmedia_aud_param p = DuplexParam(rate);
        pjmedia_aud_stream* s = nullptr;
        ASSERT_EQ(pjmedia_aud_stream_create(&p, TraceRec, TracePlay, &t, &s), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_aud_stream_start(s), PJ_SUCCESS);
        // 40 captures have at least 39 playbacks between them, 79 calls in all, so the record of
        // 64 is full when the loop below reads it.
        ASSERT_TRUE(WaitFor([&] { return t.frames.load() >= 40; }));
        ASSERT_EQ(pjmedia_aud_stream_stop(s), PJ_SUCCESS);
        std::lock_guard<std::mutex> lock(t.m);
        for (size_t i = 0; i < t.order.size(); ++i) {
            EXPECT_EQ(t.order[i], i % 2 == 0 ? 'C' : 'P') << i;
            EXPECT_EQ(t.tids[i], t.tids[0]) << i;
            // Sizes are in bytes, two for each sample: 16000 / 100 * 2 = 320.
            EXPECT_EQ(t.sizes[i], rate / 100 * 2) << i;
        }
        // The callbacks run on the device's own thread, not on the one that called start.
        EXPECT_NE(t.tids[0], pid_t(syscall(SYS_gettid)));
        EXPECT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);
    }
}

TEST(AudioDevBackend, RefusesFormatsOutsideTheContract)
{
    EnvGuard env{{"HALVOX_AUDIO_BACKEND", "null"}};
    Endpoint ep;
    // Each refused case breaks one rule. 441 samples are exactly 10 ms at 44.1 kHz, so only the
    // rate is wrong there; 24 samples at 48 kHz are 0.5 ms, not a whole millisecond. The last case
    // shows that frames longer than 10 ms are accepted.
    const struct {
        const char* what;
        unsigned rate, channels, bits, spf;
        pj_status_t st;
    } cases[] = {
        {"8-bit", 16000, 1, 8, 160, PJMEDIA_EAUD_SAMPFORMAT},
        {"stereo", 16000, 2, 16, 320, PJMEDIA_EAUD_BADFORMAT},
        {"44.1 kHz", 44100, 1, 16, 441, PJMEDIA_EAUD_BADFORMAT},
        {"8 kHz", 8000, 1, 16, 80, PJMEDIA_EAUD_BADFORMAT},
        {"no frame", 48000, 1, 16, 0, PJMEDIA_EAUD_BADFORMAT},
        {"half a millisecond", 48000, 1, 16, 24, PJMEDIA_EAUD_BADFORMAT},
        {"20 ms", 48000, 1, 16, 960, PJ_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Trace t;
        pjmedia_aud_param p = DuplexParam(c.rate);
        p.channel_count = c.channels;
        p.bits_per_sample = c.bits;
        p.samples_per_frame = c.spf;
        pjmedia_aud_stream* s = nullptr;
        EXPECT_EQ(pjmedia_aud_stream_create(&p, TraceRec, TracePlay, &t, &s), c.st);
        if (s) pjmedia_aud_stream_destroy(s);
    }
    // A playback device cannot capture.
    Trace t;
    pjmedia_aud_param p = DuplexParam(16000);
    // Index 1 is the null backend's speaker.
    p.rec_id = 1;
    pjmedia_aud_stream* s = nullptr;
    EXPECT_EQ(pjmedia_aud_stream_create(&p, TraceRec, TracePlay, &t, &s), PJMEDIA_EAUD_INVDEV);
}

TEST(AudioDevBackend, CallbackErrorEndsTheDeviceThreadAndARestartWorks)
{
    EnvGuard env{{"HALVOX_AUDIO_BACKEND", "null"}, {"HALVOX_AUDIO_PACING", "fast"}};
    Endpoint ep;
    Trace t;
    t.stopAt = 5;
    pjmedia_aud_param p = DuplexParam(48000);
    pjmedia_aud_stream* s = nullptr;
    ASSERT_EQ(pjmedia_aud_stream_create(&p, TraceRec, TracePlay, &t, &s), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_aud_stream_start(s), PJ_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return t.frames.load() >= 5; }));
    // lastTid is final here: the fifth capture was refused, so this thread makes no further
    // callback.
    const pid_t first = t.lastTid.load();
    ASSERT_TRUE(WaitFor([&] { return ThreadGone(first); }));
    EXPECT_EQ(t.frames.load(), 5);
    {
        // The refused capture was the thread's last act: no playback after it.
        std::lock_guard<std::mutex> lock(t.m);
        EXPECT_EQ(t.order.back(), 'C');
    }
    // Stop must also succeed when the thread has already ended by itself.
    EXPECT_EQ(pjmedia_aud_stream_stop(s), PJ_SUCCESS);

    ASSERT_EQ(pjmedia_aud_stream_start(s), PJ_SUCCESS);
    // The count continues from 5 and stopAt is still 5, so the equality in TraceRec does not match
    // again and the new thread runs on.
    ASSERT_TRUE(WaitFor([&] { return t.frames.load() >= 20; }));
    EXPECT_NE(t.lastTid.load(), first);
    EXPECT_EQ(pjmedia_aud_stream_stop(s), PJ_SUCCESS);
    const pid_t second = t.lastTid.load();
    // Stop joined the thread: its last callback was before stop returned. (The thread's
    // /proc entry may outlive the join by a moment: the kernel wakes the joiner before
    // it removes the exiting thread.)
    const int framesAtStop = t.frames.load();
    ASSERT_TRUE(WaitFor([&] { return ThreadGone(second); }));
    EXPECT_EQ(t.frames.load(), framesAtStop);
    // Start after an end by a callback, without a stop in between.
    t.stopAt = t.frames.load() + 3;
    ASSERT_EQ(pjmedia_aud_stream_start(s), PJ_SUCCESS);
    // Until the new thread makes its first callback, lastTid still names the previous one, which
    // is already gone. The thread check alone would pass too early, so the frame count is needed
    // as well.
    ASSERT_TRUE(WaitFor([&] { return ThreadGone(t.lastTid.load()) && t.frames.load() >= t.stopAt.load(); }));
    // Changed only once the thread has ended, so it cannot cut short the run that is being
    // checked.
    t.stopAt = -1;
    const int before = t.frames.load();
    ASSERT_EQ(pjmedia_aud_stream_start(s), PJ_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return t.frames.load() > before + 5; }));
    // Destroyed while running, without a stop first.
    EXPECT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);
}

TEST(AudioDevBackend, RealTimePacingNeverRunsAhead)
{
    EnvGuard env{{"HALVOX_AUDIO_BACKEND", "null"}};
    Endpoint ep;
    Trace t;
    pjmedia_aud_param p = DuplexParam(16000);
    pjmedia_aud_stream* s = nullptr;
    ASSERT_EQ(pjmedia_aud_stream_create(&p, TraceRec, TracePlay, &t, &s), PJ_SUCCESS);
    // Taken before start, so the measured time can only be too long and the lower bound holds even
    // if the thread begins at once. There is no upper bound, since a busy machine may run late.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(pjmedia_aud_stream_start(s), PJ_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return t.frames.load() >= 6; }));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);
    // The sixth frame starts five periods after the first.
    EXPECT_GE(elapsed, std::chrono::milliseconds(50));
}

// ---------------------------------------------------------------- file backend
struct FileBackend : ::testing::Test {
    // Must stay the first member: mic and spk are built from it, and members are initialised in
    // the order of their declaration.
    TempDir dir;
    std::string mic = dir.File("mic.wav");
    std::string spk = dir.File("spk.wav");
};

// Captures `frames` frames at rate from the file backend's microphone.
std::vector<int16_t> CaptureFrames(unsigned rate, int frames)
{
    struct Sink {
        std::mutex m;
        std::vector<int16_t> s;
        std::atomic<int> n{0};
        int limit;
    } sink;
    sink.limit = frames;
    pjmedia_aud_param p{};
    EXPECT_EQ(pjmedia_aud_dev_default_param(PJMEDIA_AUD_DEFAULT_CAPTURE_DEV, &p), PJ_SUCCESS);
    p.clock_rate = rate;
    p.samples_per_frame = rate / 100;
    pjmedia_aud_stream* s = nullptr;
    auto rec = [](void* u, pjmedia_frame* f) -> pj_status_t {
        auto* k = static_cast<Sink*>(u);
        // The refused frame is neither stored nor counted, so the result holds exactly the
        // requested number of frames however far the thread runs ahead of the waiting test.
        if (k->n.load() >= k->limit) return PJMEDIA_EAUD_INVCAP;  // enough: end the thread
        std::lock_guard<std::mutex> lock(k->m);
        auto* x = static_cast<int16_t*>(f->buf);
        k->s.insert(k->s.end(), x, x + f->size / 2);
        ++k->n;
        return PJ_SUCCESS;
    };
    EXPECT_EQ(pjmedia_aud_stream_create(&p, rec, nullptr, &sink, &s), PJ_SUCCESS);
    if (!s) return {};
    EXPECT_EQ(pjmedia_aud_stream_start(s), PJ_SUCCESS);
    EXPECT_TRUE(WaitFor([&] { return sink.n.load() >= frames; }));
    // The device thread holds a pointer to sink, a local variable, so the stream must be gone
    // before this function returns.
    EXPECT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);
    std::lock_guard<std::mutex> lock(sink.m);
    return sink.s;
}

TEST_F(FileBackend, CaptureGivesTheMicSamplesAtTheStreamRateThenSilence)
{
    // Same rate: the very samples. Another rate: the same tone and level.
    const struct {
        unsigned fileRate, streamRate;
    } cases[] = {{48000, 48000}, {16000, 48000}, {8000, 16000}, {44100, 32000}, {48000, 16000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fileRate) + " -> " + std::to_string(c.streamRate));
        const std::vector<int16_t> tone = Tone(700, c.fileRate, c.fileRate / 2);  // 0.5 s
        ASSERT_TRUE(WriteWav(mic, tone, c.fileRate));
        EnvGuard env{{"HALVOX_AUDIO_BACKEND", "file"}, {"HALVOX_AUDIO_PACING", "fast"},
                     {"HALVOX_AUDIO_MIC_FILE", mic.c_str()}};
        Endpoint ep;
        const std::vector<int16_t> got = CaptureFrames(c.streamRate, 80);  // 0.8 s
        // 80 frames of 10 ms are 0.8 s: 38400 samples at 48000 Hz.
        ASSERT_EQ(got.size(), size_t(c.streamRate) * 8 / 10);
        // The length of the half-second tone counted at the stream's rate, which is where silence
        // should begin whatever the file's rate.
        const size_t half = c.streamRate / 2;
        if (c.fileRate == c.streamRate) {
            EXPECT_TRUE(std::equal(tone.begin(), tone.end(), got.begin()));
        } else {
            // The middle of the tone, clear of the filter's edges.
            const int16_t* mid = got.data() + half / 4;
            EXPECT_NEAR(Frequency(mid, half / 2, c.streamRate), 700.0, 3.0);
            // The RMS level of a sine is its amplitude divided by the square root of 2, about 5657
            // for 8000. Resampling must keep it within 250.
            EXPECT_NEAR(Rms(mid, half / 2), 8000 / std::sqrt(2.0), 250);
        }
        // Silence once the file and the filter's tail are through.
        const size_t tail = half + c.streamRate / 50;
        // Allows the filter 20 ms after the tone. At 48000 Hz the check starts at 24000 + 960 =
        // 24960 and the remaining 13440 samples must be exactly zero.
        EXPECT_EQ(Rms(got.data() + tail, got.size() - tail), 0.0);
    }
}

TEST_F(FileBackend, PlaybackLandsInTheSpeakerWavCompleteAtEachStop)
{
    EnvGuard env{{"HALVOX_AUDIO_BACKEND", "file"}, {"HALVOX_AUDIO_PACING", "fast"},
                 {"HALVOX_AUDIO_SPK_FILE", spk.c_str()}};
    Endpoint ep;
    // limit is a plain int because the test changes it only while no device thread runs. next
    // counts on across frames and restarts, so a lost, repeated or swapped frame breaks the
    // sequence in the file.
    struct Src {
        std::atomic<int> n{0};
        int limit = 0;
        int16_t next = 0;
    } src;
    auto play = [](void* u, pjmedia_frame* f) -> pj_status_t {
        auto* k = static_cast<Src*>(u);
        // Refusing the frame ends the device thread, which fixes the amount written: ten frames of
        // 320 samples give the 3200 expected below.
        if (k->n.load() >= k->limit) return PJMEDIA_EAUD_INVCAP;
        auto* x = static_cast<int16_t*>(f->buf);
        for (size_t i = 0; i < f->size / 2; ++i) x[i] = k->next++;
        ++k->n;
        return PJ_SUCCESS;
    };
    pjmedia_aud_param p{};
    ASSERT_EQ(pjmedia_aud_dev_default_param(PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV, &p), PJ_SUCCESS);
    p.clock_rate = 32000;
    p.samples_per_frame = 320;
    pjmedia_aud_stream* s = nullptr;
    ASSERT_EQ(pjmedia_aud_stream_create(&p, nullptr, play, &src, &s), PJ_SUCCESS);
    src.limit = 10;
    ASSERT_EQ(pjmedia_aud_stream_start(s), PJ_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return src.n.load() >= 10; }));
    ASSERT_EQ(pjmedia_aud_stream_stop(s), PJ_SUCCESS);
    unsigned rate = 0;
    std::vector<int16_t> w = ReadWav(spk, &rate);
    EXPECT_EQ(rate, 32000u);
    ASSERT_EQ(w.size(), 3200u);  // the header counts every frame written so far

    // A restart goes on in the same file.
    src.limit = 15;
    // Five more frames bring the file to 15 * 320 = 4800 samples. This time destroy, not stop, has
    // to leave it complete.
    ASSERT_EQ(pjmedia_aud_stream_start(s), PJ_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return src.n.load() >= 15; }));
    ASSERT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);
    w = ReadWav(spk);
    ASSERT_EQ(w.size(), 4800u);
    // ASSERT ends the test at the first wrong sample, where EXPECT could print thousands of
    // failures.
    for (size_t i = 0; i < w.size(); ++i) ASSERT_EQ(w[i], int16_t(i)) << i;
}

TEST_F(FileBackend, BadMicFilesAreRefusedAtStreamCreation)
{
    // A readable WAV file with two channels is a format error, unlike a missing file or one that
    // is not a WAV at all, which are system errors.
    ASSERT_TRUE(WriteWav(dir.File("stereo.wav"), std::vector<int16_t>(3200), 16000, 2));
    WriteFile(dir.File("junk.wav"), std::vector<uint8_t>(100, 0x41));
    const struct {
        std::string path;
        pj_status_t st;
    } cases[] = {{dir.File("missing.wav"), PJMEDIA_EAUD_SYSERR},
                 {dir.File("junk.wav"), PJMEDIA_EAUD_SYSERR},
                 {dir.File("stereo.wav"), PJMEDIA_EAUD_BADFORMAT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EnvGuard env{{"HALVOX_AUDIO_BACKEND", "file"}, {"HALVOX_AUDIO_MIC_FILE", c.path.c_str()}};
        Endpoint ep;
        pjmedia_aud_param p = DuplexParam(16000);
        Trace t;
        pjmedia_aud_stream* s = nullptr;
        EXPECT_EQ(pjmedia_aud_stream_create(&p, TraceRec, TracePlay, &t, &s), c.st);
        // A failed creation must leave no stream pointer behind that a caller might destroy.
        EXPECT_EQ(s, nullptr);
    }
}

}  // namespace
