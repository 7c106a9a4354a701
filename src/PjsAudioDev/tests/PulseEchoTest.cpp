// End to end on a private PulseAudio daemon: the speaker's monitor is looped back into the
// test microphone later and quieter (module-loopback into the microphone's feed), and a
// 16 kHz stream of the factory under a sound port plays a far-end talker and captures.
// With the sub-band canceller the captured side carries far less of that talker than with
// no canceller. Levels only: no timing is asserted (nor the level under ThreadSanitizer).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <random>

#include "PjsAudioDev/VoiceSteps.h"
#include "PjsAudioDev/tests/DevFixture.h"
#include "PjMediaCore/tests/MonitorRecorder.h"
#include "PjsAudioDevProc/tests/FarEndTalker.h"
#include "PlatformMedia/tests/PulseTestServer.h"
#include "TestSupport/Sanitizer.h"

using namespace PjsAudioDevTest;

namespace {

constexpr unsigned c_rate = 16000, c_spf = 160;
constexpr double c_pi = 3.14159265358979323846;

// Plays the talker (repeated) and keeps what was captured.
struct CallPort : PjTest::TestPort
{
    std::vector<int16_t> talker = FarEndTalker(c_rate * 4, 7);
    size_t pos = 0;
    std::mutex mutex;
    std::vector<int16_t> captured;

    CallPort() : TestPort("call", c_rate, c_spf)
    {
        port.get_frame = [](pjmedia_port* p, pjmedia_frame* f) -> pj_status_t {
            auto* self = Of<CallPort>(p);
            auto* s = static_cast<int16_t*>(f->buf);
            for (unsigned i = 0; i < c_spf; ++i) s[i] = self->talker[(self->pos++) % self->talker.size()];
            f->type = PJMEDIA_FRAME_TYPE_AUDIO;
            f->size = c_spf * 2;
            ++self->gets;
            return PJ_SUCCESS;
        };
        port.put_frame = [](pjmedia_port* p, pjmedia_frame* f) -> pj_status_t {
            auto* self = Of<CallPort>(p);
            if (f->type == PJMEDIA_FRAME_TYPE_AUDIO && f->buf) {
                std::lock_guard lock(self->mutex);
                auto* s = static_cast<const int16_t*>(f->buf);
                self->captured.insert(self->captured.end(), s, s + f->size / 2);
            }
            ++self->puts;
            return PJ_SUCCESS;
        };
    }

    // Mean power of the captured samples from the given second on.
    double PowerFrom(double seconds)
    {
        std::lock_guard lock(mutex);
        double p = 0;
        size_t n = 0;
        for (size_t i = size_t(seconds * c_rate); i < captured.size(); ++i, ++n) p += double(captured[i]) * captured[i];
        return n ? p / n : 0;
    }
};

std::unique_ptr<PjsAudioDev::IAec> NoCanceller(const KtLogV2::Log&, unsigned, unsigned) { return nullptr; }

// The global index of the media core's playback device of that name; -1 without one.
int PlaybackIndex(const char* name)
{
    for (unsigned i = 0; i < pjmedia_aud_dev_count(); ++i) {
        pjmedia_aud_dev_info info{};
        if (pjmedia_aud_dev_get_info(int(i), &info) == PJ_SUCCESS && info.output_count > 0 &&
            std::string(info.name) == name)
            return int(i);
    }
    return -1;
}

double Power(const std::vector<int16_t>& s, size_t from, size_t to)
{
    double p = 0;
    for (size_t i = from; i < to && i < s.size(); ++i) p += double(s[i]) * s[i];
    return to > from ? p / double(to - from) : 0;
}

// The loopback's gain with the microphone's feed at 60 %: the server's volume is cubic,
// 0.6^3 in amplitude.
const double c_feedGainDb = 60 * std::log10(0.6);

// How the loopback that stands in for the room carried the speaker into the microphone's
// feed during a call, from the server's own recordings of both (end-aligned: they stop
// together): its gain late in the call, and how far behind the speaker the
// feed was early in it and at its end. A loaded machine that holds the server's
// loopback back makes it drop audio and change its latency: the canceller then faces
// another room, and its level says nothing of it.
struct Room {
    double gainDb = 0;
    long lagEarly = 0, lagLate = 0;  // samples
    bool measured = false;

