#include "PjsAudioDev/tests/DevFixture.h"
#include "PjsAudioDev/VoiceSteps.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include <boost/filesystem.hpp>
#include "TestSupport/FatalAssertion.h"

using namespace PjsAudioDevTest;
using PjsAudioDev::CreateDriver;

namespace {

struct StubStream
{
    pjmedia_aud_stream base{};
    pjmedia_aud_rec_cb rec = nullptr;
    pjmedia_aud_play_cb play = nullptr;
    void* user = nullptr;
};

// A backend of our own whose streams the test drives by hand; it can refuse
// capture streams.
struct Stub
{
    static Stub& S()
    {
        static Stub s;
        return s;
    }
    bool refuseCapture = false;
    std::function<void()> onStop;  // the stream's stop: wakes and joins a test's device thread
    std::vector<pjmedia_aud_param> created;
    using Stream = StubStream;
    Stream* last = nullptr;
    int destroyed = 0;
    pjmedia_aud_dev_factory factory{};

    static pjmedia_aud_dev_factory* Create(pj_pool_factory*)
    {
        S().factory.op = &s_op;
        return &S().factory;
    }
    // Defined after the class: their lambdas use the complete type.
    static pjmedia_aud_stream_op s_strmOp;
    static pjmedia_aud_dev_factory_op s_op;
    static void Reset()
    {
        S().refuseCapture = false;
        S().onStop = nullptr;
        S().created.clear();
        S().last = nullptr;
        S().destroyed = 0;
    }
};

pjmedia_aud_stream_op Stub::s_strmOp = {
    [](pjmedia_aud_stream*, pjmedia_aud_param*) -> pj_status_t { return PJ_SUCCESS; },
    [](pjmedia_aud_stream*, pjmedia_aud_dev_cap, void*) -> pj_status_t { return PJMEDIA_EAUD_INVCAP; },
    [](pjmedia_aud_stream*, pjmedia_aud_dev_cap, const void*) -> pj_status_t { return PJMEDIA_EAUD_INVCAP; },
    [](pjmedia_aud_stream*) -> pj_status_t { return PJ_SUCCESS; },
    [](pjmedia_aud_stream*) -> pj_status_t {
        if (S().onStop) std::exchange(S().onStop, nullptr)();
        return PJ_SUCCESS;
    },
    [](pjmedia_aud_stream* s) -> pj_status_t {
        ++S().destroyed;
        if (S().last == reinterpret_cast<Stream*>(s)) S().last = nullptr;
        delete reinterpret_cast<Stream*>(s);
        return PJ_SUCCESS;
    },
};
pjmedia_aud_dev_factory_op Stub::s_op = {
    [](pjmedia_aud_dev_factory*) -> pj_status_t { return PJ_SUCCESS; },
    [](pjmedia_aud_dev_factory*) -> pj_status_t { return PJ_SUCCESS; },
    [](pjmedia_aud_dev_factory*) -> unsigned { return 1; },
    [](pjmedia_aud_dev_factory*, unsigned, pjmedia_aud_dev_info* info) -> pj_status_t {
        std::memset(info, 0, sizeof(*info));
        std::strcpy(info->name, "Stub headset");
        std::strcpy(info->driver, "stub");
        info->input_count = info->output_count = 1;
        info->default_samples_per_sec = 44100;
        return PJ_SUCCESS;
    },
    [](pjmedia_aud_dev_factory*, unsigned i, pjmedia_aud_param* p) -> pj_status_t {
        std::memset(p, 0, sizeof(*p));
        p->dir = PJMEDIA_DIR_CAPTURE_PLAYBACK;
        p->rec_id = p->play_id = int(i);
        p->clock_rate = 44100;
        p->channel_count = 1;
        p->samples_per_frame = 441;
        p->bits_per_sample = 16;
        return PJ_SUCCESS;
    },
    [](pjmedia_aud_dev_factory*, const pjmedia_aud_param* p, pjmedia_aud_rec_cb rec, pjmedia_aud_play_cb play,
       void* user, pjmedia_aud_stream** out) -> pj_status_t {
        S().created.push_back(*p);
        if (S().refuseCapture && (p->dir & PJMEDIA_DIR_CAPTURE)) return PJMEDIA_EAUD_SYSERR;
        auto* s = new Stream;
        s->base.op = &s_strmOp;
        s->rec = rec;
        s->play = play;
        s->user = user;
        S().last = s;
        *out = &s->base;
        return PJ_SUCCESS;
    },
    nullptr,
};

// The stub registered for the scope; its device's global index.
struct StubScope
{
    StubScope()
    {
        Stub::Reset();
        EXPECT_EQ(pjmedia_aud_register_factory(&Stub::Create), PJ_SUCCESS);
        index = int(pjmedia_aud_dev_count()) - 1;
    }
    ~StubScope() { pjmedia_aud_unregister_factory(&Stub::Create); }
    int index = -1;
};

pjmedia_aud_param StreamParam(const PjsAudioDev::DriverInformation& info)
{
    pjmedia_aud_param p{};
    EXPECT_EQ(pjmedia_aud_dev_default_param(info.m_playbackDevIndex, &p), PJ_SUCCESS);
    p.dir = PJMEDIA_DIR_CAPTURE_PLAYBACK;
    p.rec_id = info.m_captureDevIndex;
    p.play_id = info.m_playbackDevIndex;
    p.samples_per_frame = p.clock_rate / 100;
    return p;
}

pj_status_t Upstream(void*, pjmedia_frame*) { return PJ_SUCCESS; }

// The driver on the stub's duplex device; Open() creates one stream on it.
struct StubDriver
{
    explicit StubDriver(DevEnv& env)
        : drv(CreateDriver(env.Init(stub.index, stub.index))), param(StreamParam(drv->Info()))
    {
    }
    // The stub's stream behind the driver's one (null when the creation failed).
    Stub::Stream* Open(pjmedia_aud_rec_cb rec = &Upstream, pjmedia_aud_play_cb play = &Upstream,
                       void* user = nullptr)
    {
        Stub::S().last = nullptr;
        EXPECT_EQ(pjmedia_aud_stream_create(&param, rec, play, user, &stream), PJ_SUCCESS);
        return Stub::S().last;
    }
    // Open() and start; null when either failed.
    Stub::Stream* Start(pjmedia_aud_rec_cb rec = &Upstream, pjmedia_aud_play_cb play = &Upstream,
                        void* user = nullptr)
    {
        Stub::Stream* st = Open(rec, play, user);
        if (!st || pjmedia_aud_stream_start(stream) != PJ_SUCCESS) return nullptr;
        return st;
    }

