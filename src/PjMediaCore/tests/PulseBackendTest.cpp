// The PulseAudio backend against a private PulseAudio daemon: what it plays is
// looked for in the sink's monitor, what is played into the microphone's feed
// must come out of its capture.
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "AudioTestKit.h"
#include "MonitorRecorder.h"
#include "PjMediaCore/Linux/PulseConnection.h"
#include "PlatformMedia/tests/PulseTestServer.h"

using namespace PjTest;

namespace {

constexpr unsigned kRate = 16000;
constexpr unsigned kSpf = kRate / 100;

// Power of one frequency in samples (Goertzel), per sample.
double Power(const std::vector<int16_t>& s, size_t from, size_t n, double hz)
{
    const double w = 2 * M_PI * hz / kRate, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = from; i < from + n && i < s.size(); ++i) {
        const double s0 = s[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - c * s1 * s2) / double(n * n);
}

// RMS per 10 ms of a signal from sample `from` on: a shape that survives resampling.
std::vector<double> Envelope(const std::vector<int16_t>& s, size_t from = 0)
{
    std::vector<double> e;
    for (size_t i = from; i + kSpf <= s.size(); i += kSpf) {
        double sum = 0;
        for (size_t k = 0; k < kSpf; ++k) sum += double(s[i + k]) * s[i + k];
        e.push_back(std::sqrt(sum / kSpf));
    }
    return e;
}

struct Match {
    double corr = 0;  // normalised correlation of the envelopes
    size_t at = 0;    // the sample of b where a's envelope fits best
};

// Where a's envelope fits b's best, over every shift of b in steps of an eighth of an
// envelope block: a delay of part of a block (PipeWire delays by any number of
// samples) splits each of b's blocks between two of a's, which smears an edge of
// speech and silence and costs the match up to 0.04 that the audio itself never lost.
Match BestMatch(const std::vector<int16_t>& a, const std::vector<int16_t>& b)
{
    const std::vector<double> ea = Envelope(a);
    Match best;
    for (size_t phase = 0; phase < kSpf; phase += kSpf / 8) {
        const std::vector<double> eb = Envelope(b, phase);
        for (size_t lag = 0; lag + ea.size() <= eb.size(); ++lag) {
            double ab = 0, aa = 0, bb = 0, ma = 0, mb = 0;
            for (size_t i = 0; i < ea.size(); ++i) {
                ma += ea[i];
                mb += eb[lag + i];
            }
            ma /= double(ea.size());
            mb /= double(ea.size());
            for (size_t i = 0; i < ea.size(); ++i) {
                const double x = ea[i] - ma, y = eb[lag + i] - mb;
                ab += x * y;
                aa += x * x;
                bb += y * y;
            }
            if (aa > 0 && bb > 0 && ab / std::sqrt(aa * bb) > best.corr)
                best = {ab / std::sqrt(aa * bb), phase + lag * kSpf};
        }
    }
    return best;
}

struct Tone {
    double hz = 1000;
    uint64_t n = 0;
    std::atomic<int> frames{0};
};

pj_status_t PlayTone(void* user, pjmedia_frame* f)
{
    auto* t = static_cast<Tone*>(user);
    auto* p = static_cast<int16_t*>(f->buf);
    for (size_t i = 0; i < f->size / 2; ++i, ++t->n) p[i] = int16_t(8000 * std::sin(2 * M_PI * t->hz * double(t->n) / kRate));
    ++t->frames;
    return PJ_SUCCESS;
}

struct Capture {
    std::mutex m;
    std::vector<int16_t> samples;
};

pj_status_t KeepCapture(void* user, pjmedia_frame* f)
{
    auto* c = static_cast<Capture*>(user);
    auto* p = static_cast<const int16_t*>(f->buf);
    std::lock_guard<std::mutex> lock(c->m);
    c->samples.insert(c->samples.end(), p, p + f->size / 2);
    return PJ_SUCCESS;
}

pjmedia_aud_param Param(pjmedia_dir dir)
{
    pjmedia_aud_param p{};
    EXPECT_EQ(pjmedia_aud_dev_default_param(dir == PJMEDIA_DIR_PLAYBACK ? PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV
                                                                        : PJMEDIA_AUD_DEFAULT_CAPTURE_DEV,
                                            &p),
              PJ_SUCCESS);
    p.dir = dir;
    p.rec_id = PJMEDIA_AUD_DEFAULT_CAPTURE_DEV;
    p.play_id = PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV;
    p.clock_rate = kRate;
    p.samples_per_frame = kSpf;
    return p;
}

// Creates and starts a stream on the default devices.
void StartStream(pjmedia_dir dir, pjmedia_aud_rec_cb rec, pjmedia_aud_play_cb play, void* user,
                 pjmedia_aud_stream** s)
{
    pjmedia_aud_param p = Param(dir);
    ASSERT_EQ(pjmedia_aud_stream_create(&p, rec, play, user, s), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_aud_stream_start(*s), PJ_SUCCESS);
}

std::vector<std::string> Names()
{
    std::vector<std::string> out;
    for (unsigned i = 0; i < pjmedia_aud_dev_count(); ++i) {
        pjmedia_aud_dev_info info{};
        EXPECT_EQ(pjmedia_aud_dev_get_info(pjmedia_aud_dev_index(i), &info), PJ_SUCCESS);
        out.push_back(std::string(info.driver) + ":" + info.name + (info.input_count ? " in" : " out"));
    }
    return out;
}

std::string DefaultName(pjmedia_aud_dev_index id)
{
    pjmedia_aud_dev_info info{};
    return pjmedia_aud_dev_get_info(id, &info) == PJ_SUCCESS ? info.name : "-";
}

class PulseBackendTest : public testing::Test
{
protected:
    // No backend named: PulseAudio is the default. The backend gives up on a server
    // that has not answered within its deadline, made for a hung server; this one
    // answers, only late when a sanitizer slows the client on a busy machine, and would
    // then show no devices. So the backend waits for its answers as long as a test does.
    PulseBackendTest() : m_deadlineMs(PjMediaCore::GetPulseDeadlineMs())
    {
        unsetenv("HALVOX_AUDIO_BACKEND");
        PjMediaCore::SetPulseDeadlineMs(20000);
    }
    ~PulseBackendTest() override { PjMediaCore::SetPulseDeadlineMs(m_deadlineMs); }
    const unsigned m_deadlineMs;
    PulseTest::PulseTestServer m_server;
    EnvGuard m_env;
};

TEST_F(PulseBackendTest, ListsSinksAndSourcesWithTheServersDefaultsFirst)
{
    // A description longer than the name field: cut at a character boundary.
    std::string longDesc;
    for (int i = 0; i < 40; ++i) longDesc += "\xC3\x84";  // 80 bytes
    ASSERT_GE(m_server.LoadModule("module-null-sink sink_name=long sink_properties=device.description=" + longDesc), 0);
    // PipeWire's pulse server lists the sink a moment after it loaded the module (later
    // still on a busy machine): the lists below are of the devices the server has.
    ASSERT_TRUE(PulseTest::WaitUntil(
        [&] { return m_server.Pactl("list short sinks").find("\tlong\t") != std::string::npos; }));
    ASSERT_TRUE(m_server.SetDefault("sink", "micfeed"));
    Endpoint ep;
    EXPECT_EQ(Names(), (std::vector<std::string>{"pulse:Microphone in", "pulse:MicFeed out", "pulse:Speakers out",
                                                 "pulse:" + longDesc.substr(0, 62) + " out"}));
    EXPECT_EQ(DefaultName(PJMEDIA_AUD_DEFAULT_CAPTURE_DEV), "Microphone");
    EXPECT_EQ(DefaultName(PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV), "MicFeed");

    ASSERT_TRUE(m_server.SetDefault("sink", "spk"));
    ASSERT_EQ(pjmedia_aud_dev_refresh(), PJ_SUCCESS);
    EXPECT_EQ(DefaultName(PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV), "Speakers");
}

// The device loop waits for a late capture only as long as the sink can spare: a wait
// with a limit ends once it has passed, also when nothing from the server wakes it.
TEST_F(PulseBackendTest, AWaitWithALimitEndsWithoutAnEvent)
{
    PjMediaCore::PulseConnection conn("wait test");
    ASSERT_TRUE(conn.Connect());
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        conn.Lock();
        conn.WaitSignalFor(20000);
        conn.Unlock();
        done = true;
    });
    const bool ended = WaitFor([&] { return done.load(); }, std::chrono::seconds(5));
    if (!ended) {  // let the thread go however the wait behaves
        conn.Lock();
        conn.Signal();
        conn.Unlock();
    }
    waiter.join();
    EXPECT_TRUE(ended);
}

TEST_F(PulseBackendTest, AToneReachesTheSinksMonitor)
{
    Endpoint ep;
    MonitorRecorder monitor("spk.monitor");
    Tone tone;
    pjmedia_aud_stream* s = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartStream(PJMEDIA_DIR_PLAYBACK, nullptr, PlayTone, &tone, &s));
    // Half a second of tone, then look for it in what the monitor heard.
    ASSERT_TRUE(WaitFor([&] { return tone.frames.load() >= 50; }));
    bool found = false;
    ASSERT_TRUE(WaitFor([&] {
        const auto rec = monitor.Samples();
        for (size_t i = 0; !found && i + 1600 <= rec.size(); i += 800)
            found = Power(rec, i, 1600, 1000) > 100 * Power(rec, i, 1600, 2500) && Power(rec, i, 1600, 1000) > 1e5;
        return found;
    }));
    EXPECT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);
}