    Room() = default;
    // apart: samples from the early window to the late one.
    Room(const std::vector<int16_t>& spk, const std::vector<int16_t>& feed, size_t apart)
    {
        constexpr size_t kWindow = c_rate / 2;
        constexpr long kLeast = -long(c_rate) / 20, kMost = long(c_rate) / 4;  // -50..250 ms
        const long shift = long(feed.size()) - long(spk.size());
        const auto lagAt = [&](size_t at) {
            double best = -2;
            long bestLag = 0;
            for (long lag = kLeast; lag <= kMost; ++lag) {
                const long f = long(at) + shift + lag;
                if (f < 0 || size_t(f) + kWindow > feed.size()) continue;
                double ab = 0, aa = 0, bb = 0;
                for (size_t i = 0; i < kWindow; ++i) {
                    const double x = spk[at + i], y = feed[size_t(f) + i];
                    ab += x * y, aa += x * x, bb += y * y;
                }
                const double c = aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : -1;
                if (c > best) best = c, bestLag = lag;
            }
            return bestLag;
        };
        const size_t late = spk.size() > c_rate + kWindow ? spk.size() - c_rate / 2 - kWindow : 0;
        if (late < apart) return;
        const size_t early = late - apart;
        lagEarly = lagAt(early);
        lagLate = lagAt(late);
        // The gain over the late window, where the latency was found: both runs lie within
        // their recordings.
        const long f = long(late) + shift + lagLate;
        if (f < 0 || size_t(f) + kWindow > feed.size()) return;
        gainDb = 10 * std::log10(std::max(Power(feed, size_t(f), size_t(f) + kWindow), 1.0) /
                                 std::max(Power(spk, late, late + kWindow), 1.0));
        measured = true;
    }
    // As set up: the set gain within 3 dB, the latency within 2 ms.
    bool AsSetUp(double setDb) const
    {
        return measured && std::abs(gainDb - setDb) <= 3.0 && std::labs(lagLate - lagEarly) <= long(c_rate) / 500;
    }
    std::string Text() const
    {
        char t[160];
        std::snprintf(t, sizeof t, "loopback gain %.1f dB, latency %.1f then %.1f ms (recordings aligned at ends)", gainDb,
                      lagEarly * 1000.0 / c_rate, lagLate * 1000.0 / c_rate);
        return measured ? t : "loopback not measured (the recordings were too short)";
    }
};

// One call of about 3 s; the level of what was captured in its last 1.5 s. With moveTo,
// the playback moves to that speaker after 1.5 s, and the call goes on for 3 s more.
// With room, the server's loopback from the monitor `played` (the speaker the call ends
// on) into the microphone's feed is measured during the call.
double CapturedEchoLevel(bool subband, std::vector<std::string>* lines, const char* moveTo = nullptr,
                         Room* room = nullptr, const char* played = "spk.monitor")
{
    DevEnv env({{"HALVOX_AUDIO_BACKEND", "pulse"}}, c_rate);
    {
        PjsAudioDev::PjDrvCtrlProfile::Ptr p(env.profile);
        p->m_useWebRtcAec = false;
        p->m_noiseCancellation = false; // the canceller alone makes the difference
    }
    PjsAudioDev::SetAecFactoryForTest(subband ? nullptr : &NoCanceller);
    auto drv = PjsAudioDev::CreateDriver(env.Init(-1, -2));
    const PjTest::LogCapture deviceLog;  // the device loop's statistics
    pjmedia_snd_port_param prm = BothDevicesParam(drv->Info(), c_spf, c_rate);
    pjmedia_snd_port* port = nullptr;
    EXPECT_EQ(pjmedia_snd_port_create2(nullptr, &prm, &port), PJ_SUCCESS);
    CallPort call;
    std::unique_ptr<PjTest::MonitorRecorder> spk, feed;
    if (room) {
        spk = std::make_unique<PjTest::MonitorRecorder>(played);
        feed = std::make_unique<PjTest::MonitorRecorder>("micfeed.monitor");
    }
    if (port) {
        EXPECT_EQ(pjmedia_snd_port_connect(port, &call.port), PJ_SUCCESS);
        if (moveTo) {
            EXPECT_TRUE(PjTest::WaitFor([&] { return call.puts.load() >= 150; }));
            EXPECT_EQ(drv->MovePlayback(PlaybackIndex(moveTo)), PJ_SUCCESS);
        }
        EXPECT_TRUE(PjTest::WaitFor([&] { return call.puts.load() >= (moveTo ? 450 : 300); }));
        EXPECT_EQ(pjmedia_snd_port_destroy(port), PJ_SUCCESS);
    }
    if (room) {
        const std::vector<int16_t> played = spk->Samples(), carried = feed->Samples();
        spk.reset();
        feed.reset();
        // Both windows lie where the level is measured: after a move, the new speaker's
        // loopback first settles (its latency then is its own start, not the room's).
        *room = Room(played, carried, moveTo ? c_rate * 3 / 4 : c_rate * 3 / 2);
    }
    PjsAudioDev::SetAecFactoryForTest(nullptr);
    drv.reset();
    *lines = env.root.Lines();
    for (const std::string& l : PjTest::LogCapture::Starting(""))
        if (l.find("Device buffers:") != std::string::npos) lines->push_back(l);
    return call.PowerFrom(moveTo ? 3.0 : 1.5);
}

// Whether the device loop ran the call undisturbed: its last statistics line shows no
// skipped time and no growth of either target but the one a start may take. A loaded
// machine that holds the loop back grows its buffers and so moves the echo path under
// the canceller, which then starts over: its level is judged only on an undisturbed call.
bool Undisturbed(const std::vector<std::string>& lines)
{
    std::string last;
    for (const std::string& l : lines)
        if (l.find("Device buffers:") != std::string::npos) last = l;
    if (last.empty()) return false;
    const size_t skipped = last.find("skipped ");
    if (skipped == std::string::npos || std::atoi(last.c_str() + skipped + 8) != 0) return false;
    for (size_t at = last.find("growths "); at != std::string::npos; at = last.find("growths ", at + 1))
        if (std::atoi(last.c_str() + at + 8) > 1) return false;
    return true;
}

} // namespace