    StubScope stub;
    std::unique_ptr<PjsAudioDev::IDriver> drv;
    pjmedia_aud_param param;
    pjmedia_aud_stream* stream = nullptr;
};

// A tone through a sound port on the driver's devices, as the engine runs them, until
// the devices have taken 50 frames of it.
void PlayToneThroughSoundPort(const PjsAudioDev::IDriver& drv)
{
    pjmedia_snd_port_param prm;
    pjmedia_snd_port_param_default(&prm);
    prm.base = StreamParam(drv.Info());
    pjmedia_snd_port* port = nullptr;
    ASSERT_EQ(pjmedia_snd_port_create2(nullptr, &prm, &port), PJ_SUCCESS);
    PjTest::TonePort tone("tone", 48000, 480, 440);
    ASSERT_EQ(pjmedia_snd_port_connect(port, &tone.port), PJ_SUCCESS);
    ASSERT_TRUE(PjTest::WaitFor([&] { return tone.gets.load() > 50; }));
    ASSERT_EQ(pjmedia_snd_port_destroy(port), PJ_SUCCESS);
}

// A frame over the whole of buf.
pjmedia_frame FrameOf(std::vector<short>& buf)
{
    pjmedia_frame f{};
    f.buf = buf.data();
    f.size = buf.size() * sizeof(short);
    return f;
}

} // namespace

TEST(LustraNameTest, NamesFitTheFieldAndDifferFromTheOriginal)
{
    const std::string cyr = "\xD0\x9C\xD0\xB8\xD0\xBA\xD1\x80\xD0\xBE\xD1\x84\xD0\xBE\xD0\xBD";  // 8 chars, 16 bytes
    const std::string longCyr = cyr + cyr + cyr + " " + cyr;                                       // 65 bytes
    struct Case { std::string driver, name, expected; };
    const Case cases[] = {
        {"WMME", "Speakers (Realtek)", "Speakers (Realtek)@WMME"},
        {"null", std::string(58, 'a'), std::string(58, 'a') + "@null"},               // 63 bytes: fits
        {"null", std::string(58, 'a') + ")", std::string(58, 'a') + "*"},             // 64 bytes: last char + 1
        {"pulseaudio-long", cyr + cyr + cyr + "(1)", cyr + cyr + cyr + "(1*"},                   // counted in bytes
        {"pulse", std::string(61, 'b') + "\xD0\x96", std::string(61, 'b') + "*"},       // multi-byte last char
        {"pulse", longCyr, longCyr.substr(0, 49) + "\xD0\x9C\xD0\xB8\xD0\xBA\xD1\x80\xD0\xBE\xD1\x84*"},
        {"xyz", std::string(60, 'c') + "~", std::string(60, 'c') + "*"},
    };
    for (const Case& c : cases)
    {
        const std::string got = PjsAudioDev::LustraDevName(c.driver, c.name);
        EXPECT_EQ(got, c.expected) << c.name;
        EXPECT_LE(got.size(), 63u);
        EXPECT_NE(got, c.name.substr(0, 63));
        EXPECT_EQ(Utils::UnicodeToUtf8(Utils::Utf8ToUnicode(got)), got) << "valid UTF-8";
    }
}