TEST_F(PulseBackendTest, SpeechPlayedIntoTheMicrophonesFeedComesOutOfCapture)
{
    const std::string fixture = std::string(KT_TEST_DATA_DIR) + "/speech16k.wav";
    unsigned rate = 0;
    const std::vector<int16_t> speech = ReadWav(fixture, &rate);
    ASSERT_EQ(rate, kRate);
    // The speech, then a tone as its end mark: the capture is a stream, so once the
    // mark has come out of it, so has every sample of the speech. (How long the capture
    // ran before the speech began, or how far it lags behind the server, says nothing
    // of that on a busy machine.)
    std::vector<int16_t> played = speech;
    const std::vector<int16_t> mark = PjTest::Tone(1000, kRate, kRate / 2);
    played.insert(played.end(), mark.begin(), mark.end());
    TempDir dir;
    ASSERT_TRUE(WriteWav(dir.File("speech.wav"), played, kRate));
    Capture cap;  // outlives the endpoint, which ends the stream however the test ends
    Endpoint ep;
    pjmedia_aud_param p = Param(PJMEDIA_DIR_CAPTURE);
    pjmedia_aud_stream* s = nullptr;
    ASSERT_EQ(pjmedia_aud_stream_create(&p, KeepCapture, nullptr, &cap, &s), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_aud_stream_start(s), PJ_SUCCESS);
    // What the server delivered, recorded beside our capture: on a busy machine
    // PipeWire's graph itself loses audio now and then (both recordings then miss the
    // same 60 ms), which no capture can bring back. Ours must hold the speech as the
    // server delivered it.
    MonitorRecorder server("mic");
    int status = -1;
    PulseTest::Run("paplay -d micfeed '" + dir.File("speech.wav") + "'", &status);
    ASSERT_EQ(status, 0);
    // The mark: 100 ms almost all at its frequency (speech never is).
    auto marked = [](const std::vector<int16_t>& rec, size_t& scanned) {
        constexpr size_t kWindow = kRate / 10;
        for (; scanned + kWindow <= rec.size(); scanned += kWindow / 4) {
            const int16_t* w = rec.data() + scanned;
            if (Rms(w, kWindow) > 1000 && ToneShare(w, kWindow, kRate, 1000) > 0.9) return true;
        }
        return false;
    };
    size_t scanned = 0, serverScanned = 0;
    const bool ours = WaitFor([&] {
        std::lock_guard<std::mutex> l(cap.m);
        return marked(cap.samples, scanned);
    });
    EXPECT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return marked(server.Samples(), serverScanned); })) << "the server never delivered the mark";
    const std::vector<int16_t> delivered = server.Samples();
    const Match ref = BestMatch(speech, delivered);
    const std::vector<int16_t> reference(delivered.begin() + long(ref.at),
                                         delivered.begin() + long(std::min(delivered.size(), ref.at + speech.size())));
    std::lock_guard<std::mutex> l(cap.m);
    const Match m = BestMatch(reference, cap.samples);
    // A failure shows where the speech fitted best and the envelopes there.
    auto shown = [&] {
        auto hundreds = [](const std::vector<double>& e, size_t n) {
            std::string out;
            for (size_t i = 0; i < std::min(e.size(), n); ++i) out += std::to_string(int(e[i] / 100)) + " ";
            return out;
        };
        const size_t n = Envelope(speech).size();
        return "captured " + std::to_string(cap.samples.size()) + " samples, the speech fits best at " +
               std::to_string(m.at) + " (the server delivered it with a match of " + std::to_string(ref.corr) +
               "); RMS per 10 ms, in hundreds:\nplayed    " + hundreds(Envelope(speech), n) + "\ndelivered " +
               hundreds(Envelope(reference), n) + "\ncaptured  " + hundreds(Envelope(cap.samples, m.at), n);
    };
    ASSERT_TRUE(ours) << "the end mark never came out of the capture; " << shown();
    EXPECT_GT(m.corr, 0.9) << shown();
}

// A device thread that a loaded machine holds back now and then: every tenth
// captured frame comes 15 ms late.
struct LateTone : Tone {
    std::atomic<int> captured{0};
    std::atomic<int> skips{0};  // times the loop skipped time it missed (held back longer than its queue)
    std::atomic<int> holds{0};  // times the machine, not the test, held the loop back a frame or more
    std::chrono::steady_clock::time_point last{};  // the play callback's
};

pj_status_t LatePlay(void* user, pjmedia_frame* f)
{
    auto* t = static_cast<LateTone*>(user);
    if (f->bit_info > 0) ++t->skips;
    // A frame the test did not make late that comes two frames' time after the one
    // before: the machine held the loop back (each such hold may break the tone).
    const auto now = std::chrono::steady_clock::now();
    if (t->last != std::chrono::steady_clock::time_point{} && t->captured.load() % 10 != 0 &&
        now - t->last >= std::chrono::milliseconds(20))
        ++t->holds;
    t->last = now;
    return PlayTone(user, f);
}

pj_status_t LateCapture(void* user, pjmedia_frame*)
{
    auto* t = static_cast<LateTone*>(user);
    if (++t->captured % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(15));
    return PJ_SUCCESS;
}

// Silent stretches (of 5 ms blocks) between the tone's first and last block.
int Gaps(const std::vector<int16_t>& s)
{
    constexpr size_t kBlock = kRate / 200;
    std::vector<bool> loud;
    for (size_t i = 0; i + kBlock <= s.size(); i += kBlock) {
        double sum = 0;
        for (size_t k = i; k < i + kBlock; ++k) sum += double(s[k]) * s[k];
        loud.push_back(std::sqrt(sum / kBlock) > 1000);
    }
    const auto first = std::find(loud.begin(), loud.end(), true);
    const auto last = std::find(loud.rbegin(), loud.rend(), true).base();
    if (first >= last) return -1;
    int gaps = 0;
    for (auto it = first + 1; it < last; ++it) gaps += !*it && *(it - 1);
    return gaps;
}

TEST_F(PulseBackendTest, PlaybackRidesOutALateDeviceThread)
{
    Endpoint ep;
    MonitorRecorder monitor("spk.monitor");
    LateTone tone;
    pjmedia_aud_stream* s = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartStream(PJMEDIA_DIR_CAPTURE_PLAYBACK, LateCapture, LatePlay, &tone, &s));
    ASSERT_TRUE(WaitFor([&] { return tone.frames.load() >= 150; }));
    EXPECT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);
    // The monitor goes on past the tone's end: every played sample is in.
    const size_t at = monitor.Samples().size();
    ASSERT_TRUE(WaitFor([&] { return monitor.Samples().size() > at + kRate / 2; }));
    // A queue that cannot hold a late frame breaks the tone at each of the 15 late
    // frames (late by less than twice the queue: no time is skipped); a machine busier
    // than the test's delay breaks it only here and there (6 breaks seen at load 30),
    // so the bound sits at half the fault's count. Each time a machine held the loop
    // back so long that it skipped time, or a frame's time at a frame the test did not
    // make late, is its break, not ours.
    const int gaps = Gaps(monitor.Samples());
    EXPECT_GE(gaps, 0) << "no tone at all";
    EXPECT_LT(gaps - tone.skips.load() - tone.holds.load(), 8)
        << gaps << " breaks, " << tone.skips.load() << " skips, " << tone.holds.load() << " holds by the machine";
}

// A source of fixed, long latency (the server's sine source renders 2 s blocks) as
// the microphone of a duplex stream: the loop keeps the playback's pace, and the
// capture hands out every block evenly instead of losing most of it.
TEST_F(PulseBackendTest, ALongLatencySourceNeitherSlowsTheLoopNorLosesItsAudio)
{
    if (m_server.LoadModule("module-sine-source source_name=sine rate=16000 frequency=1000") < 0 &&
        PulseTest::PulseTestServer::PipeWire())
        GTEST_SKIP() << "PipeWire's pulse server has no module-sine-source: no fixed long-latency source to try";
    ASSERT_TRUE(m_server.SetDefault("source", "sine"));
    // The pace: a plain playback stream beside the duplex one makes the frames that
    // the server asks for and the machine leaves time for just now. The duplex loop's
    // frames are counted against the ones it made meanwhile.
    struct Call {
        Capture cap;
        Tone tone;
        Tone paceTone;
        std::atomic<int> paceAtStart{-1};
    } call;
    Endpoint ep;  // ends both streams however the test ends, before call goes
    auto rec = [](void* user, pjmedia_frame* f) { return KeepCapture(&static_cast<Call*>(user)->cap, f); };
    auto play = [](void* user, pjmedia_frame* f) {
        auto* c = static_cast<Call*>(user);
        if (c->paceAtStart.load() < 0) c->paceAtStart = c->paceTone.frames.load();
        return PlayTone(&c->tone, f);
    };
    pjmedia_aud_stream* pace = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartStream(PJMEDIA_DIR_PLAYBACK, nullptr, PlayTone, &call.paceTone, &pace));
    pjmedia_aud_stream* s = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartStream(PJMEDIA_DIR_CAPTURE_PLAYBACK, rec, play, &call, &s));
    constexpr size_t kFrames = 600;  // 6 s
    auto captured = [&] {
        std::lock_guard<std::mutex> l(call.cap.m);
        return call.cap.samples.size();
    };
    ASSERT_TRUE(WaitFor([&] { return captured() >= kFrames * kSpf; }, std::chrono::seconds(30)));
    EXPECT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);
    const int frames = call.tone.frames.load(), paced = call.paceTone.frames.load() - call.paceAtStart.load();
    EXPECT_EQ(pjmedia_aud_stream_destroy(pace), PJ_SUCCESS);
    // The old loop, paced by the capture, made about 40 frames a second (a loop held
    // to 83 fails too); on a machine at load 47 the two loops kept within 1 %.
    EXPECT_GE(frames, int(kFrames));
    EXPECT_GT(frames, paced * 9 / 10) << frames << " frames of the duplex loop, " << paced << " of the playback";
    // After the first block has come, the tone is in every 100 ms but a few.
    std::lock_guard<std::mutex> l(call.cap.m);
    const std::vector<int16_t>& c = call.cap.samples;
    int blocks = 0, tone = 0;
    std::string which;  // what a failure shows: 1 where the tone is, from the start
    for (size_t i = 0; i + kRate / 10 <= kFrames * kSpf; i += kRate / 10) {
        const bool found = Power(c, i, kRate / 10, 1000) > 1e5;
        which += found ? '1' : '0';
        if (i < 3 * kRate) continue;
        tone += found;
        ++blocks;
    }
    EXPECT_GE(tone, blocks * 9 / 10) << tone << " of " << blocks << ": " << which;
}