TEST(PulseEchoTest, SubbandCancellerSendsBackFarLessOfTheFarEnd)
{
    PulseTest::PulseTestServer server(
        " --load='module-loopback source=spk.monitor sink=micfeed latency_msec=60 source_dont_move=1 "
        "sink_dont_move=1'");
    server.Pactl("set-sink-volume micfeed 60%"); // about 13 dB of echo loss
    std::vector<std::string> withLines, withoutLines;
    Room roomWithout, roomWith;
    const double without = CapturedEchoLevel(false, &withoutLines, nullptr, &roomWithout);
    const double with = CapturedEchoLevel(true, &withLines, nullptr, &roomWith);
    auto count = [](const std::vector<std::string>& lines, const std::string& part) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(part) != std::string::npos; });
    };
    EXPECT_EQ(count(withoutLines, "AEC is disabled"), 1);
    EXPECT_EQ(count(withLines, "SBACPAEC|AEC is enabled"), 1);
    ASSERT_GT(without, 1000.0) << "the loop carries the far end into the microphone";
    const double reduction = 10 * std::log10(without / std::max(with, 1.0));
    std::printf("captured far end: %.1f dB without canceller, %.1f dB with it (%.1f dB less), %ld restarts\n",
                10 * std::log10(std::max(without, 1.0)), 10 * std::log10(std::max(with, 1.0)), reduction,
                long(count(withLines, "Max frame's deltas reached.")));
    // Under ThreadSanitizer the device threads run too slowly for the canceller to keep
    // pace (6 to 55 dB seen on a busy machine): its threads run, its level is not judged;
    // nor where a loaded machine disturbed the loop.
    // A failure shows how the device loop ran the call.
    std::string shown = "\n  without: " + roomWithout.Text() + "\n  with: " + roomWith.Text();
    for (const std::string& l : withLines)
        if (l.find("Device buffers:") != std::string::npos) shown += "\n  " + l;
    std::printf("%s\n", shown.c_str());
    const bool roomAsSetUp = roomWithout.AsSetUp(c_feedGainDb) && roomWith.AsSetUp(c_feedGainDb);
    if (!TestSupport::c_threadSanitizer && Undisturbed(withLines) && roomAsSetUp) EXPECT_GT(reduction, 10.0) << shown;
    else
        std::printf("not judged: %s\n", TestSupport::c_threadSanitizer ? "ThreadSanitizer"
                                         : !roomAsSetUp               ? "the server's loopback was disturbed"
                                                                      : "the loop was disturbed");
}

