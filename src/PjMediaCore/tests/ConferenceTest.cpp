// Conference bridge and sound port: mixing, levels, re-framing and
// resampling, slots, removal under a running tick, the underflow line, and a
// sound port on the file backend driving a bridge from WAV to WAV.
#include <condition_variable>
#include <deque>
#include <memory>
#include <random>

#include "AudioCheck.h"
#include "AudioTestKit.h"

namespace {
using namespace PjTest;

// Answers a constant (or frames of type none).
struct ConstPort : TestPort {
    int16_t value;
    bool none;
    ConstPort(int16_t v, bool answerNone = false, unsigned rate = 48000, unsigned spf = 480)
        : TestPort("const", rate, spf), value(v), none(answerNone)
    {
        port.get_frame = [](pjmedia_port* p, pjmedia_frame* f) -> pj_status_t {
            auto* self = Of<ConstPort>(p);
            ++self->gets;
            if (self->none) {
                f->type = PJMEDIA_FRAME_TYPE_NONE;
                return PJ_EINVALIDOP;
            }
            std::fill_n(static_cast<int16_t*>(f->buf), self->Spf(), self->value);
            f->type = PJMEDIA_FRAME_TYPE_AUDIO;
            return PJ_SUCCESS;
        };
    }
};

struct Bridge {
    pjmedia_conf* conf = nullptr;
    unsigned spf;
    std::vector<int16_t> out;
    explicit Bridge(unsigned rate = 48000, unsigned slots = 16) : spf(rate / 100), out(rate / 100)
    {
        EXPECT_EQ(pjmedia_conf_create(nullptr, slots, rate, 1, spf, 16, PJMEDIA_CONF_NO_DEVICE, &conf), PJ_SUCCESS);
    }
    ~Bridge() { EXPECT_EQ(pjmedia_conf_destroy(conf), PJ_SUCCESS); }
    pjmedia_port* Master() { return pjmedia_conf_get_master_port(conf); }
    unsigned Add(TestPort& p)
    {
        unsigned slot = 0;
        EXPECT_EQ(pjmedia_conf_add_port(conf, nullptr, &p.port, nullptr, &slot), PJ_SUCCESS);
        return slot;
    }
    void Connect(unsigned src, unsigned sink) { EXPECT_EQ(pjmedia_conf_connect_port(conf, src, sink, 0), PJ_SUCCESS); }
    // One tick; what slot 0 hears lands in out.
    pjmedia_frame_type Tick()
    {
        pjmedia_frame f{};
        f.buf = out.data();
        f.size = out.size() * 2;
        EXPECT_EQ(pjmedia_port_get_frame(Master(), &f), PJ_SUCCESS);
        return f.type;
    }
    void Mic(int16_t v)
    {
        std::vector<int16_t> s(spf, v);
        pjmedia_frame f{};
        f.type = PJMEDIA_FRAME_TYPE_AUDIO;
        f.buf = s.data();
        f.size = s.size() * 2;
        EXPECT_EQ(pjmedia_port_put_frame(Master(), &f), PJ_SUCCESS);
    }
};

TEST(Conference, EachSinkGetsTheSaturatedSumOfItsSources)
{
    const struct {
        const char* what;
        std::vector<int> sources;  // value, or INT32_MIN for a source answering none
        bool audio;
        int16_t expect;
    } cases[] = {
        {"two sources", {1000, 2000}, true, 3000},
        {"saturated up", {20000, 20000}, true, 32767},
        {"saturated down", {-20000, -20000}, true, -32768},
        {"sum back in range", {30000, 30000, -30000}, true, 30000},
        {"none adds nothing", {1000, INT32_MIN}, true, 1000},
        {"only none", {INT32_MIN}, true, 0},
        {"no source", {}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bridge b;
        RecorderPort sink("sink", 48000, 480);
        const unsigned sinkSlot = b.Add(sink);
        std::deque<ConstPort> srcs;
        for (int v : c.sources) {
            srcs.emplace_back(int16_t(v == INT32_MIN ? 0 : v), v == INT32_MIN);
            b.Connect(b.Add(srcs.back()), sinkSlot);
        }
        b.Tick();
        ASSERT_EQ(sink.types.size(), 1u);
        if (c.audio) {
            EXPECT_EQ(sink.types[0], PJMEDIA_FRAME_TYPE_AUDIO);
            ASSERT_EQ(sink.samples.size(), 480u);
            EXPECT_EQ(sink.samples[0], c.expect);
            EXPECT_EQ(sink.samples[479], c.expect);
        } else {
            EXPECT_EQ(sink.types[0], PJMEDIA_FRAME_TYPE_NONE);
            EXPECT_TRUE(sink.nullBufs[0]);
        }
        for (auto& s : srcs) EXPECT_EQ(s.gets.load(), 1);
    }
}

// Answers frames of its own shape (or none) and records what it is given.
struct TwoWayPort : RecorderPort {
    std::vector<int16_t> frame;
    bool none;
    TwoWayPort(std::vector<int16_t> f, bool answerNone) : RecorderPort("two-way", 48000, 480), frame(std::move(f)), none(answerNone)
    {
        port.get_frame = [](pjmedia_port* p, pjmedia_frame* f) -> pj_status_t {
            auto* self = Of<TwoWayPort>(p);
            if (self->none) {
                f->type = PJMEDIA_FRAME_TYPE_NONE;
                return PJ_SUCCESS;
            }
            std::copy(self->frame.begin(), self->frame.end(), static_cast<int16_t*>(f->buf));
            f->type = PJMEDIA_FRAME_TYPE_AUDIO;
            return PJ_SUCCESS;
        };
    }
};

TEST(Conference, EveryListenerHearsExactlyTheSumOfItsSourcesInAnyGraph)
{
    // Graphs from sparse to a full mesh, with silent ports, ports nobody hears and
    // sums that saturate: each sink gets the saturated sum of the frames of its own
    // sources, whichever way the bridge arrives at it.
    std::mt19937 rng(7);
    for (const double density : {0.15, 0.5, 0.9, 1.0}) {
        SCOPED_TRACE(density);
        constexpr unsigned kPorts = 20;
        Bridge b(48000, kPorts + 1);
        std::vector<int16_t> mic(480);
        for (auto& v : mic) v = int16_t(rng() % 24000) - 12000;
        std::deque<TwoWayPort> ports;
        std::vector<unsigned> slots{0};
        std::vector<const std::vector<int16_t>*> frames{&mic};
        for (unsigned i = 0; i < kPorts; ++i) {
            std::vector<int16_t> f(480);
            for (auto& v : f) v = int16_t(int(rng() % 40000) - 20000);
            ports.emplace_back(std::move(f), i % 7 == 3);
            slots.push_back(b.Add(ports.back()));
            frames.push_back(ports.back().none ? nullptr : &ports.back().frame);
        }
        std::uniform_real_distribution<double> coin(0, 1);
        std::vector<std::vector<unsigned>> sources(slots.size());
        for (size_t sink = 0; sink < slots.size(); ++sink)
            for (size_t src = 0; src < slots.size(); ++src)
                if (src != sink && coin(rng) < density) {
                    b.Connect(slots[src], slots[sink]);
                    sources[sink].push_back(unsigned(src));
                }
        pjmedia_frame in{};
        in.type = PJMEDIA_FRAME_TYPE_AUDIO;
        in.buf = mic.data();
        in.size = mic.size() * 2;
        ASSERT_EQ(pjmedia_port_put_frame(b.Master(), &in), PJ_SUCCESS);
        const pjmedia_frame_type masterType = b.Tick();

        auto expected = [&](size_t sink) {
            std::vector<int16_t> out(480, 0);
            for (size_t i = 0; i < 480; ++i) {
                int32_t sum = 0;
                for (unsigned src : sources[sink])
                    if (frames[src]) sum += (*frames[src])[i];
                out[i] = int16_t(std::clamp(sum, -32768, 32767));
            }
            return out;
        };
        for (size_t k = 1; k < slots.size(); ++k) {
            const TwoWayPort& p = ports[k - 1];
            ASSERT_EQ(p.types.size(), 1u) << k;
            if (sources[k].empty()) {
                EXPECT_EQ(p.types[0], PJMEDIA_FRAME_TYPE_NONE) << k;
                continue;
            }
            ASSERT_EQ(p.types[0], PJMEDIA_FRAME_TYPE_AUDIO) << k;
            EXPECT_EQ(p.samples, expected(k)) << "port " << k;
        }
        if (sources[0].empty()) {
            EXPECT_EQ(masterType, PJMEDIA_FRAME_TYPE_NONE);
        } else {
            EXPECT_EQ(masterType, PJMEDIA_FRAME_TYPE_AUDIO);
            EXPECT_EQ(b.out, expected(0));
        }
    }
}

TEST(Conference, MasterPortCarriesMicrophoneAndSpeaker)
{
    Bridge b;
    RecorderPort rec("rec", 48000, 480);
    ConstPort voice(1234);
    const unsigned r = b.Add(rec), v = b.Add(voice);
    // Nothing for the speaker yet: the master answers none (and silence).
    EXPECT_EQ(b.Tick(), PJMEDIA_FRAME_TYPE_NONE);
    EXPECT_EQ(voice.gets.load(), 0);  // a slot nobody hears is not read
    b.Connect(0, r);
    b.Connect(v, 0);
    b.Mic(-777);
    EXPECT_EQ(b.Tick(), PJMEDIA_FRAME_TYPE_AUDIO);
    EXPECT_EQ(b.out[0], 1234);
    EXPECT_EQ(b.out[479], 1234);
    ASSERT_EQ(rec.samples.size(), 480u);
    EXPECT_EQ(rec.samples[100], -777);
    // Connecting twice is one connection.
    b.Connect(v, 0);
    b.Tick();
    EXPECT_EQ(b.out[0], 1234);
}

// A device that skipped time (after a stall) says so in the tick's frame: every slot's
// next frame says as much, in its own samples, whatever its rate and frame length, and
// what a slot heard is read on past that time (a jitter buffer does not keep it).
TEST(Conference, TimeTheDeviceSkippedReachesEverySlotInItsOwnSamples)
{
    struct SkipPort : TestPort {
        std::vector<uint32_t> skips;  // each put frame's
        SkipPort(unsigned rate, unsigned spf) : TestPort("skip", rate, spf)
        {
            port.put_frame = [](pjmedia_port* p, pjmedia_frame* f) -> pj_status_t {
                Of<SkipPort>(p)->skips.push_back(f->bit_info);
                return PJ_SUCCESS;
            };
        }
    };
    Bridge b;
    SkipPort same(48000, 480), slower(16000, 320);  // the second: 20 ms frames at a third of the rate
    ConstPort voice(1000);
    b.Connect(0, b.Add(same));
    b.Connect(0, b.Add(slower));
    b.Connect(b.Add(voice), 0);
    auto tick = [&](uint32_t skipped) {
        b.Mic(100);
        pjmedia_frame f{};
        f.buf = b.out.data();
        f.size = b.out.size() * 2;
        f.bit_info = skipped;
        EXPECT_EQ(pjmedia_port_get_frame(b.Master(), &f), PJ_SUCCESS);
    };
    tick(0);
    tick(0);
    tick(4800);  // 100 ms skipped
    tick(0);
    tick(0);
    EXPECT_EQ(same.skips, (std::vector<uint32_t>{0, 0, 4800, 0, 0}));
    EXPECT_EQ(voice.gets.load(), 5 + 10);
    // A frame every second tick: the skip rides on the next one put.
    EXPECT_EQ(slower.skips, (std::vector<uint32_t>{0, 1600}));
}

TEST(Conference, ReceiveLevelScalesWhatASlotSends)
{
    const struct {
        int adj;
        int16_t in, out;
    } cases[] = {{-128, 1000, 0}, {-64, 1000, 500}, {0, 1000, 1000}, {128, 1000, 2000},
                 {128, -1000, -2000}, {128, 20000, 32767}, {256, 1000, 3000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.adj);
        Bridge b;
        ConstPort src(c.in);
        RecorderPort sink("sink", 48000, 480);
        const unsigned s = b.Add(src), k = b.Add(sink);
        b.Connect(s, k);
        b.Connect(0, k);
        ASSERT_EQ(pjmedia_conf_adjust_rx_level(b.conf, s, c.adj), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_conf_adjust_rx_level(b.conf, 0, c.adj), PJ_SUCCESS);  // the microphone too
        b.Mic(c.in);
        b.Tick();
        ASSERT_EQ(sink.samples.size(), 480u);
        EXPECT_EQ(sink.samples[7], std::clamp(2 * c.out, -32768, 32767));
    }
    Bridge b;
    ConstPort src(1);
    const unsigned s = b.Add(src);
    EXPECT_EQ(pjmedia_conf_adjust_rx_level(b.conf, s, -129), PJ_EINVAL);
    EXPECT_EQ(pjmedia_conf_adjust_rx_level(b.conf, 9, 0), PJ_EINVAL);
    EXPECT_EQ(pjmedia_conf_connect_port(b.conf, s, 0, -129), PJ_EINVAL);
    EXPECT_EQ(pjmedia_conf_connect_port(b.conf, s, 0, 64), PJ_ENOTSUP);
}

TEST(Conference, PortsOfOtherRatesAndFrameLengthsKeepFrequencyAndLevel)
{
    // Source ports through the bridge to a sink at the bridge's format.
    const struct {
        unsigned bridgeRate, portRate, portSpf;
        double freq;
    } cases[] = {
        {48000, 8000, 160, 1000},  {48000, 16000, 320, 1500}, {32000, 8000, 160, 1000},
        {16000, 8000, 160, 700},   {16000, 16000, 320, 1500}, {48000, 48000, 960, 440},
        {48000, 44100, 882, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.portRate) + "/" + std::to_string(c.portSpf) + " into " +
                     std::to_string(c.bridgeRate));
        Bridge b(c.bridgeRate);
        TonePort tone("tone", c.portRate, c.portSpf, c.freq);
        RecorderPort sink("sink", c.bridgeRate, c.bridgeRate / 100);
        const unsigned t = b.Add(tone), k = b.Add(sink);
        b.Connect(t, k);
        for (int i = 0; i < 60; ++i) b.Tick();
        ASSERT_EQ(sink.samples.size(), size_t(60) * c.bridgeRate / 100);
        const int16_t* steady = sink.samples.data() + c.bridgeRate / 10;  // after 100 ms
        const size_t n = c.bridgeRate / 2;
        EXPECT_NEAR(Frequency(steady, n, c.bridgeRate), c.freq, c.freq * 0.005);
        EXPECT_NEAR(Rms(steady, n), 8000 / std::sqrt(2.0), 200);
        // The port is asked exactly as often as its frame length needs.
        EXPECT_NEAR(tone.gets.load(), 60.0 * c.bridgeRate / 100 / (c.bridgeRate * c.portSpf / c.portRate), 1.5);
    }
}

TEST(Conference, SinksOfOtherFormatsGetWholeFramesOfTheirOwn)
{
    Bridge b(48000);
    TonePort tone("tone", 48000, 480, 1000);
    RecorderPort narrow("narrow", 8000, 160);  // 20 ms at 8 kHz
    RecorderPort silent("silent", 8000, 160);  // hears nobody
    const unsigned t = b.Add(tone), k = b.Add(narrow);
    b.Add(silent);
    b.Connect(t, k);
    for (int i = 0; i < 60; ++i) b.Tick();
    ASSERT_EQ(narrow.types.size(), 30u);
    ASSERT_EQ(narrow.samples.size(), 30u * 160);
    const int16_t* steady = narrow.samples.data() + 800;
    EXPECT_NEAR(Frequency(steady, 4000, 8000), 1000.0, 5.0);
    EXPECT_NEAR(Rms(steady, 4000), 8000 / std::sqrt(2.0), 250);
    ASSERT_EQ(silent.types.size(), 30u);
    for (size_t i = 0; i < silent.types.size(); ++i) {
        EXPECT_EQ(silent.types[i], PJMEDIA_FRAME_TYPE_NONE);
        EXPECT_TRUE(silent.nullBufs[i]);
    }
}

TEST(Conference, PortWithReceivingOffIsNotReadUntilItIsOn)
{
    Bridge b;
    ConstPort src(1000);
    RecorderPort first("first", 48000, 480), second("second", 48000, 480);
    const unsigned s = b.Add(src), k1 = b.Add(first), k2 = b.Add(second);
    ASSERT_EQ(pjmedia_conf_configure_port(b.conf, s, PJMEDIA_PORT_NO_CHANGE, PJMEDIA_PORT_DISABLE), PJ_SUCCESS);
    b.Connect(s, k1);
    b.Tick();  // a listener, but the port stays unread: nothing is lost for the second one
    EXPECT_EQ(src.gets, 0);
    b.Connect(s, k2);
    ASSERT_EQ(pjmedia_conf_configure_port(b.conf, s, PJMEDIA_PORT_NO_CHANGE, PJMEDIA_PORT_ENABLE), PJ_SUCCESS);
    b.Tick();
    EXPECT_EQ(src.gets, 1);
    ASSERT_EQ(second.samples.size(), 480u);
    EXPECT_EQ(second.samples[0], 1000);
    ASSERT_EQ(first.samples.size(), 960u);
    EXPECT_EQ(first.samples[0], 0);  // silence while the port was unread
    EXPECT_EQ(first.samples[480], 1000);

    EXPECT_EQ(pjmedia_conf_configure_port(b.conf, s, PJMEDIA_PORT_NO_CHANGE, PJMEDIA_PORT_MUTE), PJ_ENOTSUP);
    EXPECT_EQ(pjmedia_conf_configure_port(b.conf, s, PJMEDIA_PORT_DISABLE, PJMEDIA_PORT_NO_CHANGE), PJ_ENOTSUP);
    EXPECT_EQ(pjmedia_conf_configure_port(b.conf, 0, PJMEDIA_PORT_NO_CHANGE, PJMEDIA_PORT_DISABLE), PJ_EINVAL);
    EXPECT_EQ(pjmedia_conf_configure_port(b.conf, 9, PJMEDIA_PORT_NO_CHANGE, PJMEDIA_PORT_DISABLE), PJ_EINVAL);
}

TEST(Conference, SixteenSlotsWithTheMasterAndCheckedArguments)
{
    Bridge b;
    std::deque<ConstPort> ports;
    for (unsigned i = 1; i < 16; ++i) {
        ports.emplace_back(int16_t(i));
        EXPECT_EQ(b.Add(ports.back()), i);
    }
    ConstPort extra(99);
    unsigned slot = 0;
    EXPECT_EQ(pjmedia_conf_add_port(b.conf, nullptr, &extra.port, nullptr, &slot), PJ_ETOOMANY);
    ASSERT_EQ(pjmedia_conf_remove_port(b.conf, 7), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_conf_add_port(b.conf, nullptr, &extra.port, nullptr, &slot), PJ_SUCCESS);
    EXPECT_EQ(slot, 7u);

    EXPECT_EQ(pjmedia_conf_remove_port(b.conf, 0), PJ_EINVAL);
    EXPECT_EQ(pjmedia_conf_remove_port(b.conf, 16), PJ_EINVAL);
    EXPECT_EQ(pjmedia_conf_connect_port(b.conf, 1, 16, 0), PJ_EINVAL);
    ASSERT_EQ(pjmedia_conf_remove_port(b.conf, 3), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_conf_remove_port(b.conf, 3), PJ_EINVAL);
    EXPECT_EQ(pjmedia_conf_connect_port(b.conf, 3, 0, 0), PJ_EINVAL);

    ConstPort odd(1);  // more channels than a stream has
    pjmedia_port_info_init(&odd.port.info, nullptr, 0, 48000, 9, 16, 9 * 480);
    EXPECT_EQ(pjmedia_conf_add_port(b.conf, nullptr, &odd.port, nullptr, &slot), PJMEDIA_EBADFMT);

    pjmedia_conf* c = nullptr;
    EXPECT_EQ(pjmedia_conf_create(nullptr, 16, 48000, 2, 960, 16, PJMEDIA_CONF_NO_DEVICE, &c), PJ_ENOTSUP);
    EXPECT_EQ(pjmedia_conf_create(nullptr, 16, 48000, 1, 0, 16, PJMEDIA_CONF_NO_DEVICE, &c), PJ_EINVAL);
    EXPECT_EQ(c, nullptr);
}

// A stereo stream port (Opus's "opus/48000/2") in the mono bridge: what it sends is the
// mean of its channels, what it hears comes in both channels.
TEST(Conference, StereoPortIsMixedDownAndCopiedUp)
{
    Bridge b;
    struct StereoPort : TestPort {
        std::vector<int16_t> heard;  // interleaved
        StereoPort() : TestPort("stereo", 48000, 480)
        {
            pjmedia_port_info_init(&port.info, nullptr, 0, 48000, 2, 16, 960);
            port.get_frame = [](pjmedia_port* p, pjmedia_frame* f) -> pj_status_t {
                auto* out = static_cast<int16_t*>(f->buf);
                for (size_t i = 0; i + 1 < f->size / 2; i += 2) {
                    out[i] = 1000;
                    out[i + 1] = 3001;
                }
                f->type = PJMEDIA_FRAME_TYPE_AUDIO;
                return PJ_SUCCESS;
            };
            port.put_frame = [](pjmedia_port* p, pjmedia_frame* f) -> pj_status_t {
                auto* self = Of<StereoPort>(p);
                if (f->type == PJMEDIA_FRAME_TYPE_AUDIO) {
                    auto* in = static_cast<const int16_t*>(f->buf);
                    EXPECT_EQ(f->size, 960u * 2);
                    self->heard.assign(in, in + f->size / 2);
                }
                return PJ_SUCCESS;
            };
        }
    } stereo;
    ConstPort mono(-700);
    RecorderPort sink("sink", 48000, 480);
    const unsigned st = b.Add(stereo), m = b.Add(mono), k = b.Add(sink);
    b.Connect(st, k);
    b.Connect(m, st);
    b.Tick();
    b.Tick();
    ASSERT_EQ(sink.samples.size(), 960u);
    EXPECT_EQ(sink.samples.back(), 2000);
    ASSERT_EQ(stereo.heard.size(), 960u);
    EXPECT_EQ(std::count(stereo.heard.begin(), stereo.heard.end(), int16_t(-700)), 960);
}

TEST(Conference, RemovedSlotLosesItsConnections)
{
    Bridge b;
    ConstPort a(100), c(10);
    RecorderPort sink("sink", 48000, 480);
    const unsigned sa = b.Add(a), sc = b.Add(c), k = b.Add(sink);
    b.Connect(sa, k);
    b.Connect(sc, k);
    b.Tick();
    ASSERT_EQ(pjmedia_conf_remove_port(b.conf, sa), PJ_SUCCESS);
    const int before = a.gets.load();
    b.Tick();
    EXPECT_EQ(a.gets.load(), before);
    EXPECT_EQ(sink.samples.back(), 10);
    // The freed slot is a fresh one: no connection comes back with it.
    RecorderPort other("other", 48000, 480);
    EXPECT_EQ(b.Add(other), sa);
    b.Tick();
    ASSERT_EQ(other.types.size(), 1u);
    EXPECT_EQ(other.types[0], PJMEDIA_FRAME_TYPE_NONE);
}

TEST(Conference, UnderflowLineOnceCaptureHasStarted)
{
    LogCapture log;
    Bridge b;
    b.Tick();  // playback only so far: no underflow
    EXPECT_TRUE(LogCapture::Starting("Master/sound").empty());
    b.Mic(5);
    b.Tick();
    EXPECT_TRUE(LogCapture::Starting("Master/sound").empty());
    b.Tick();  // nothing captured since the last tick
    const auto lines = LogCapture::Starting("Master/sound");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Master/sound Underflow", 0), 0u) << lines[0];
}

TEST(Conference, PortCallbacksCannotReenterTheBridge)
{
    struct Reentrant : ConstPort {
        pjmedia_conf* conf = nullptr;
        unsigned slot = 0;
        std::vector<pj_status_t> got;
        Reentrant() : ConstPort(1)
        {
            port.put_frame = [](pjmedia_port* p, pjmedia_frame*) -> pj_status_t {
                auto* self = Of<Reentrant>(p);
                self->got.push_back(pjmedia_conf_remove_port(self->conf, self->slot));
                self->got.push_back(pjmedia_conf_adjust_rx_level(self->conf, self->slot, 0));
                return PJ_SUCCESS;
            };
        }
    } r;
    Bridge b;
    r.conf = b.conf;
    r.slot = b.Add(r);
    b.Tick();
    EXPECT_EQ(r.got, (std::vector<pj_status_t>{PJ_EINVALIDOP, PJ_EINVALIDOP}));
    EXPECT_EQ(pjmedia_conf_remove_port(b.conf, r.slot), PJ_SUCCESS);
}

// Add and remove while another thread ticks: a removed port is never called.
TEST(Conference, RemovedPortIsNeverCalledAgainUnderARunningTick)
{
    struct Watched : TestPort {
        std::atomic<bool> removed{false};
        std::atomic<int>* violations;
        explicit Watched(std::atomic<int>* v, unsigned rate, unsigned spf) : TestPort("w", rate, spf), violations(v)
        {
            port.get_frame = [](pjmedia_port* p, pjmedia_frame* f) -> pj_status_t {
                auto* self = Of<Watched>(p);
                if (self->removed.load()) ++*self->violations;
                ++self->gets;
                std::fill_n(static_cast<int16_t*>(f->buf), self->Spf(), int16_t(100));
                f->type = PJMEDIA_FRAME_TYPE_AUDIO;
                return PJ_SUCCESS;
            };
            port.put_frame = [](pjmedia_port* p, pjmedia_frame*) -> pj_status_t {
                auto* self = Of<Watched>(p);
                if (self->removed.load()) ++*self->violations;
                ++self->puts;
                return PJ_SUCCESS;
            };
        }
    };
    std::atomic<int> violations{0};
    Bridge b;
    Watched steady(&violations, 48000, 480);
    const unsigned s = b.Add(steady);
    b.Connect(s, 0);
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        std::vector<int16_t> out(480), mic(480, 1);
        while (!stop.load()) {
            pjmedia_frame m{};
            m.type = PJMEDIA_FRAME_TYPE_AUDIO;
            m.buf = mic.data();
            m.size = 960;
            pjmedia_port_put_frame(b.Master(), &m);
            pjmedia_frame f{};
            f.buf = out.data();
            f.size = 960;
            pjmedia_port_get_frame(b.Master(), &f);
        }
    });
    std::deque<Watched> gone;  // kept alive so that a late call is seen, not a crash
    for (int i = 0; i < 150; ++i) {
        gone.emplace_back(&violations, i % 2 ? 8000 : 48000, i % 2 ? 160 : 480);
        Watched& w = gone.back();
        const unsigned slot = b.Add(w);
        b.Connect(slot, 0);
        b.Connect(0, slot);
        b.Connect(s, slot);
        b.Connect(slot, s);
        ASSERT_EQ(pjmedia_conf_adjust_rx_level(b.conf, slot, i % 3 ? 0 : -64), PJ_SUCCESS);
        ASSERT_TRUE(WaitFor([&] { return w.gets.load() > 0 && w.puts.load() > 0; }));
        ASSERT_EQ(pjmedia_conf_remove_port(b.conf, slot), PJ_SUCCESS);
        w.removed = true;
    }
    // A few more ticks with every removed port watching.
    const int before = steady.gets.load();
    ASSERT_TRUE(WaitFor([&] { return steady.gets.load() > before + 5; }));
    stop = true;
    ticker.join();
    EXPECT_EQ(violations.load(), 0);
}