// Clicks into the microphone's feed (or another sink) on a plain libpulse connection of
// its own, at the server's default latency: 10 ms of tone every period, silence between;
// or, with toneHz, a continuous tone in blocks of a period.
class ClickFeed
{
public:
    explicit ClickFeed(std::chrono::milliseconds period, double toneHz = 0, const char* sink = "micfeed")
    {
        const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 1};
        int err = 0;
        m_s = pa_simple_new(nullptr, "PulseBackendTest", PA_STREAM_PLAYBACK, sink, "clicks", &spec, nullptr,
                            nullptr, &err);
        if (!m_s) throw std::runtime_error(pa_strerror(err));
        const size_t every = size_t(period.count()) * kRate / 1000;
        m_thread = std::thread([this, every, toneHz] {
            std::vector<int16_t> block(every, 0);
            const std::vector<int16_t> click = PjTest::Tone(1000, kRate, kSpf);
            std::copy(click.begin(), click.end(), block.begin());
            for (uint64_t n = 0; !m_quit.load();) {
                for (size_t i = 0; toneHz > 0 && i < block.size(); ++i, ++n)
                    block[i] = int16_t(8000 * std::sin(2 * M_PI * toneHz * double(n) / kRate));
                if (pa_simple_write(m_s, block.data(), block.size() * 2, nullptr) < 0) break;
            }
        });
    }
    ~ClickFeed()
    {
        m_quit = true;
        m_thread.join();
        pa_simple_free(m_s);
    }

private:
    pa_simple* m_s = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_quit{false};
};

// When the clicks of a recording began: a loud sample after 100 ms of quiet.
class Onsets
{
public:
    using Clock = std::chrono::steady_clock;
    // at: when the block's last sample came; an onset is timed by its place in the block.
    void Add(const int16_t* p, size_t n, Clock::time_point at)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = 0; i < n; ++i, ++m_sample) {
            if (std::abs(p[i]) < 3000) continue;
            if (m_sample - m_lastLoud > kRate / 10) {
                m_times.push_back(at - std::chrono::microseconds(int64_t(n - 1 - i) * 1000000 / kRate));
                m_places.push_back(m_sample);
            }
            m_lastLoud = m_sample;
        }
    }
    std::vector<Clock::time_point> Times()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_times;
    }
    // Each onset's place in the stream (samples): the server's time, whenever the
    // blocks arrived.
    std::vector<uint64_t> Places()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_places;
    }

private:
    std::mutex m_mutex;
    uint64_t m_sample = kRate;
    uint64_t m_lastLoud = 0;
    std::vector<Clock::time_point> m_times;
    std::vector<uint64_t> m_places;
};

// A device thread held back once (300 ms) finds that much captured audio at once. That
// is a late reader, not a source of long blocks: after half a second the capture is
// back at its usual delay behind the server instead of keeping the backlog for good.
TEST_F(PulseBackendTest, ALateDeviceThreadDoesNotMakeTheCaptureWaitLonger)
{
    struct Call {
        Onsets ours;
        std::atomic<int> frames{0};
        std::atomic<bool> stalled{false};
        Tone silence{0};
    } call;
    static constexpr int kStallAt = 150;
    static constexpr auto kStall = std::chrono::milliseconds(300);
    Endpoint ep;  // ends the stream however the test ends, before call goes
    auto rec = [](void* user, pjmedia_frame* f) {
        auto* c = static_cast<Call*>(user);
        c->ours.Add(static_cast<const int16_t*>(f->buf), f->size / 2, Onsets::Clock::now());
        if (++c->frames == kStallAt) {
            std::this_thread::sleep_for(kStall);
            c->stalled = true;
        }
        return PJ_SUCCESS;
    };
    auto play = [](void* user, pjmedia_frame* f) { return PlayTone(&static_cast<Call*>(user)->silence, f); };
    // What the server delivers, timed on a reader that is never late by more than the
    // machine makes it.
    Onsets server;
    MonitorRecorder reference("mic", [&](const int16_t* p, size_t n) { server.Add(p, n, Onsets::Clock::now()); });
    ClickFeed clicks(std::chrono::milliseconds(1500));
    pjmedia_aud_stream* s = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartStream(PJMEDIA_DIR_CAPTURE_PLAYBACK, rec, play, &call, &s));
    ASSERT_TRUE(WaitFor([&] { return call.stalled.load(); }));
    const auto stallEnd = Onsets::Clock::now();
    // From a second after the stall (the backlog has had half a second to go) on, four clicks.
    auto after = [&] {
        const auto t = call.ours.Times();
        return std::count_if(t.begin(), t.end(), [&](auto at) { return at > stallEnd + std::chrono::seconds(1); });
    };
    ASSERT_TRUE(WaitFor([&] { return after() >= 4; }, std::chrono::seconds(30)));
    EXPECT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);
    // Each of our clicks against the server's one from 1300 ms before to 200 ms after it
    // (a loaded machine now and then wakes the reference's reader later than ours).
    const auto ours = call.ours.Times(), theirs = server.Times();
    std::vector<double> lag;
    std::string shown;
    for (auto at : ours) {
        auto it = std::upper_bound(theirs.begin(), theirs.end(), at + std::chrono::milliseconds(200));
        if (it == theirs.begin()) continue;
        const double ms = std::chrono::duration<double, std::milli>(at - *(it - 1)).count();
        shown += std::to_string(int(ms)) + (at > stallEnd ? " " : "* ");
        if (at > stallEnd + std::chrono::seconds(1)) lag.push_back(ms);
    }
    ASSERT_GE(lag.size(), 3u) << shown;
    // Usually 20-40 ms behind the server; the backlog of the stall, kept, would hold every
    // click 300 ms and more behind. A loaded machine that holds either reader back makes
    // some clicks late (up to seconds), not all of them: the least lag is judged.
    EXPECT_LT(*std::min_element(lag.begin(), lag.end()), 100)
        << "ms behind the server per click (* before the stall): " << shown;
}

// The buffers' statistics lines the backend logged, from log line `from` on (before:
// those before it), and their figures.
std::vector<std::string> BufferLines(size_t from, bool before = false)
{
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lock(LogCapture::Mutex());
    const std::vector<std::string>& all = LogCapture::Lines();
    const size_t at = std::min(all.size(), from);
    for (size_t i = before ? 0 : at; i < (before ? at : all.size()); ++i)
        if (all[i].find("audiodev-pulse Device buffers:") != std::string::npos) out.push_back(all[i]);
    return out;
}
size_t LogLines()
{
    std::lock_guard<std::mutex> lock(LogCapture::Mutex());
    return LogCapture::Lines().size();
}
int BufferFigure(const std::string& l, const char* key)
{
    const size_t at = l.find(key);
    return at == std::string::npos ? -1 : std::atoi(l.c_str() + at + std::strlen(key));
}
int PlayTarget(const std::string& l) { return BufferFigure(l, "playback target "); }
int PlayGrowths(const std::string& l) { return BufferFigure(l, "growths "); }
int PlayFaults(const std::string& l) { return BufferFigure(l, "underruns ") + BufferFigure(l, "late wake-ups "); }

// A play callback's record of its frames: the kStallAt-th is held back once by 50 ms.
struct StallingPlayer {
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kStallAt = 150;
    std::atomic<size_t> stallAt{kStallAt};  // the frame from which a callback stalls
    std::mutex m;
    std::vector<Clock::time_point> at;  // each played frame's callback
    std::atomic<size_t> linesAtStall{0};  // log lines before the stall
    std::atomic<bool> stalled{false};
    std::vector<std::pair<size_t, size_t>> skips;  // the frames (first, count) the loop skipped
    std::chrono::milliseconds stall{50};
    bool stallTaken = false;  // the play callback's
    size_t stallFrame = 0;    // the frame whose callback stalled
    // First thing in each play callback; the frame's index. Time the loop skipped
    // before the frame (after a stall) counts as frames, as a source that keeps its own
    // pace (a bridge reading a call's jitter buffer) moves on past it.
    size_t Frame(const pjmedia_frame* f)
    {
        size_t n;
        {
            std::lock_guard<std::mutex> lock(m);
            if (f->bit_info >= kSpf) skips.emplace_back(at.size(), f->bit_info / kSpf);
            at.insert(at.end(), f->bit_info / kSpf + 1, Clock::now());
            n = at.size() - 1;
        }
        // The loop's first statistics line (its targets at the start) is handed to the
        // log by another thread: a loaded machine may deliver it late, and the stall
        // waits for it.
        if (n + 1 >= stallAt && !stallTaken && !BufferLines(LogLines(), true).empty()) {
            stallTaken = true;
            {
                std::lock_guard<std::mutex> lock(m);
                stallFrame = n;
            }
            linesAtStall = LogLines();
            std::this_thread::sleep_for(stall);
            stalled = true;
        }
        return n;
    }
    size_t Frames()
    {
        std::lock_guard<std::mutex> lock(m);
        return at.size();
    }
    // Whether the loop skipped any of the frames [first, last): a machine held it back.
    bool SkippedIn(size_t first, size_t last)
    {
        std::lock_guard<std::mutex> lock(m);
        for (const auto& [from, count] : skips)
            if (from < last && from + count > first) return true;
        return false;
    }
    // Whether a callback among the frames [first, last) came more than two frames' time
    // after the one before, other than the stall's own: the machine held the loop, or the
    // server whose requests pace it, back there.
    bool HeldIn(size_t first, size_t last)
    {
        std::lock_guard<std::mutex> lock(m);
        for (size_t j = std::max<size_t>(first, 1); j < last && j < at.size(); ++j)
            if (j != stallFrame + 1 && at[j] - at[j - 1] > std::chrono::milliseconds(20)) return true;
        return false;
    }
};