// The playback moves to another speaker during the call, whose echo comes back later (100
// against 60 ms): the canceller, which goes on with the stream, finds the new echo path.
TEST(PulseEchoTest, TheCancellerFollowsThePlaybackToAnotherSpeaker)
{
    PulseTest::PulseTestServer server(
        " --load='module-loopback source=spk.monitor sink=micfeed latency_msec=60 source_dont_move=1 "
        "sink_dont_move=1'"
        " --load='module-null-sink sink_name=second norewinds=1 sink_properties=device.description=Second'"
        " --load='module-loopback source=second.monitor sink=micfeed latency_msec=100 source_dont_move=1 "
        "sink_dont_move=1'");
    server.Pactl("set-sink-volume micfeed 60%");
    std::vector<std::string> withLines, withoutLines;
    Room roomWithout, roomWith;
    const double without = CapturedEchoLevel(false, &withoutLines, "Second", &roomWithout, "second.monitor");
    const double with = CapturedEchoLevel(true, &withLines, "Second", &roomWith, "second.monitor");
    ASSERT_GT(without, 1000.0) << "the loop carries the far end into the microphone";
    const double reduction = 10 * std::log10(without / std::max(with, 1.0));
    std::printf("captured far end after the move: %.1f dB without canceller, %.1f dB with it (%.1f dB less)\n",
                10 * std::log10(std::max(without, 1.0)), 10 * std::log10(std::max(with, 1.0)), reduction);
    std::printf("  without: %s\n  with: %s\n", roomWithout.Text().c_str(), roomWith.Text().c_str());
    for (const std::string& l : withLines)
        if (l.find("Device buffers:") != std::string::npos) std::printf("%s\n", l.c_str());
    // Under either sanitizer on a loaded machine the canceller has missed the moved path
    // with the loop undisturbed (-0.6 dB in one AddressSanitizer run of five): there its
    // threads run and its memory is checked, and the level is the plain build's to judge.
    // Nor is it judged where the machine held the server's loopback back (its gain or
    // latency not as set up): the canceller then faces another room.
    constexpr bool sanitized = TestSupport::c_threadSanitizer || KT_ADDRESS_SANITIZER;
    const bool roomAsSetUp = roomWithout.AsSetUp(c_feedGainDb) && roomWith.AsSetUp(c_feedGainDb);
    if (!sanitized && Undisturbed(withLines) && roomAsSetUp) EXPECT_GT(reduction, 10.0);
    else
        std::printf("not judged: %s\n", sanitized      ? "a sanitizer build"
                                         : !roomAsSetUp ? "the server's loopback was disturbed"
                                                        : "the loop was disturbed");
}