TEST(FactoryTest, DeviceShapesOnTheNullBackend)
{
    struct Case { const char* micName; int in, out; std::vector<std::string> names; bool placeholder; };
    const Case cases[] = {
        {nullptr, -1, -2, {"Null speaker@null", "Null microphone@null"}, false},
        {"", -3, -2, {"Null speaker@null", "DummyDev@DummyDrv"}, true},
    };
    for (const Case& c : cases)
    {
        DevEnv env(c.micName ? std::initializer_list<std::pair<const char*, const char*>>{{"HALVOX_AUDIO_MIC_NAME", c.micName}}
                             : std::initializer_list<std::pair<const char*, const char*>>{});
        const unsigned before = pjmedia_aud_dev_count();
        {
            auto drv = CreateDriver(env.Init(c.in, c.out));
            ASSERT_EQ(pjmedia_aud_dev_count(), before + 2);
            const auto info = drv->Info();
            EXPECT_EQ(info.m_playbackDevIndex, int(before));
            EXPECT_EQ(info.m_captureDevIndex, int(before + 1));
            const pjmedia_aud_dev_info play = DevInfo(info.m_playbackDevIndex);
            const pjmedia_aud_dev_info cap = DevInfo(info.m_captureDevIndex);
            EXPECT_EQ(std::string(play.name), c.names[0]);
            EXPECT_EQ(std::string(cap.name), c.names[1]);
            EXPECT_EQ(std::string(play.driver), "Lustra");
            EXPECT_EQ(std::string(cap.driver), "Lustra");
            EXPECT_EQ(play.default_samples_per_sec, 48000u);
            EXPECT_EQ(cap.input_count, 1u);
            EXPECT_EQ(cap.output_count, 0u);
            EXPECT_GT(play.output_count, 0u);
            EXPECT_EQ(env.Find("|FactoryCreate").size(), 1u);
            EXPECT_EQ(env.Find("|FactoryInit").size(), 1u);
            EXPECT_EQ(env.Find("DeviceList:\n\tDev[0] bps=16 ch=1 clockRate=48000").size(), 1u);
            if (c.placeholder) EXPECT_EQ(env.Find("Can`t found device with idx=-1").size(), 1u);
        }
        // Unregistered at destruction: the list is as before and a new factory may come.
        EXPECT_EQ(pjmedia_aud_dev_count(), before);
        EXPECT_EQ(env.Find("|FactoryDestroy").size(), 1u);
        auto again = CreateDriver(env.Init(c.in, c.out));
        EXPECT_EQ(pjmedia_aud_dev_count(), before + 2);
    }
}

TEST(FactoryTest, DuplexDeviceGivesOneOwnDevice)
{
    DevEnv env({});
    StubScope stub;
    const unsigned before = pjmedia_aud_dev_count();
    auto drv = CreateDriver(env.Init(stub.index, stub.index));
    EXPECT_EQ(pjmedia_aud_dev_count(), before + 1);
    EXPECT_EQ(drv->Info().m_captureDevIndex, int(before));
    EXPECT_EQ(drv->Info().m_playbackDevIndex, int(before));
    const pjmedia_aud_dev_info d = DevInfo(int(before));
    EXPECT_EQ(std::string(d.name), "Stub headset@stub");
    EXPECT_EQ(d.default_samples_per_sec, 48000u);  // the profile's rate, not the device's 44100
}

TEST(FactoryTest, DefaultParametersFollowTheProfileRate)
{
    for (unsigned rate : {16000u, 32000u, 48000u})
    {
        DevEnv env({}, rate);
        StubScope stub;
        auto drv = CreateDriver(env.Init(stub.index, stub.index));
        pjmedia_aud_param p{};
        ASSERT_EQ(pjmedia_aud_dev_default_param(drv->Info().m_playbackDevIndex, &p), PJ_SUCCESS);
        EXPECT_EQ(p.clock_rate, rate);
        // 441 samples at the device's rate, a whole number of ms at the new rate.
        EXPECT_EQ(p.samples_per_frame, (441u * 1000 / rate) * rate / 1000) << rate;
        EXPECT_EQ(p.rec_id, drv->Info().m_captureDevIndex);
        EXPECT_EQ(p.play_id, drv->Info().m_playbackDevIndex);
        EXPECT_EQ(p.bits_per_sample, 16u);
    }
}

TEST(FactoryTest, StreamErrorsReturnDriverCodes)
{
    DevEnv env({});
    auto drv = CreateDriver(env.Init(-1, -2));
    struct Case { unsigned bits, rate; pj_status_t code; std::string line; };
    const Case cases[] = {
        {8, 48000, 170003, "Can`t create stream. Reason: bits_per_sample != 16 errCode: 170003"},
        {16, 44100, 170004, "Can`t create stream. Reason: Sample 44100 is not supported. errCode: 170004"},
    };
    for (const Case& c : cases)
    {
        pjmedia_aud_param p = StreamParam(drv->Info());
        p.bits_per_sample = c.bits;
        p.clock_rate = c.rate;
        pjmedia_aud_stream* s = nullptr;
        EXPECT_EQ(pjmedia_aud_stream_create(&p, &Upstream, &Upstream, nullptr, &s), c.code);
        EXPECT_EQ(env.Find(c.line).size(), 1u) << c.line;
    }
}