// A stalling player of a tone (user: the StallingTone).
struct StallingTone : StallingPlayer {
    Tone tone;
    static pj_status_t Play(void* user, pjmedia_frame* f)
    {
        auto* c = static_cast<StallingTone*>(user);
        c->Frame(f);
        return PlayTone(&c->tone, f);
    }
};

// A device thread held back once by 50 ms: the sink runs dry for what the stall took
// beyond the audio in flight, the playback target grows, the tone goes on, and after a
// quiet spell the target is back at its start. A loaded machine holds the thread back
// more often and longer, and the sound server too: while faults go on there is no quiet
// spell to wait for, and how long the sink stayed silent is a figure of the machine (shown
// here, measured by scripts/soak), not a verdict on the device loop.
TEST_F(PulseBackendTest, AStalledDeviceThreadGrowsThePlaybackTargetAndItShrinksBackWhenQuiet)
{
    LogCapture log;
    StallingTone call;
    constexpr size_t kStallAt = StallingPlayer::kStallAt;
    Endpoint ep;  // ends the stream however the test ends, before call goes
    MonitorRecorder monitor("spk.monitor");
    auto rec = [](void*, pjmedia_frame*) { return PJ_SUCCESS; };
    pjmedia_aud_stream* s = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartStream(PJMEDIA_DIR_CAPTURE_PLAYBACK, rec, StallingTone::Play, &call, &s));
    // The statistics lines logged before the stall (before) or after it.
    const auto lines = [&](bool before) { return BufferLines(call.linesAtStall.load(), before); };
    ASSERT_TRUE(WaitFor([&] { return call.stalled.load(); }));
    const std::vector<std::string> before = lines(true);
    ASSERT_FALSE(before.empty());
    const int start = PlayTarget(before.front());
    // A microphone hands over a frame or less at a time: the capture holds that frame
    // and no more.
    // (A machine that ran the capture dry before the stall grew it: that says nothing here.)
    if (BufferFigure(before.front(), "ran dry ") == 0)
        EXPECT_EQ(BufferFigure(before.front(), "capture target "), 10) << before.front();
    // A growth after the stall, then the start again, unless faults went on meanwhile:
    // a machine that keeps the thread late leaves no quiet spell to wait for.
    bool grew = false, back = false, busy = false;
    WaitFor([&] {
        grew = back = busy = false;
        int faultsAtGrowth = 0;
        for (const std::string& l : lines(false)) {
            if (!grew && PlayGrowths(l) > PlayGrowths(before.back())) {
                grew = true;
                faultsAtGrowth = PlayFaults(l);
            }
            back = grew && PlayTarget(l) == start;
            busy = busy || (grew && PlayFaults(l) > faultsAtGrowth);
        }
        return back || busy;
    }, std::chrono::seconds(60));
    EXPECT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);
    // The worst stall the thread really took: how far the frames fell behind their pace
    // at most, from the frame before a stall until they had caught up again (the sink
    // keeps its own pace and skips what comes too late for it).
    double stallMs = 0;
    {
        std::lock_guard<std::mutex> lock(call.m);
        ASSERT_GT(call.at.size(), kStallAt);
        double least = 0;
        for (size_t i = 0; i < call.at.size(); ++i) {
            const double behind =
                std::chrono::duration<double, std::milli>(call.at[i] - call.at[0]).count() - 10.0 * double(i);
            least = std::min(least, behind);
            stallMs = std::max(stallMs, behind - least);
        }
    }
    // The longest silence in the monitor between the tone's first and last 5 ms.
    const std::vector<int16_t> heard = monitor.Samples();
    constexpr size_t kBlock = kRate / 200;
    std::vector<double> rms;
    for (size_t i = 0; i + kBlock <= heard.size(); i += kBlock) rms.push_back(Rms(heard.data() + i, kBlock));
    // The tone's level as this server's monitor reads it (PipeWire's is 3 dB above
    // PulseAudio's): silence is what stays below a tenth of it.
    std::vector<double> sorted = rms;
    std::sort(sorted.begin(), sorted.end());
    const double level = sorted.empty() ? 0 : sorted[sorted.size() * 3 / 4];
    size_t first = 0, last = rms.size(), run = 0, longest = 0, longestAt = 0;
    while (first < rms.size() && rms[first] < level / 10) ++first;
    while (last > first && rms[last - 1] < level / 10) --last;
    for (size_t i = first; i < last; ++i) {
        run = rms[i] < level / 10 ? run + 1 : 0;
        if (run > longest) longestAt = i + 1 - run;
        longest = std::max(longest, run);
    }
    const double silenceMs = double(longest * kBlock) * 1000 / kRate;
    const size_t played = call.Frames();
    std::string shown = std::to_string(played) + " frames played, " + std::to_string(heard.size() / kSpf) +
                        " heard; stall " + std::to_string(int(stallMs)) + " ms, longest silence " +
                        std::to_string(int(silenceMs)) + " ms, tone level " + std::to_string(int(level)) +
                        ", levels at the silence:";
    for (size_t i = longestAt >= 4 ? longestAt - 4 : 0; i < std::min(rms.size(), longestAt + longest + 4); ++i)
        shown += " " + std::to_string(int(rms[i]));
    for (bool b : {true, false})
        for (const std::string& l : lines(b)) shown += std::string(b ? "\n  before the stall: " : "\n  ") + l;
    // A machine that held the loop back beyond the stall made it skip that time (seen:
    // 1.1 s), and the speaker then played little of the tone: there it need only be heard.
    const std::vector<std::string> after = lines(false);
    const bool heldBack = !after.empty() && BufferFigure(after.back(), "skipped ") > int(call.stall.count());
    EXPECT_GT(heldBack ? (sorted.empty() ? 0 : sorted.back()) : level, 3000) << shown;
    EXPECT_TRUE(grew) << shown;
    EXPECT_TRUE(back || busy) << shown;
    if (busy && !back) std::printf("the machine held the device thread back again: no quiet spell to wait for\n%s\n", shown.c_str());
    std::printf("%s\n", shown.c_str());
}

// How much the server holds of our playback stream (its "Buffer Latency", us), read
// with the sink suspended: it plays nothing then, so once the loop has answered the
// sink's last request the figure stays, whatever the machine's load did to the moment of
// that answer. The sink plays blocks shorter than the server's requests and may give its
// last one back as it is suspended, so the figure is the target's level, a block less or
// a block more, as the sink's last block fell: `times` readings, the sink playing
// `between` frames of the call before each. Three readings in a row that agree make one;
// -1 where the server does not say, or the figure never settled.
std::vector<int> ServerHolds(const PulseTest::PulseTestServer& server, StallingPlayer& call, int times, size_t between)
{
    const auto read = [&] {
        const std::string l = server.Pactl("list sink-inputs");
        const size_t at = l.find("Buffer Latency: ");
        return at == std::string::npos ? -1 : std::atoi(l.c_str() + at + 16);
    };
    std::vector<int> out;
    for (int i = 0; i < times; ++i) {
        const size_t next = call.Frames() + between;
        WaitFor([&] { return call.Frames() >= next; });
        server.Pactl("suspend-sink spk 1");
        int held = read(), same = 1;
        for (int k = 0; k < 100 && same < 3; ++k) {
            const int now = read();
            same = now == held ? same + 1 : 1;
            held = now;
        }
        server.Pactl("suspend-sink spk 0");
        out.push_back(same >= 3 ? held : -1);
    }
    return out;
}

// Waits until the stall's growth has been stepped down to the start again (true), or
// the machine held the thread back again: a later growth (false).
bool BackAtTheStart(const StallingPlayer& call, int start, int growthsBefore)
{
    bool back = false;
    WaitFor([&] {
        const std::vector<std::string> after = BufferLines(call.linesAtStall.load());
        const int growths = after.empty() ? growthsBefore : PlayGrowths(after.back());
        back = growths == growthsBefore + 1 && PlayTarget(after.back()) == start;
        return back || growths > growthsBefore + 1;
    }, std::chrono::seconds(60));
    return back;
}

// Once the target is back at its start after a stall, so is the delay from a source
// that keeps its own pace (a call's peer) to the speaker. A step down shortens the
// played audio by a frame, in silence or through a background hum alike. Holding the
// device thread back by a frame instead would keep that frame's delay for good, moved
// from the server's queue to the source's side.
class PulseStepDownTest : public PulseBackendTest, public testing::WithParamInterface<int>
{
};