// ---------------------------------------------------------------- sound port
TEST(SoundPort, DrivesItsPortFromTheDeviceCallbacks)
{
    EnvGuard env{{"HALVOX_AUDIO_MIC_NAME", ""}, {"HALVOX_AUDIO_SPK_NAME", ""}};
    ResetScript<ScriptA>({{"duplex", 1, 1}});
    Endpoint ep;
    ASSERT_EQ(pjmedia_aud_register_factory(&ScriptA::Create), PJ_SUCCESS);

    pjmedia_snd_port_param prm;
    std::memset(&prm, 0x5A, sizeof(prm));
    pjmedia_snd_port_param_default(&prm);
    EXPECT_EQ(prm.options, 0u);
    EXPECT_EQ(prm.base.ec_enabled, 0);
    ASSERT_EQ(pjmedia_aud_dev_default_param(PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV, &prm.base), PJ_SUCCESS);
    prm.base.dir = PJMEDIA_DIR_CAPTURE_PLAYBACK;
    prm.base.rec_id = 0;
    prm.base.play_id = 0;

    pjmedia_snd_port* sp = nullptr;
    prm.base.flags = PJMEDIA_AUD_DEV_CAP_EC;
    prm.base.ec_enabled = PJ_TRUE;
    EXPECT_EQ(pjmedia_snd_port_create2(nullptr, &prm, &sp), PJ_ENOTSUP);
    prm.base.flags = 0;
    prm.base.ec_enabled = PJ_FALSE;
    ScriptA::S().calls.clear();
    ASSERT_EQ(pjmedia_snd_port_create2(nullptr, &prm, &sp), PJ_SUCCESS);
    EXPECT_EQ(ScriptA::S().calls, (std::vector<std::string>{"create_stream", "start"}));
    ScriptedStream* st = ScriptA::S().lastStream;
    ASSERT_NE(st, nullptr);

    // Unconnected: capture goes nowhere, playback is silence.
    std::vector<int16_t> buf(160, 321);
    pjmedia_frame f{};
    f.type = PJMEDIA_FRAME_TYPE_AUDIO;
    f.buf = buf.data();
    f.size = 320;
    EXPECT_EQ(st->rec(st->user, &f), PJ_SUCCESS);
    EXPECT_EQ(st->play(st->user, &f), PJ_SUCCESS);
    EXPECT_EQ(f.type, PJMEDIA_FRAME_TYPE_AUDIO);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[159], 0);

    Bridge wrong(48000);
    EXPECT_EQ(pjmedia_snd_port_connect(sp, wrong.Master()), PJMEDIA_EBADFMT);
    Bridge b(16000);
    ASSERT_EQ(pjmedia_snd_port_connect(sp, b.Master()), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_snd_port_connect(sp, b.Master()), PJ_EEXISTS);
    EXPECT_EQ(pjmedia_snd_port_get_port(sp), b.Master());
    LoopPort loop("loop", 16000, 160);
    const unsigned l = b.Add(loop);
    b.Connect(0, l);
    b.Connect(l, 0);
    // Each device frame: capture into the bridge, then play what the loop gave back.
    std::fill(buf.begin(), buf.end(), int16_t(4321));
    f.type = PJMEDIA_FRAME_TYPE_AUDIO;
    EXPECT_EQ(st->rec(st->user, &f), PJ_SUCCESS);
    EXPECT_EQ(st->play(st->user, &f), PJ_SUCCESS);
    EXPECT_EQ(buf[0], 0);  // the loop answers one tick late
    std::fill(buf.begin(), buf.end(), int16_t(-5));
    EXPECT_EQ(st->rec(st->user, &f), PJ_SUCCESS);
    EXPECT_EQ(st->play(st->user, &f), PJ_SUCCESS);
    EXPECT_EQ(buf[0], 4321);
    EXPECT_EQ(buf[159], 4321);

    ScriptA::S().calls.clear();
    ASSERT_EQ(pjmedia_snd_port_destroy(sp), PJ_SUCCESS);
    EXPECT_EQ(ScriptA::S().calls, (std::vector<std::string>{"stop", "stream destroy"}));
    EXPECT_EQ(pjmedia_conf_remove_port(b.conf, l), PJ_SUCCESS);
}