TEST(FactoryTest, PlaybackOnlyFallbackWhenCaptureCannotOpen)
{
    DevEnv env({}, 48000, 0);
    StubDriver d(env);
    Stub::S().refuseCapture = true;
    ASSERT_NE(d.Open(), nullptr) << testing::PrintToString(env.root.Lines());
    pjmedia_aud_stream* s = d.stream;
    ASSERT_EQ(Stub::S().created.size(), 2u);
    EXPECT_EQ(Stub::S().created[1].dir, PJMEDIA_DIR_PLAYBACK);
    EXPECT_EQ(env.Find("Unable to open capturing audio stream. Error code is 420002").size(), 1u);
    pjmedia_aud_param got{};
    ASSERT_EQ(pjmedia_aud_stream_get_param(s, &got), PJ_SUCCESS);
    EXPECT_EQ(got.dir, PJMEDIA_DIR_CAPTURE_PLAYBACK);  // what was asked for
    int ec = 0;
    EXPECT_EQ(pjmedia_aud_stream_get_cap(s, PJMEDIA_AUD_DEV_CAP_EC, &ec), PJMEDIA_EAUD_INVCAP);
    EXPECT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);
    EXPECT_EQ(Stub::S().destroyed, 1);
}

TEST(FactoryTest, StalledMicrophoneIsReportedOnceAndStoppedCallbacksRefuse)
{
    DevEnv env({}, 16000, 0);
    StubDriver d(env);
    Stub::Stream* st = d.Start();
    ASSERT_NE(st, nullptr);
    pjmedia_aud_stream* s = d.stream;

    std::vector<short> buf(160);
    pjmedia_frame f = FrameOf(buf);
    EXPECT_EQ(st->rec(st->user, &f), PJ_SUCCESS);
    for (int i = 0; i < 400; ++i) EXPECT_EQ(st->play(st->user, &f), PJ_SUCCESS);
    EXPECT_EQ(env.micIssues.load(), 1);
    const auto issues = env.Find("Mic stream issue; Playback statistic: ");
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_NE(issues[0].find("\nCapture statistic: "), std::string::npos);
    EXPECT_EQ(env.Find("|first frame capture").size(), 1u);
    EXPECT_EQ(env.Find("|first frame playback").size(), 1u);
    EXPECT_EQ(env.Find("Audio streams synchronyzed after").size(), 1u);

    ASSERT_EQ(pjmedia_aud_stream_stop(s), PJ_SUCCESS);
    EXPECT_EQ(st->rec(st->user, &f), PjsAudioDev::c_stoppedStatus);
    EXPECT_EQ(st->play(st->user, &f), PjsAudioDev::c_stoppedStatus);
    EXPECT_EQ(env.Find("Playback statistic: PeriodMs").size(), 2u);  // the issue line and the stop summary
    EXPECT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);
}

TEST(FactoryTest, StreamDestroyedWhileStartedDestroysItsWrappedStreamOnce)
{
    DevEnv env({}, 16000, 0);
    StubDriver d(env);
    ASSERT_NE(d.Start(), nullptr);
    EXPECT_EQ(pjmedia_aud_stream_destroy(d.stream), PJ_SUCCESS);
    EXPECT_EQ(Stub::S().destroyed, 1);
    EXPECT_EQ(env.Find("Try delete active stream! Force Destroy()").size(), 1u);

    // A started stream still open when the factory goes is destroyed by it.
    ASSERT_NE(d.Start(), nullptr);
    d.drv.reset();
    EXPECT_EQ(Stub::S().destroyed, 2);
}

// Both chains from two threads, through the AEC3 and the sub-band canceller.
TEST(FactoryTest, BothDirectionsFromTwoThreads)
{
    for (bool webRtc : {true, false})
    {
        SCOPED_TRACE(webRtc ? "AEC3" : "sub-band");
        DevEnv env({}, 16000, 0);
        env.UseWebRtcAec(webRtc);
        StubDriver d(env);
        Stub::Stream* st = d.Start();
        ASSERT_NE(st, nullptr);
        pjmedia_aud_stream* s = d.stream;
        auto run = [st](bool capture) {
            std::vector<short> buf(160);
            pjmedia_frame f = FrameOf(buf);
            for (int i = 0; i < 300; ++i) (capture ? st->rec : st->play)(st->user, &f);
        };
        std::thread a(run, true), b(run, false);
        a.join();
        b.join();
        ASSERT_EQ(pjmedia_aud_stream_stop(s), PJ_SUCCESS);
        const auto summary = env.Find("Playback statistic: PeriodMs");
        ASSERT_EQ(summary.size(), 1u);
        EXPECT_NE(summary[0].find("; FrameCount 300; "), std::string::npos);
        EXPECT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);
        EXPECT_EQ(env.Find("SBACPAEC|AEC state (in destructor)").size(), webRtc ? 0u : 1u);
    }
}