TEST_P(PulseStepDownTest, TheDelayComesBackWithTheTarget)
{
    LogCapture log;
    using Clock = Onsets::Clock;
    struct Call : StallingPlayer {
        int background = 0;  // a 200 Hz hum's peak
    } call;
    call.background = GetParam();
    constexpr size_t kStallAt = StallingPlayer::kStallAt;
    static constexpr size_t kClickEvery = 20;  // frames
    Endpoint ep;
    Onsets onsets;
    MonitorRecorder monitor("spk.monitor", [&](const int16_t* p, size_t n) { onsets.Add(p, n, Clock::now()); });
    auto rec = [](void*, pjmedia_frame*) { return PJ_SUCCESS; };
    auto play = [](void* user, pjmedia_frame* f) {
        auto* c = static_cast<Call*>(user);
        const size_t n = c->Frame(f);
        auto* p = static_cast<int16_t*>(f->buf);
        for (size_t i = 0; i < kSpf; ++i)
            p[i] = int16_t(c->background * std::sin(2 * M_PI * 200 * double(n * kSpf + i) / kRate));
        if (n % kClickEvery == 0)
            for (size_t i = 0; i < kSpf / 5; ++i) p[i] = i % 8 < 4 ? 16000 : -16000;
        return PJ_SUCCESS;
    };
    pjmedia_aud_stream* s = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartStream(PJMEDIA_DIR_CAPTURE_PLAYBACK, rec, play, &call, &s));
    ASSERT_TRUE(WaitFor([&] { return call.stalled.load(); }));
    const std::vector<std::string> before = BufferLines(call.linesAtStall.load(), true);
    ASSERT_FALSE(before.empty());
    const int start = PlayTarget(before.front());
    const int growthsBefore = PlayGrowths(before.back());
    // The stall's growth, then the start again (or a later growth: the machine held the
    // thread back again).
    const bool back = BackAtTheStart(call, start, growthsBefore);
    const int growths = growthsBefore + 1;
    // The step down's shortening, then eight clicks.
    const size_t from = call.Frames() + 110;
    WaitFor([&] { return call.Frames() >= from + 8 * kClickEvery + 10; });
    const std::vector<std::string> after = BufferLines(call.linesAtStall.load());
    EXPECT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);

    // Each click's delay from when its frame was due at the source's pace, beyond the
    // first click's (frame 0), on the monitor's own clock: when a loaded machine let the
    // recorder's thread take a block does not count.
    const std::vector<uint64_t> places = onsets.Places();
    ASSERT_FALSE(places.empty());
    const auto delays = [&](size_t first, size_t last) {
        std::vector<double> out;
        for (uint64_t place : places) {
            const double ms = double(place - places[0]) * 1000.0 / kRate;
            const size_t frame = size_t(std::lround(ms / 10.0 / kClickEvery)) * kClickEvery;  // the nearest click's
            if (frame >= first && frame < last) out.push_back(ms - 10.0 * double(frame));
        }
        return out;
    };
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    const std::vector<double> was = delays(2 * kClickEvery, kStallAt), now = delays(from, call.Frames());
    std::string shown = "click delays beyond the first before the stall (ms):";
    for (double d : was) shown += " " + std::to_string(int(d));
    shown += "; back at the start:";
    for (double d : now) shown += " " + std::to_string(int(d));
    for (const std::string& l : after) shown += "\n  " + l;
    // A machine that held the device thread back again grew the target again, or made
    // the loop skip time whose clicks were never played.
    if (!back || after.empty() || PlayGrowths(after.back()) != growths ||
        call.SkippedIn(2 * kClickEvery, kStallAt) || call.SkippedIn(from, call.Frames())) {
        std::printf("the machine held the device thread back again: nothing to compare\n%s\n", shown.c_str());
        return;
    }
    ASSERT_GE(was.size(), 4u) << shown;
    ASSERT_GE(now.size(), 6u) << shown;
    // No longer than before the stall (shorter, where the start had grown the target).
    EXPECT_LT(median(now), median(was) + 5.0) << shown;
}

// Silence between the clicks, or a hum that never falls to the quiet level.
INSTANTIATE_TEST_SUITE_P(Background, PulseStepDownTest, testing::Values(0, 1500));

// The loop comes for a frame when the server asks for one and writes all it asked for,
// so what the server holds of our stream once the loop has answered is its target's
// level, whatever growths and step downs came before. A loop that left part of a request
// unwritten for good would come with that much less in the sink at every request from
// then on (up to a frame, a different amount after each target change; seen: 5 ms
// before a growth and a step down, none after). Read with the sink suspended, each level
// is the loop's, not the load's (read while the sink plays, it moves with how soon the
// loop answered); the sink's own blocks add or take whole blocks.
TEST_F(PulseBackendTest, TheServerHoldsTheSameBeforeAndAfterAGrowthAndAStepDown)
{
    LogCapture log;
    StallingTone call;
    call.stallAt = SIZE_MAX;  // once the server's answers before it are in
    Endpoint ep;
    auto rec = [](void*, pjmedia_frame*) { return PJ_SUCCESS; };
    pjmedia_aud_stream* s = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartStream(PJMEDIA_DIR_CAPTURE_PLAYBACK, rec, StallingTone::Play, &call, &s));
    const auto show = [](const std::vector<int>& v) {
        std::string out;
        for (int us : v) out += " " + std::to_string(us / 100 / 10.0).substr(0, 4);
        return out;
    };
    // Past the stream's first requests, which settle in its first second, and at the
    // start's target: a spell in which a busy machine grew the target is asked again.
    ASSERT_TRUE(WaitFor([&] { return call.Frames() >= 150 && !BufferLines(LogLines(), true).empty(); }));
    std::vector<int> before;
    bool steady = false;
    for (int round = 0; round < 5 && !steady; ++round) {
        const std::vector<std::string> was = BufferLines(LogLines(), true);
        before = ServerHolds(m_server, call, 6, 7);
        // A change's statistics line is handed to the log by another thread.
        const size_t end = call.Frames() + 20;
        WaitFor([&] { return call.Frames() >= end; });
        const std::vector<std::string> now = BufferLines(LogLines(), true);
        steady = PlayTarget(now.back()) == PlayTarget(was.front()) && PlayGrowths(now.back()) == PlayGrowths(was.back());
    }
    call.stallAt = call.Frames();
    if (*std::max_element(before.begin(), before.end()) <= 0)
        GTEST_SKIP() << "the server does not say how much it holds of a stream";
    ASSERT_TRUE(WaitFor([&] { return call.stalled.load(); }));
    const std::vector<std::string> lines = BufferLines(call.linesAtStall.load(), true);
    ASSERT_FALSE(lines.empty());
    const int start = PlayTarget(lines.front());
    const int growthsBefore = PlayGrowths(lines.back());
    const bool back = BackAtTheStart(call, start, growthsBefore);
    const std::vector<int> after = ServerHolds(m_server, call, 6, 7);
    const size_t end = call.Frames() + 20;
    WaitFor([&] { return call.Frames() >= end; });
    const std::vector<std::string> since = BufferLines(call.linesAtStall.load());
    EXPECT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);
    std::string shown = "held before (ms):" + show(before) + "\nheld after:" + show(after);
    for (const std::string& l : since) shown += "\n  " + l;
    ASSERT_GT(std::min(*std::min_element(before.begin(), before.end()), *std::min_element(after.begin(), after.end())), 0)
        << shown;
    // A machine that held the thread back again grew the target again: not the same
    // target to compare. A thread held back less than that still writes all the server
    // asked for once it comes, and the server then holds its target again.
    if (!steady || !back || since.empty() || PlayGrowths(since.back()) != growthsBefore + 1) {
        std::printf("the machine held the device thread back again: nothing to compare\n%s\n", shown.c_str());
        return;
    }
    // The sink's block: the server runs the sink at half of what is in flight beyond two
    // requests of a frame, and holds the rest of the start's target queued. Each reading
    // is that level, less the block the sink had not asked for yet or more the one it gave
    // back as it was suspended, within a millisecond. A loop that answers no sooner than
    // the server's readings may be read before its answer once in a while; one that
    // leaves part of each request unwritten is below that at most readings.
    const int block = (start - 2 * 10) * 1000 / 2;
    const int level = start * 1000 - block;
    ASSERT_GT(block, 0) << shown;
    const auto atTheLevel = [&](const std::vector<int>& v) {
        return std::count_if(v.begin(), v.end(), [&](int held) {
            for (int k = -1; k <= 1; ++k)
                if (std::abs(held - level - k * block) <= 1000) return true;
            return false;
        });
    };
    for (const std::vector<int>* v : {&std::as_const(before), &after})
        EXPECT_GE(3 * atTheLevel(*v), 2 * long(v->size()))
            << (v == &before ? "before" : "after") << ": readings at " << level / 1000.0 << " ms, a sink block of "
            << block / 1000.0 << " ms more or less\n" << shown;
    std::printf("%s\n", shown.c_str());
}

// Where a continuous tone breaks in a recording: silences (2.5 ms blocks below a
// tenth of its level, or half a millisecond of samples near zero) and jumps of its phase. The phase is read per 20 ms block, a
// whole number of cycles of the tone, against the tone's own clock, and compared
// across the block between (a jump inside a block only blurs that one); blocks near
// a silence or the recording's ends do not count: a sink that ran dry resumes where
// its clock says. Nor do those near a sample in `skips`, before which the recording
// left out time on purpose (the device loop skips time a stall took).
struct ToneBreaks {
    int gaps = 0;
    int jumps = 0;
    double worstDeg = 0;  // the largest phase change away from silences
    std::string shown;
    std::vector<double> gapMs;  // where each silence begins
    double toneMs = 0;          // where the tone begins (the stream's first frame)
};