TEST(SoundPort, FileBackendDrivesABridgeFromMicWavToSpeakerWav)
{
    DeviceStartGate gate;
    FileDevices files(Tone(440, 16000, 16000), 16000);  // 1 s at 16 kHz
    ASSERT_TRUE(files.micWritten);
    const std::string& spk = files.spk;
    Endpoint ep;

    pjmedia_snd_port_param prm;
    pjmedia_snd_port_param_default(&prm);
    ASSERT_EQ(pjmedia_aud_dev_default_param(PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV, &prm.base), PJ_SUCCESS);
    prm.base.dir = PJMEDIA_DIR_CAPTURE_PLAYBACK;
    prm.base.rec_id = PJMEDIA_AUD_DEFAULT_CAPTURE_DEV;
    prm.base.play_id = PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV;
    prm.base.samples_per_frame = prm.base.clock_rate / 100;
    ASSERT_EQ(prm.base.clock_rate, 48000u);

    pjmedia_conf* conf = nullptr;
    ASSERT_EQ(pjmedia_conf_create(ep.pool, 16, 48000, 1, 480, 16, PJMEDIA_CONF_NO_DEVICE, &conf), PJ_SUCCESS);
    LoopPort loop("loop", 48000, 480);
    unsigned slot = 0;
    ASSERT_EQ(pjmedia_conf_add_port(conf, ep.pool, &loop.port, nullptr, &slot), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_conf_connect_port(conf, 0, slot, 0), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_conf_connect_port(conf, slot, 0, 0), PJ_SUCCESS);

    pjmedia_snd_port* sp = nullptr;
    ASSERT_EQ(pjmedia_snd_port_create2(ep.pool, &prm, &sp), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_snd_port_connect(sp, pjmedia_conf_get_master_port(conf)), PJ_SUCCESS);
    gate.Release();
    ASSERT_TRUE(WaitFor([&] { return loop.gets.load() >= 150; }));  // 1.5 s of audio
    ASSERT_EQ(pjmedia_snd_port_destroy(sp), PJ_SUCCESS);  // the device thread has ended
    const int gets = loop.gets.load();
    EXPECT_EQ(pjmedia_conf_remove_port(conf, slot), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_conf_destroy(conf), PJ_SUCCESS);

    unsigned rate = 0;
    const std::vector<int16_t> out = ReadWav(spk, &rate);
    EXPECT_EQ(rate, 48000u);
    EXPECT_GE(out.size(), size_t(gets) * 480);
    ASSERT_GE(out.size(), 72000u);
    // The tone arrives 48 kHz, one tick late, with its frequency and level.
    EXPECT_NEAR(Frequency(out.data() + 9600, 28800, 48000), 440.0, 1.0);
    EXPECT_NEAR(Rms(out.data() + 9600, 28800), 8000 / std::sqrt(2.0), 200);
    EXPECT_EQ(Rms(out.data() + 52800, 19200), 0.0);  // after the file's end
}

}  // namespace