// The echo canceller each stream chooses from the profile and its clock rate;
// "AecAudioDelayMaxMs" 0 switches it off at every rate and kind.
TEST(FactoryTest, EchoCancellerChoiceByProfileAndRate)
{
    struct Case { bool webRtc; unsigned rate; int delayMs; bool subband; const char* notSupported; bool disabled; };
    const Case cases[] = {
        {false, 16000, 320, true, nullptr, false},
        {false, 32000, 320, false, "SBACPAec does not support 32000 sample rate.", true},
        {false, 48000, 320, false, "SBACPAec does not support 48000 sample rate.", true},
        {true, 16000, 320, false, nullptr, false},
        {true, 48000, 320, false, nullptr, false},
        {true, 48000, 0, false, nullptr, true},
        {false, 16000, 0, false, nullptr, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "webRtc " << c.webRtc << " rate " << c.rate << " delay " << c.delayMs);
        DevEnv env({}, c.rate, 0);
        env.UseWebRtcAec(c.webRtc);
        env.AecDelayMaxMs(c.delayMs);
        StubDriver d(env);
        ASSERT_EQ(d.param.clock_rate, c.rate);
        ASSERT_NE(d.Open(), nullptr);
        pjmedia_aud_stream* s = d.stream;
        // The profile's AEC delay of 320 ms in samples at 16 kHz.
        EXPECT_EQ(env.Find(".SBACPAEC|AEC is enabled, max delay (samples) = 5120").size(), c.subband ? 1u : 0u);
        EXPECT_EQ(env.Find("SBACPAec does not support").size(), c.notSupported ? 1u : 0u);
        if (c.notSupported) {
            EXPECT_EQ(env.Find(c.notSupported).size(), 1u);
        }
        EXPECT_EQ(env.Find("AEC is switched off by its delay setting 0").size(), c.delayMs == 0 ? 1u : 0u);
        EXPECT_EQ(env.Find("AEC is disabled").size(), c.disabled ? 1u : 0u);
        EXPECT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);
        EXPECT_EQ(env.Find("SBACPAEC|AEC state (in destructor)").size(), c.subband ? 1u : 0u);
    }
}

// At 16 kHz with the sub-band kind both chains feed the canceller: once the directions
// are in step, three played frames ahead of capture restart it.
TEST(FactoryTest, SubbandCancellerRunsInBothChains)
{
    DevEnv env({}, 16000, 0);
    env.UseWebRtcAec(false);
    StubDriver d(env);
    Stub::Stream* st = d.Start();
    ASSERT_NE(st, nullptr);
    pjmedia_aud_stream* s = d.stream;
    std::vector<short> buf(160, 300);
    pjmedia_frame f = FrameOf(buf);
    // The first captured frame precedes the sync; the next played frame syncs and goes
    // to the canceller, the next captured one brings it in step.
    for (auto* cb : {st->rec, st->play, st->rec, st->play, st->play}) cb(st->user, &f);
    EXPECT_TRUE(env.Find("Max frame's deltas reached.").empty());
    st->play(st->user, &f);
    EXPECT_EQ(env.Find("SBACPAEC|Max frame's deltas reached.").size(), 1u);
    EXPECT_EQ(env.Find("SBACPAEC|Resetting AEC").size(), 1u);
    ASSERT_EQ(pjmedia_aud_stream_stop(s), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);
    EXPECT_EQ(env.Find("SBACPAEC|Reset count 1").size(), 1u);
}

namespace {

// An echo canceller double: leaves frames unchanged, fails the captured frames it is
// told to, and notes whether each captured frame came to it as captured.
struct AecDouble : PjsAudioDev::IAec
{
    static inline std::atomic<bool> failCapture{false};
    static inline std::vector<short> expectedMic;
    static inline int rawCaptures = 0, captures = 0;
    static inline std::vector<int> shifts;

    bool ProcessPlayback(KtDsp::RawFrame<short>&) override { return true; }
    bool ProcessCapture(KtDsp::RawFrame<short>& f) override
    {
        ++captures;
        if (std::equal(f.m_pFrame, f.m_pFrame + f.m_count, expectedMic.begin())) ++rawCaptures;
        return !failCapture.load();
    }
    unsigned SamplesPerFrame() const override { return 160; }
    unsigned GetFreq() const override { return 16000; }
    int GetResetCount() const override { return 0; }
    void ShiftReference(int samples) override { shifts.push_back(samples); }

    static std::unique_ptr<PjsAudioDev::IAec> Create(const KtLogV2::Log&, unsigned, unsigned)
    {
        return std::make_unique<AecDouble>();
    }
};

struct AecDoubleScope
{
    AecDoubleScope()
    {
        AecDouble::failCapture = false;
        AecDouble::rawCaptures = AecDouble::captures = 0;
        AecDouble::shifts.clear();
        PjsAudioDev::SetAecFactoryForTest(&AecDouble::Create);
    }
    ~AecDoubleScope() { PjsAudioDev::SetAecFactoryForTest(nullptr); }
};

// The frames the upstream record callback received.
struct Received
{
    std::vector<std::vector<short>> frames;
    static pj_status_t Rec(void* user, pjmedia_frame* f)
    {
        const short* p = static_cast<const short*>(f->buf);
        static_cast<Received*>(user)->frames.emplace_back(p, p + f->size / 2);
        return PJ_SUCCESS;
    }
};

} // namespace