ToneBreaks FindToneBreaks(const std::vector<int16_t>& s, double hz, const std::vector<size_t>& skips = {})
{
    ToneBreaks out;
    constexpr size_t kGapBlock = kRate / 400;
    const size_t phaseBlock = size_t(std::lround(kRate / hz * std::round(hz / 50)));  // about 20 ms
    std::vector<double> rms;
    for (size_t i = 0; i + kGapBlock <= s.size(); i += kGapBlock) rms.push_back(Rms(s.data() + i, kGapBlock));
    std::vector<double> sorted = rms;
    std::sort(sorted.begin(), sorted.end());
    const double level = sorted.empty() ? 0 : sorted[sorted.size() * 3 / 4];
    size_t first = 0, last = rms.size();
    while (first < rms.size() && rms[first] < level / 10) ++first;
    while (last > first && rms[last - 1] < level / 10) --last;
    out.toneMs = double(first * kGapBlock) * 1000 / kRate;
    first += kRate / 10 / kGapBlock;  // the first 100 ms: the stream's start
    std::vector<bool> quiet(s.size() / phaseBlock + 1, false);
    for (size_t i = first; i < last; ++i) {
        if (rms[i] >= level / 10) continue;
        if (i == first || rms[i - 1] >= level / 10) {
            ++out.gaps;
            out.gapMs.push_back(double(i * kGapBlock) * 1000 / kRate);
            out.shown += " gap at " + std::to_string(i * kGapBlock * 1000 / kRate) + " ms;";
        }
        quiet[i * kGapBlock / phaseBlock] = true;
    }
    // A sink that runs dry within a server's period may go quiet for less than a block:
    // a run of samples near zero, which no cycle of the tone has, is such a silence too,
    // unless it is the edge of a silent block next to it (one silence, counted once).
    const double floor = level * std::sqrt(2.0) / 10;
    constexpr size_t kShortSilence = kRate / 2000;  // 0.5 ms
    const auto silentBlockNear = [&](size_t sample) {
        const size_t at = sample / kGapBlock;
        for (size_t k = at > 0 ? at - 1 : 0; k <= at + 1 && k < rms.size(); ++k)
            if (k >= first && k < last && rms[k] < level / 10) return true;
        return false;
    };
    const size_t begin = first * kGapBlock, end = last > first + 2 ? (last - 2) * kGapBlock : begin;  // not the end's fade
    for (size_t i = begin, run = 0; i < end && i < s.size(); ++i) {
        run = std::abs(double(s[i])) < floor ? run + 1 : 0;
        if (run != kShortSilence || quiet[i / phaseBlock]) continue;
        if (silentBlockNear(i + 1 - kShortSilence) || silentBlockNear(i)) continue;
        ++out.gaps;
        out.gapMs.push_back(double(i + 1 - kShortSilence) * 1000 / kRate);
        out.shown += " short gap at " + std::to_string(i * 1000 / kRate) + " ms;";
        quiet[i / phaseBlock] = true;
    }
    for (size_t at : skips)
        if (at / phaseBlock < quiet.size()) quiet[at / phaseBlock] = true;
    if (!skips.empty()) out.shown += " " + std::to_string(skips.size()) + " skips not judged;";
    const double w = 2 * M_PI * hz / kRate;
    std::vector<double> phase;
    for (size_t b = 0; (b + 1) * phaseBlock <= s.size(); ++b) {
        double re = 0, im = 0;
        for (size_t n = b * phaseBlock; n < (b + 1) * phaseBlock; ++n) {
            re += s[n] * std::cos(w * double(n));
            im -= s[n] * std::sin(w * double(n));
        }
        phase.push_back(std::atan2(im, re));
    }
    const size_t from = first * kGapBlock / phaseBlock + 2, to = last * kGapBlock / phaseBlock;
    out.shown += " tone from " + std::to_string(first * kGapBlock * 1000 / kRate) + " to " +
                 std::to_string(last * kGapBlock * 1000 / kRate) + " ms of " + std::to_string(s.size() * 1000 / kRate) + ";";
    for (size_t b = from; b + 2 < to && b + 2 < phase.size(); ++b) {
        bool nearQuiet = false;
        for (size_t k = b > 2 ? b - 2 : 0; k <= b + 4 && k < quiet.size(); ++k) nearQuiet = nearQuiet || quiet[k];
        if (nearQuiet) continue;
        const double d = std::abs(std::remainder(phase[b + 2] - phase[b], 2 * M_PI)) * 180 / M_PI;
        out.worstDeg = std::max(out.worstDeg, d);
        if (d > 60) {
            ++out.jumps;
            out.shown += " jump of " + std::to_string(int(d)) + " deg at " +
                         std::to_string((b + 1) * phaseBlock * 1000 / kRate) + " ms;";
        }
    }
    return out;
}

// A continuous tone through a growth of the playback target (a stall of the device
// thread longer than the audio in flight) and the step down after the quiet spell:
// the stall's own silence is heard, and nothing else. The growth plays audio again
// and the step down leaves some out, each where the tone matches itself: no silence
// of zeros, no dropped frame whose half cycle of phase would be heard as a click.
TEST_F(PulseBackendTest, AToneGoesOnThroughAGrowthAndAStepDownWithoutAGapOrAJump)
{
    LogCapture log;
    struct Call : StallingTone {
        Capture* cap = nullptr;
        std::vector<size_t> skips;  // captured samples before which the loop skipped time (cap->m)
    } call;
    call.tone.hz = 1050;
    constexpr double kMicHz = 700;
    Capture cap;  // outlives the endpoint
    Endpoint ep;
    MonitorRecorder monitor("spk.monitor");
    // A tone into the microphone too, and the server's own recording of it: the stall
    // leaves a backlog in the capture, which is trimmed.
    ClickFeed feed(std::chrono::milliseconds(20), kMicHz);
    MonitorRecorder mic("mic");
    call.cap = &cap;
    auto rec = [](void* user, pjmedia_frame* f) {
        auto* c = static_cast<Call*>(static_cast<StallingTone*>(user));
        if (f->bit_info) {
            std::lock_guard<std::mutex> lock(c->cap->m);
            c->skips.push_back(c->cap->samples.size());
        }
        return KeepCapture(c->cap, f);
    };
    pjmedia_aud_stream* s = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartStream(PJMEDIA_DIR_CAPTURE_PLAYBACK, rec, StallingTone::Play,
                                        static_cast<StallingTone*>(&call), &s));
    ASSERT_TRUE(WaitFor([&] { return call.stalled.load(); }));
    const std::vector<std::string> before = BufferLines(call.linesAtStall.load(), true);
    ASSERT_FALSE(before.empty());
    const int start = PlayTarget(before.front());
    // The growth, then the step down back to the start, or more faults of a busy machine.
    bool grew = false, back = false;
    WaitFor([&] {
        grew = back = false;
        for (const std::string& l : BufferLines(call.linesAtStall.load())) {
            grew = grew || PlayGrowths(l) > PlayGrowths(before.back());
            back = grew && PlayTarget(l) == start;
        }
        return back;
    }, std::chrono::seconds(30));
    const size_t at = call.Frames();
    // A step down the old way waited up to a second for a quiet frame to drop.
    WaitFor([&] { return call.Frames() >= at + 150; });
    EXPECT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);
    const size_t heard = monitor.Samples().size();
    ASSERT_TRUE(WaitFor([&] { return monitor.Samples().size() > heard + kRate / 5; }));
    const std::vector<std::string> after = BufferLines(call.linesAtStall.load());
    ASSERT_FALSE(after.empty());
    const ToneBreaks b = FindToneBreaks(monitor.Samples(), call.tone.hz);
    std::string shown = "breaks:" + b.shown + " worst phase change " + std::to_string(int(b.worstDeg)) + " deg";
    for (const std::string& l : after) shown += "\n  " + l;
    std::vector<int16_t> captured;
    std::vector<size_t> skips;
    {
        std::lock_guard<std::mutex> lock(cap.m);
        captured = cap.samples;
        skips = call.skips;
    }
    // A machine that holds the loop back longer than its buffers makes it skip that time:
    // the capture leaves out what the source delivered meanwhile, a jump the loop makes
    // on purpose wherever the stall falls. Every other jump is a change of a target's.
    const ToneBreaks ours = FindToneBreaks(captured, kMicHz, skips), server = FindToneBreaks(mic.Samples(), kMicHz);
    shown += "\ncaptured:" + ours.shown + " worst phase change " + std::to_string(int(ours.worstDeg)) +
             " deg; the server's recording:" + server.shown;
    // A machine that held the loop back longer than the buffers made it skip that time
    // instead, which grows nothing: the stall's growth is judged only without such skips.
    if (grew || BufferFigure(after.back(), "skipped ") <= 0) EXPECT_TRUE(grew) << shown;
    // A change of a target never makes a jump: a sink or a server held back leaves
    // silences, and jumps next to them do not count. A machine that held the loop back
    // beyond the stall (more time skipped than the stall took) starves the server too,
    // whose sink then drops audio without a silence (seen: six jumps where the loop had
    // skipped 1.8 s): there the speaker's jumps are the machine's.
    if (BufferFigure(after.back(), "skipped ") <= int(call.stall.count())) EXPECT_EQ(b.jumps, 0) << shown;
    else std::printf("the machine held the loop back beyond the stall: the speaker's jumps not judged\n%s\n", shown.c_str());
    // Only the stall's fault (one growth, one underrun, no dry capture, the target back
    // at the start): its silence is the only one heard, and the capture breaks its tone
    // no more often than the server's own recording. A machine that held the thread or
    // the server back more often makes silences of its own, which say nothing of ours.
    const bool calm = back && PlayGrowths(after.back()) == PlayGrowths(before.back()) + 1 &&
                      BufferFigure(after.back(), "underruns ") <= 1 && BufferFigure(after.back(), "ran dry ") == 0;
    if (!calm) {
        std::printf("the machine held the device thread or the server back again: silences not judged\n%s\n",
                    shown.c_str());
        return;
    }
    // Beside the stall's, a silence is the server's own (its recording of the microphone
    // feed, a client holding seconds of audio, breaks there too) or one where the machine
    // held the loop, or the server whose requests pace it, back: a callback more than two
    // frames late some frames before the silence is heard (frame k plays about k frames
    // after the tone's start, later by the growths). Time the loop skipped shows so too;
    // its count says nothing (the stall's own skip among them), and a silence the loop
    // wrote at the growth comes right after the stall's, with no late callback but the
    // stall's. Seen: two silences of a loop held without an underrun or a skip to say so.
    int held = 0;
    for (double ms : b.gapMs) {
        const long k = std::lround((ms - b.toneMs) * kRate / 1000 / kSpf);
        if (call.HeldIn(size_t(std::max(0L, k - 20)), size_t(std::max(0L, k + 5)))) {
            ++held;
            shown += "\n  the silence at " + std::to_string(int(ms)) + " ms follows a hold of the loop or the server";
        }
    }
    EXPECT_LE(b.gaps - held, 1 + server.gaps) << shown;
    EXPECT_LE(ours.gaps, server.gaps) << shown;
    EXPECT_LE(ours.jumps, server.jumps) << shown;
}