// Capture chain order and conditions: the canceller sees the frame as captured, noise
// cancellation runs on its output only when it succeeded (or before any echo step is
// due), and a frame the canceller fails still goes upstream, untouched by denoising.
TEST(FactoryTest, NoiseCancellationFollowsOnlyASuccessfulEchoStep)
{
    DevEnv env({}, 16000, 0); // noise cancellation on in the fixture's profile
    AecDoubleScope aec;
    StubDriver d(env);
    Received up;
    Stub::Stream* st = d.Open(&Received::Rec, &Upstream, &up);
    ASSERT_NE(st, nullptr);
    pjmedia_aud_stream* s = d.stream;
    ASSERT_TRUE(env.Find("Unable to start noise cancellation").empty());
    ASSERT_EQ(pjmedia_aud_stream_start(s), PJ_SUCCESS);

    std::mt19937 gen(4);
    std::normal_distribution<double> noise(0, 2000);
    std::vector<short> mic(160), buf(160), spk(160);
    pjmedia_frame f = FrameOf(buf), g = FrameOf(spk);
    // One frame of stationary noise; true when the frame that went upstream is unchanged.
    auto capture = [&] {
        for (short& v : mic) v = short(std::clamp(noise(gen), -32000.0, 32000.0));
        AecDouble::expectedMic = mic;
        buf = mic;
        EXPECT_EQ(st->rec(st->user, &f), PJ_SUCCESS);
        return up.frames.back() == mic;
    };
    // Before the sync no echo step is due: the noise canceller still runs.
    int untouched = 0;
    for (int i = 0; i < 50; ++i) untouched += capture();
    EXPECT_LT(untouched, 5);
    EXPECT_EQ(AecDouble::captures, 0);

    int rounds = 0;
    for (bool fail : {false, true, false})
    {
        AecDouble::failCapture = fail;
        untouched = 0;
        for (int i = 0; i < 50; ++i, ++rounds)
        {
            st->play(st->user, &g);
            untouched += capture();
        }
        if (fail) {
            EXPECT_EQ(untouched, 50) << "a failed echo step skips noise cancellation";
        } else {
            EXPECT_LT(untouched, 5) << "a successful echo step is followed by noise cancellation";
        }
    }
    EXPECT_EQ(AecDouble::captures, rounds);
    EXPECT_EQ(AecDouble::rawCaptures, rounds) << "the canceller comes before noise cancellation";
    ASSERT_EQ(pjmedia_aud_stream_stop(s), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);
}

// The device's frame positions: whatever moves the played ones against the captured
// ones (a playback queue grown by extra frames while the capture hands out silence, a
// capture backlog trimmed) reaches the canceller as a shift of its reference by that
// many samples; frames that keep their distance shift nothing, and a new start pairs
// anew.
TEST(FactoryTest, TheCancellerFollowsEveryChangeInTheDistanceOfPlayedAndCapturedPositions)
{
    DevEnv env({}, 16000, 0);
    AecDoubleScope aec;
    StubDriver d(env);
    Stub::Stream* st = d.Open();
    ASSERT_NE(st, nullptr);
    pjmedia_aud_stream* s = d.stream;
    std::vector<short> buf(160);
    AecDouble::expectedMic = buf;
    pjmedia_frame f = FrameOf(buf);
    // One pair of frames at the given positions, captured first as the device loop does.
    auto pair = [&](std::uint64_t cap, std::uint64_t play) {
        f.timestamp.u64 = cap;
        EXPECT_EQ(st->rec(st->user, &f), PJ_SUCCESS);
        f.timestamp.u64 = play;
        EXPECT_EQ(st->play(st->user, &f), PJ_SUCCESS);
    };
    struct Step {
        std::uint64_t cap, play;
        std::vector<int> shifts;  // all so far
    };
    const Step steps[] = {
        {0, 640, {}},                      // the first pair sets the distance
        {160, 800, {}},                    // in step
        {320, 960, {}},
        {320, 1120, {160}},                // the capture ran dry: silence, no position
        {480, 1280, {160}},
        {960, 1440, {160, -320}},          // a backlog trimmed by 320 samples
        {1120, 1920, {160, -320, 320}},    // 320 samples more queued to play
        {1280, 2080, {160, -320, 320}},
    };
    ASSERT_EQ(pjmedia_aud_stream_start(s), PJ_SUCCESS);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.cap);
        pair(step.cap, step.play);
        EXPECT_EQ(AecDouble::shifts, step.shifts);
    }
    ASSERT_EQ(pjmedia_aud_stream_stop(s), PJ_SUCCESS);
    // Started again, the device counts from nought: the first pair only sets the distance.
    AecDouble::shifts.clear();
    ASSERT_EQ(pjmedia_aud_stream_start(s), PJ_SUCCESS);
    pair(0, 480);
    pair(160, 640);
    EXPECT_TRUE(AecDouble::shifts.empty());
    ASSERT_EQ(pjmedia_aud_stream_stop(s), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);
}