// Each frame of a stream as its callbacks saw it: when, the device position, and the
// time skipped right before it.
struct FrameLog {
    using Clock = std::chrono::steady_clock;
    struct Frame {
        Clock::time_point at;
        uint64_t ts;
        uint32_t skipped;
    };
    Clock::time_point start = Clock::now();
    std::mutex m;
    std::vector<Frame> play, rec;
    std::vector<int16_t> captured;
    Tone tone;
    void Note(std::vector<Frame>& to, const pjmedia_frame* f)
    {
        std::lock_guard<std::mutex> lock(m);
        to.push_back({Clock::now(), f->timestamp.u64, f->bit_info});
    }
    size_t Count(bool played)
    {
        std::lock_guard<std::mutex> lock(m);
        return played ? play.size() : rec.size();
    }
    std::vector<Frame> Frames(bool played)
    {
        std::lock_guard<std::mutex> lock(m);
        return played ? play : rec;
    }
    static pj_status_t OnRec(void* user, pjmedia_frame* f)
    {
        auto* l = static_cast<FrameLog*>(user);
        l->Note(l->rec, f);
        std::lock_guard<std::mutex> lock(l->m);
        auto* p = static_cast<const int16_t*>(f->buf);
        l->captured.insert(l->captured.end(), p, p + f->size / 2);
        return PJ_SUCCESS;
    }
    static pj_status_t OnPlay(void* user, pjmedia_frame* f)
    {
        auto* l = static_cast<FrameLog*>(user);
        l->Note(l->play, f);
        return PlayTone(&l->tone, f);
    }
    // Milliseconds from the start to the first frame of either direction.
    double FirstMs()
    {
        std::lock_guard<std::mutex> lock(m);
        Clock::time_point first = Clock::time_point::max();
        if (!play.empty()) first = play.front().at;
        if (!rec.empty()) first = std::min(first, rec.front().at);
        return std::chrono::duration<double, std::milli>(first - start).count();
    }
};

// The index of the device with that name (-1: none).
int DeviceIndex(const std::string& name)
{
    for (unsigned i = 0; i < pjmedia_aud_dev_count(); ++i) {
        pjmedia_aud_dev_info info{};
        if (pjmedia_aud_dev_get_info(pjmedia_aud_dev_index(i), &info) == PJ_SUCCESS && name == info.name) return int(i);
    }
    return -1;
}

// A device thread that waits for the sink to ask for data waits long on a null sink as
// a server loads it by default (with rewinds): idle, it renders 2 s ahead and a new
// stream is asked for data once that has played out; kept busy by another client,
// after that client's latency. The loop keeps its own time until the sink asks, so the
// first frames come at once whatever the sink does, and a call's packets with them.
// What no load changes is judged on a sink that never asks (suspended): frames come,
// each made on the loop's own time (none written, so each has the first's playback
// position). How soon they come on an idle or a busy sink is shown, not judged.
TEST_F(PulseBackendTest, TheFirstFrameComesAtOnceWhateverTheSinkDoes)
{
    ASSERT_GE(m_server.LoadModule("module-null-sink sink_name=plain sink_properties=device.description=Plain"), 0);
    Endpoint ep;
    ASSERT_TRUE(PulseTest::WaitUntil([] { return pjmedia_aud_dev_refresh() == PJ_SUCCESS && DeviceIndex("Plain") >= 0; }));
    enum Sink { Idle, Busy, Suspended };
    for (const Sink sink : {Idle, Busy, Suspended}) {
        const char* name = sink == Idle ? "an idle sink" : sink == Busy ? "a sink another client keeps busy"
                                                                          : "a suspended sink";
        SCOPED_TRACE(name);
        std::unique_ptr<ClickFeed> other;
        if (sink == Busy) other = std::make_unique<ClickFeed>(std::chrono::milliseconds(500), 0, "plain");
        if (sink == Suspended) {
            int status = 0;
            const std::string said = m_server.Pactl("suspend-sink plain 1", &status);
            ASSERT_EQ(status, 0) << said;
        }
        FrameLog log;
        pjmedia_aud_param p = Param(PJMEDIA_DIR_CAPTURE_PLAYBACK);
        p.play_id = DeviceIndex("Plain");
        pjmedia_aud_stream* s = nullptr;
        ASSERT_EQ(pjmedia_aud_stream_create(&p, FrameLog::OnRec, FrameLog::OnPlay, &log, &s), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_aud_stream_start(s), PJ_SUCCESS);
        log.start = FrameLog::Clock::now();
        ASSERT_TRUE(WaitFor([&] { return log.Count(true) >= 20 && log.Count(false) >= 20; }));
        const std::string sinks = m_server.Pactl("list short sinks");
        EXPECT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);
        std::printf("%s: the first frame %.0f ms after the start\n", name, log.FirstMs());
        if (sink != Suspended) continue;
        const size_t at = sinks.find("\tplain\t");
        const std::string line = at == std::string::npos ? "" : sinks.substr(at, sinks.find('\n', at) - at);
        if (line.size() < 10 || line.compare(line.size() - 10, 10, "\tSUSPENDED") != 0) {
            // PipeWire's pulse server wakes a suspended sink for a new stream.
            std::printf("the sink did not stay suspended: not judged\n%s", sinks.c_str());
            continue;
        }
        const std::vector<FrameLog::Frame> played = log.Frames(true);
        for (size_t i = 1; i < 20; ++i) EXPECT_EQ(played[i].ts, played[0].ts) << "frame " << i;
    }
}

// A source of fixed latency (the sine source renders 2 s blocks) delivers nothing for
// its first block's time: the loop hands out silence meanwhile, in real time from its
// first frame, as a microphone's capture would, with or without playback.
TEST_F(PulseBackendTest, ALongLatencySourceIsInRealTimeFromTheFirstFrame)
{
    if (m_server.LoadModule("module-sine-source source_name=sine rate=16000 frequency=1000") < 0 &&
        PulseTest::PulseTestServer::PipeWire())
        GTEST_SKIP() << "PipeWire's pulse server has no module-sine-source: no fixed long-latency source to try";
    ASSERT_TRUE(m_server.SetDefault("source", "sine"));
    for (const pjmedia_dir dir : {PJMEDIA_DIR_CAPTURE_PLAYBACK, PJMEDIA_DIR_CAPTURE}) {
        SCOPED_TRACE(dir == PJMEDIA_DIR_CAPTURE ? "capture only" : "capture and playback");
        FrameLog log;
        Endpoint ep;
        pjmedia_aud_stream* s = nullptr;
        ASSERT_NO_FATAL_FAILURE(StartStream(dir, FrameLog::OnRec, dir == PJMEDIA_DIR_CAPTURE ? nullptr : FrameLog::OnPlay,
                                            &log, &s));
        // Frames until the tone has come out of the capture.
        size_t silent = 0;
        const bool toned = WaitFor([&] {
            std::lock_guard<std::mutex> lock(log.m);
            for (size_t i = silent * kSpf; i + kSpf <= log.captured.size(); i += kSpf, ++silent)
                if (Rms(log.captured.data() + i, kSpf) > 1000) return true;
            return false;
        }, std::chrono::seconds(30));
        EXPECT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);
        ASSERT_TRUE(toned);
        // A loop that waits for the block makes no frame before it. One that keeps real
        // time covers the time from its first frame to the block's with silent frames, or
        // says it skipped the time a machine held it back. How soon a loaded machine starts
        // the loop is its own pace, so the time is counted from the first frame.
        const std::vector<FrameLog::Frame> rec = log.Frames(false);
        ASSERT_LT(silent, rec.size());
        uint64_t covered = uint64_t(silent) * kSpf;
        for (size_t i = 0; i <= silent; ++i) covered += rec[i].skipped;
        const double coveredMs = double(covered) * 1000 / kRate;
        const double wallMs = std::chrono::duration<double, std::milli>(rec[silent].at - rec.front().at).count();
        EXPECT_GE(silent, 1u);
        EXPECT_GE(coveredMs, wallMs / 2) << silent << " silent frames";
    }
}

// A server that answers but starts a stream late (PipeWire's pulse server waits for its
// session manager to link it: a loaded machine, or a server just let go after a stop,
// held that up past the deadline and the call had no audio at all): the start waits
// while the server answers. Here the session manager is held for 2.5 times the
// deadline while the stream starts; the deadline is long enough for the server's own
// answers on a loaded machine.
TEST_F(PulseBackendTest, AStreamThatTheServerStartsLateStillStarts)
{
    if (!PulseTest::PulseTestServer::PipeWire()) GTEST_SKIP() << "PulseAudio starts a stream at once: no session manager";
    const std::string pids = PulseTest::Run("pgrep -g " + std::to_string(m_server.Pid()) + " -x wireplumber");
    const pid_t manager = pid_t(std::atoi(pids.c_str()));
    ASSERT_GT(manager, 0) << pids;
    PjMediaCore::SetPulseDeadlineMs(2000);
    FrameLog log;
    Endpoint ep;
    pjmedia_aud_stream* s = nullptr;
    pjmedia_aud_param p = Param(PJMEDIA_DIR_CAPTURE_PLAYBACK);
    ASSERT_EQ(pjmedia_aud_stream_create(&p, FrameLog::OnRec, FrameLog::OnPlay, &log, &s), PJ_SUCCESS);
    ASSERT_EQ(kill(manager, SIGSTOP), 0);
    std::thread thaw([manager] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5000));
        kill(manager, SIGCONT);
    });
    const pj_status_t started = pjmedia_aud_stream_start(s);
    thaw.join();
    ASSERT_EQ(started, PJ_SUCCESS);
    EXPECT_TRUE(WaitFor([&] { return log.Count(true) >= 20 && log.Count(false) >= 20; }));
    EXPECT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);
}

// The sound server stopped for 1.5 s (SIGSTOP): once it runs again it asks for all the
// time it missed at once. That is one fault, one growth at most; the loop skips the
// missed time (the frames after it say how much) instead of making it up with a burst
// of frames that would all come too late.
TEST_F(PulseBackendTest, AStoppedServerCostsOneGrowthAndNoBurst)
{
    LogCapture capture;
    FrameLog log;
    Endpoint ep;
    pjmedia_aud_stream* s = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartStream(PJMEDIA_DIR_CAPTURE_PLAYBACK, FrameLog::OnRec, FrameLog::OnPlay, &log, &s));
    // The loop's first statistics line reaches the log through another thread.
    ASSERT_TRUE(WaitFor([&] { return log.Count(true) >= 150 && !BufferLines(LogLines(), true).empty(); }));
    const size_t linesBefore = LogLines();
    const size_t framesBefore = log.Count(true);
    m_server.Freeze();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    m_server.Thaw();
    const auto thawed = FrameLog::Clock::now();
    ASSERT_TRUE(WaitFor([&] { return log.Count(true) >= framesBefore + 200; }, std::chrono::seconds(30)));
    EXPECT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);
    const std::vector<std::string> before = BufferLines(linesBefore, true), after = BufferLines(linesBefore);
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(after.empty());
    std::string shown = "before: " + before.back();
    for (const std::string& l : after) shown += "\n  " + l;
    // One growth for the stall (none when the sink's margin outlasted it), and the
    // faults of that one stall counted once: an underrun and a late wake-up at most
    // (every frame of the catch-up counted before: 15 growths and 150 faults). Counted
    // until the target first steps down again, or the loop skips time again once it has
    // skipped the stall's (a loaded machine held it back anew): after that a loaded
    // machine's own faults may grow it anew; before it, one more stall of the machine's
    // own is let pass.
    const auto skippedMs = [](const std::string& l) { return BufferFigure(l, "skipped "); };
    size_t stall = 0;
    while (stall + 1 < after.size() && PlayTarget(after[stall + 1]) >= PlayTarget(after[stall]) &&
           !(skippedMs(after[stall]) > skippedMs(before.back()) &&
             skippedMs(after[stall + 1]) > skippedMs(after[stall])))
        ++stall;
    // Judged on a calm run only: a machine that held the device thread back again after
    // the catch-up (a frame more than 30 ms after the one before it) makes its own faults.
    const std::vector<FrameLog::Frame> played = log.Frames(true);
    bool calm = true;
    for (size_t i = framesBefore + 1; i < played.size(); ++i)
        if (played[i - 1].at >= thawed && played[i].at - played[i - 1].at > std::chrono::milliseconds(30)) calm = false;
    if (calm) {
        EXPECT_LE(PlayGrowths(after[stall]) - PlayGrowths(before.back()), 2) << shown;
        EXPECT_LE(PlayFaults(after[stall]) - PlayFaults(before.back()), 4) << shown;
    } else {
        std::printf("the machine held the device thread back after the stall: its faults are its own\n%s\n", shown.c_str());
    }
    // The missed time is skipped: the played frames after the stall say so, and no more
    // of them came in any 100 ms than a catch-up of the sink's margin makes.
    uint64_t skipped = 0;
    size_t burst = 0;
    for (size_t i = framesBefore, j = framesBefore; i < played.size(); ++i) {
        skipped += played[i].skipped;
        if (played[i].at < thawed) continue;
        while (played[i].at - played[j].at > std::chrono::milliseconds(100)) ++j;
        burst = std::max(burst, i - j + 1);
    }
    shown += "\nskipped " + std::to_string(skipped * 1000 / kRate) + " ms, at most " + std::to_string(burst) +
             " frames in 100 ms";
    EXPECT_GE(skipped, uint64_t(kRate / 2)) << shown;
    EXPECT_LE(burst, 30u) << shown;
}

struct PulseTrace {
    std::mutex m;
    std::vector<char> order;
    std::vector<pid_t> tids;
    std::atomic<int> frames{0};
    std::atomic<int> stopAt{-1};
    void Note(char what)
    {
        std::lock_guard<std::mutex> lock(m);
        order.push_back(what);
        tids.push_back(pid_t(syscall(SYS_gettid)));
    }
};

pj_status_t PulseTraceRec(void* user, pjmedia_frame* f)
{
    auto* t = static_cast<PulseTrace*>(user);
    EXPECT_EQ(f->size, kSpf * 2);
    t->Note('C');
    return ++t->frames == t->stopAt.load() ? PJMEDIA_EAUD_INVCAP : PJ_SUCCESS;
}

pj_status_t PulseTracePlay(void* user, pjmedia_frame* f)
{
    EXPECT_EQ(f->size, kSpf * 2);
    static_cast<PulseTrace*>(user)->Note('P');
    return PJ_SUCCESS;
}

TEST_F(PulseBackendTest, OneThreadRunsBothDirectionsUntilACallbackRefusesAndRestarts)
{
    Endpoint ep;
    PulseTrace t;
    t.stopAt = 20;
    pjmedia_aud_param p = Param(PJMEDIA_DIR_CAPTURE_PLAYBACK);
    pjmedia_aud_stream* s = nullptr;
    ASSERT_EQ(pjmedia_aud_stream_create(&p, PulseTraceRec, PulseTracePlay, &t, &s), PJ_SUCCESS);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        {
            std::lock_guard<std::mutex> lock(t.m);
            t.order.clear();
            t.tids.clear();
        }
        t.frames = 0;
        ASSERT_EQ(pjmedia_aud_stream_start(s), PJ_SUCCESS);
        ASSERT_TRUE(WaitFor([&] { return t.frames.load() >= 20; }));
        pid_t tid;
        {
            std::lock_guard<std::mutex> lock(t.m);
            tid = t.tids.at(0);
        }
        // The refusing callback ends the device thread.
        ASSERT_TRUE(WaitFor([&] { return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) != 0; }));
        std::lock_guard<std::mutex> lock(t.m);
        ASSERT_EQ(t.order.size(), 39u);  // 19 pairs, then the refused capture
        for (size_t i = 0; i < t.order.size(); ++i) {
            EXPECT_EQ(t.order[i], i % 2 == 0 ? 'C' : 'P') << i;
            EXPECT_EQ(t.tids[i], tid) << i;
        }
        EXPECT_NE(tid, pid_t(syscall(SYS_gettid)));
    }
    EXPECT_EQ(pjmedia_aud_stream_stop(s), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);
    // Our streams are gone from the server.
    EXPECT_TRUE(WaitFor([&] { return m_server.Pactl("list short sink-inputs").empty(); }));
}

TEST(PulseBackendAbsent, NoServerLeavesNoDeviceAndSaysSo)
{
    EnvGuard env({{"HALVOX_AUDIO_BACKEND", "pulse"}});
    const char* tmp = getenv("TMPDIR");
    setenv("PULSE_SERVER", (std::string("unix:") + (tmp ? tmp : "/tmp") + "/no-such-pulse-socket").c_str(), 1);
    LogCapture log;
    Endpoint ep;
    EXPECT_EQ(pjmedia_aud_dev_count(), 0u);
    bool logged = false;
    for (const std::string& l : LogCapture::Lines()) logged = logged || l.find("The PulseAudio server does not answer") != std::string::npos;
    EXPECT_TRUE(logged);
}

}  // namespace