TEST(FactoryTest, FailureAfterRegistrationLeavesNothingRegistered)
{
    DevEnv env({});
    const unsigned before = pjmedia_aud_dev_count();
    // Without a playback device the first refresh cannot find its own playback index.
    EXPECT_THROW(CreateDriver(env.Init(-1, -3)), ESS::NoReturnException);
    EXPECT_EQ(pjmedia_aud_dev_count(), before);
    EXPECT_EQ(env.Find("|FactoryDestroy").size(), 1u);
    auto drv = CreateDriver(env.Init(-1, -2));  // the next one registers normally
    EXPECT_EQ(pjmedia_aud_dev_count(), before + 2);
}

// The device thread takes the profile lock (as the microphone level does every tenth
// captured frame) while the stop waits for that thread: the stop must not hold the
// lock during its wait, or both sit out the whole time-out.
TEST(FactoryTest, StopWaitsForTheDeviceThreadWithoutHoldingTheProfile)
{
    DevEnv env({}, 16000, 30000);
    StubDriver d(env);
    auto lockingUpstream = [](void* user, pjmedia_frame*) -> pj_status_t {
        PjsAudioDev::PjDrvCtrlProfile::Ptr profile(*static_cast<PjsAudioDev::PjDrvCtrlProfilePtr*>(user));
        return PJ_SUCCESS;
    };
    Stub::Stream* st = d.Start(lockingUpstream, lockingUpstream, &env.profile);
    ASSERT_NE(st, nullptr);
    pjmedia_aud_stream* s = d.stream;
    std::atomic<int> frames{0};
    std::thread device([st, &frames] {
        std::vector<short> buf(160);
        pjmedia_frame f = FrameOf(buf);
        while (st->rec(st->user, &f) == PJ_SUCCESS && st->play(st->user, &f) == PJ_SUCCESS) ++frames;
    });
    ASSERT_TRUE(PjTest::WaitFor([&] { return frames.load() > 10; }));
    ASSERT_EQ(pjmedia_aud_stream_stop(s), PJ_SUCCESS);
    device.join();
    const auto done = env.Find("Wait for thread ");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].find("Timeout"), std::string::npos) << done[0];
    EXPECT_EQ(env.Find("|Going to wait 30000ms work thread finish").size(), 1u);
    EXPECT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);
}

// A device thread that waits on its sound server (stalled: it never answers) ends only
// when the wrapped stream's stop wakes it: the stop must not wait for it first.
TEST(FactoryTest, StopWakesADeviceThreadWaitingOnAStalledServer)
{
    DevEnv env({}, 16000, 2000);
    StubDriver d(env);
    Stub::Stream* st = d.Start();
    ASSERT_NE(st, nullptr);
    std::mutex m;
    std::condition_variable cv;
    bool woken = false;
    std::atomic<int> frames{0};
    std::thread device([&] {
        std::vector<short> buf(160);
        pjmedia_frame f = FrameOf(buf);
        st->rec(st->user, &f);
        st->play(st->user, &f);
        ++frames;
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return woken; });  // the server's next period never comes
    });
    Stub::S().onStop = [&] {
        {
            std::lock_guard<std::mutex> lock(m);
            woken = true;
        }
        cv.notify_all();
        device.join();
    };
    ASSERT_TRUE(PjTest::WaitFor([&] { return frames.load() == 1; }));
    ASSERT_EQ(pjmedia_aud_stream_stop(d.stream), PJ_SUCCESS);
    EXPECT_FALSE(device.joinable());
    const auto done = env.Find("Wait for thread ");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].find("Timeout"), std::string::npos) << done[0];
    EXPECT_EQ(done[0].rfind("Info|", 0), 0u) << done[0];
    EXPECT_EQ(pjmedia_aud_stream_destroy(d.stream), PJ_SUCCESS);
}

TEST(FactoryDeathTest, LifecycleAssertions)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    DevEnv env({});
    EXPECT_EXIT(CreateDriver(env.Init(-3, -3)), testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion("init.m_devInputId != PJMEDIA_AUD_INVALID_DEV", "PjsAudioDevFactory.cpp", "FactoryDriver"));
    auto drv = CreateDriver(env.Init(-1, -2));
    EXPECT_EXIT(CreateDriver(env.Init(-1, -2)), testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion("g_pDriver == 0", "PjsAudioDevFactory.cpp", "FactoryDriver"));
    EXPECT_EXIT(pjmedia_lustra_audio_factory(nullptr); pjmedia_lustra_audio_factory(nullptr), testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion("m_lcStage == nextStage", "PjsAudioDevImpl.h", "NextLiveCicleStage"));
}

// A device that went away between the listing and the driver's creation (here an index
// the media core does not know) is an error the engine can survive, and leaves no factory.
TEST(FactoryTest, VanishedDeviceIsAnError)
{
    DevEnv env({});
    EXPECT_THROW(CreateDriver(env.Init(-1, 4000)), PjsAudioDev::DrvErr);
    EXPECT_THROW(CreateDriver(env.Init(4000, -2)), PjsAudioDev::DrvErr);
    auto drv = CreateDriver(env.Init(-1, -2));
    EXPECT_GE(drv->Info().m_playbackDevIndex, 0);
}

// The file backend under a sound port, as the engine runs it.
TEST(FactoryTest, FileBackendStreamUnderSoundPort)
{
    DevEnv env({{"HALVOX_AUDIO_BACKEND", "file"}, {"HALVOX_AUDIO_PACING", "fast"}});
    auto drv = CreateDriver(env.Init(-1, -2));
    ASSERT_NO_FATAL_FAILURE(PlayToneThroughSoundPort(*drv));

    EXPECT_EQ(env.Find("|first frame capture").size(), 1u);
    EXPECT_EQ(env.Find("|first frame playback").size(), 1u);
    EXPECT_EQ(env.Find("Audio streams synchronyzed after").size(), 1u);
    // 48 kHz with the default profile: the AEC3 canceller runs and noise cancellation starts.
    EXPECT_EQ(env.Find("AEC is disabled").size(), 0u);
    EXPECT_EQ(env.Find("Unable to start noise cancellation").size(), 0u);
    ASSERT_EQ(env.Find("|Going to wait 30000ms work thread finish").size(), 1u);
    const auto done = env.Find("Wait for thread ");
    ASSERT_EQ(done.size(), 1u);
    const bool ok = done[0].find("): OK") != std::string::npos ||
                    done[0].find("): Error (special case)") != std::string::npos;
    EXPECT_TRUE(ok) << done[0];
    EXPECT_EQ(done[0].rfind("Info|", 0), 0u) << done[0];
    EXPECT_EQ(env.Find("|~AudioStream()").size(), 1u);
}

// "AecSaveToWave": the stream records its four chain points into the DebugCalls folder
// of the data folder, and the files hold audio once the stream is gone.
TEST(FactoryTest, SaveToWaveWritesTheStreamFiles)
{
    namespace fs = boost::filesystem;
    const char* tmp = std::getenv("TMPDIR");
    const fs::path data = fs::path(tmp ? tmp : "/tmp") / fs::unique_path("savewave-%%%%-%%%%");
    fs::create_directories(data);
    {
        DevEnv env({{"HALVOX_AUDIO_BACKEND", "file"}, {"HALVOX_AUDIO_PACING", "fast"}});
        PjsAudioDev::PjDrvCtrlProfile::Ptr(env.profile)->m_aecSaveToWave = true;
        PjsAudioDev::DriverInit init = env.Init(-1, -2);
        init.m_appPaths = AppUtils::AppPaths(L"Co", L"App", L":" + data.wstring(), AppUtils::LustraAppMode::Softphone, L"");
        auto drv = CreateDriver(init);
        ASSERT_NO_FATAL_FAILURE(PlayToneThroughSoundPort(*drv));
        drv.reset();
        EXPECT_TRUE(env.Find("Error|").empty());
    }
    std::vector<std::string> names;
    for (fs::recursive_directory_iterator it(data), end; it != end; ++it)
    {
        if (it->path().extension() != ".wav") continue;
        names.push_back(it->path().filename().string());
        EXPECT_EQ(it->path().parent_path().filename(), "DebugCalls");
        EXPECT_GT(fs::file_size(it->path()), 44u + 480u * 2u) << it->path();  // header and at least a frame
    }
    // Echo cancellation on (48 kHz, AEC3): speaker input/output, microphone input/output.
    EXPECT_EQ(names.size(), 4u);
    for (const std::string& n : names) EXPECT_EQ(n.rfind("i", 0), 0u) << n;
    fs::remove_all(data);
}

TEST(FactoryTest, DeviceInfoListOfTheMediaCore)
{
    {
        DevEnv env({});
        auto drv = CreateDriver(env.Init(-1, -2));
        PjsAudioDev::PjAudioDevInfoList list(env.log);
        ASSERT_EQ(list.size(), pjmedia_aud_dev_count());
        EXPECT_EQ(std::string(list.back().driver), "Lustra");
    }
    // Without a started media core the look-up fails: an empty list and the Warning.
    KtLogV2::TestSupport::CapturingRoot root;
    PjsAudioDev::PjAudioDevInfoList none(root.R());
    EXPECT_TRUE(none.empty());
    ASSERT_EQ(root.Lines().size(), 1u);
    EXPECT_NE(root.Lines()[0].find("PJ call 'pjsua_enum_aud_devs' failed: "), std::string::npos);
}
