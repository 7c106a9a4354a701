// The DTMF source behind a player, the mono mix and the DTMF detector port, driven as
// the bridge drives them (frames from the test thread) with an engine thread for events.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KtDsp/DtmfGenerator.h"
#include "KtLogV2/tests/LogTestRoot.h"
#include "PjShared/DtmfMediaSource.h"
#include "PjShared/MonoMixSource.h"
#include "PjShared/PjDtmfDetector.h"
#include "PjShared/PjPlayer.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

using namespace PjShared;

namespace {

// What the engine thread received, in order.
template<class T>
struct Inbox
{
    std::mutex m;
    std::condition_variable cv;
    std::vector<T> got;

    void Push(const T& v)
    {
        std::lock_guard<std::mutex> lock(m);
        got.push_back(v);
        cv.notify_all();
    }
    bool WaitFor(size_t n)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return got.size() >= n; });
    }
};

KtDsp::DtmfGeneratorProfile PlayerProfile(bool special)
{
    KtDsp::DtmfGeneratorProfile p;  // the DTMF player's: -28 dB, 180 ms, 40 ms
    p.special = special;
    return p;
}

struct EngineFixture : testing::Test
{
    KtLogV2::TestSupport::CapturingRoot logRoot;
    KtLogV2::Log log{logRoot.R(), "PjMedia"};
    iCore::MsgThread thread{"Engine"};
};

// One request of the bridge to a port: 160 samples pre-filled with 99.
pj_status_t Pull(pjmedia_port& port, std::vector<short>& buf, pjmedia_frame_type* type)
{
    buf.assign(160, 99);
    pjmedia_frame f{};
    f.buf = buf.data();
    f.size = buf.size() * 2;
    const pj_status_t st = port.get_frame(&port, &f);
    *type = f.type;
    return st;
}

pj_status_t Put(pjmedia_port& port, const short* samples, size_t n)
{
    pjmedia_frame f{};
    f.type = PJMEDIA_FRAME_TYPE_AUDIO;
    f.buf = const_cast<short*>(samples);
    f.size = n * 2;
    return port.put_frame(&port, &f);
}

} // namespace

// "1": eleven audio frames (1440 tone samples, 320 zeros), then one silent frame with
// the end, then no audio; an empty digit string ends at the first frame.
TEST_F(EngineFixture, DtmfPlayerFramesAndEnd)
{
    for (const std::string digits : {"1", ""})
    {
        Inbox<PjPlayer::Event> events;
        std::unique_ptr<PjPlayer> player;
        iCore::MsgThreadFnBlocked(thread, [&] {
            auto src = std::make_unique<DtmfMediaSource>(PlayerProfile(false));
            src->Add(digits);
            player.reset(new PjPlayer(log, std::move(src), [&](PjPlayer&, PjPlayer::Event ev) { events.Push(ev); },
                                      "PjPlayer"));
        });
        EXPECT_EQ(PJMEDIA_PIA_SRATE(&player->Port().info), 8000u);
        EXPECT_EQ(PJMEDIA_PIA_SPF(&player->Port().info), 160u);
        std::vector<short> all, buf;
        pjmedia_frame_type type;
        const size_t audioFrames = digits.empty() ? 1 : 12;
        for (size_t i = 0; i < audioFrames; ++i)
        {
            ASSERT_EQ(Pull(player->Port(), buf, &type), PJ_SUCCESS) << digits << " frame " << i;
            EXPECT_EQ(type, PJMEDIA_FRAME_TYPE_AUDIO);
            all.insert(all.end(), buf.begin(), buf.end());
        }
        EXPECT_EQ(Pull(player->Port(), buf, &type), PJ_EINVALIDOP);
        EXPECT_EQ(type, PJMEDIA_FRAME_TYPE_NONE);
        ASSERT_TRUE(events.WaitFor(1));
        iCore::MsgThreadFnBlocked(thread, [&] { player.reset(); });
        EXPECT_EQ(events.got, (std::vector<PjPlayer::Event>{PjPlayer::Ended})) << digits;

        const size_t tone = digits.empty() ? 0 : 1440;
        const size_t loud = size_t(std::count_if(all.begin(), all.begin() + tone, [](short v) { return v != 0; }));
        EXPECT_GE(loud, tone * 9 / 10);
        EXPECT_TRUE(std::all_of(all.begin() + tone, all.end(), [](short v) { return v == 0; })) << digits;
    }
}

// Digits outside the alphabet are refused before anything is queued.
TEST(DtmfMediaSource, ForeignDigitsRefused)
{
    DtmfMediaSource src(PlayerProfile(false));
    EXPECT_THROW(src.Add("12x"), KtDsp::DtmfGenerator::BadDigits);
    short buf[160];
    const auto r = src.NextFrame(KtDsp::RawFrame<short>(buf, 160));
    EXPECT_EQ(r.m_count, 0u);
    EXPECT_TRUE(r.m_ended);
}

namespace {

// Stereo frames of fixed left and right values; ends after `frames` frames.
class StereoSource : public PjMediaSourceBase
{
public:
    explicit StereoSource(int frames) : m_left(frames) {}
    NextFrameResult NextFrame(const KtDsp::RawFrame<short>& f) override
    {
        NextFrameResult r;
        if (m_left-- <= 0)
        {
            r.m_ended = true;
            return r;
        }
        for (unsigned i = 0; i + 1 < f.m_count; i += 2)
        {
            f.m_pFrame[i] = -1000;
            f.m_pFrame[i + 1] = 3001;
        }
        r.m_count = f.m_count;
        return r;
    }
    PjAudioParams AudioParams() const override { return PjAudioParams{2, 44100, 16, 1764}; }

private:
    int m_left;
};

} // namespace

TEST(MonoMixSource, AveragesChannels)
{
    MonoMixSource mono(std::make_unique<StereoSource>(1));
    const PjAudioParams p = mono.AudioParams();
    EXPECT_EQ(p.m_channelCount, 1u);
    EXPECT_EQ(p.m_clockRate, 44100u);
    EXPECT_EQ(p.m_samplesPerFrame, 882u);
    std::vector<short> buf(882, 7);
    auto r = mono.NextFrame(KtDsp::RawFrame<short>(buf.data(), 882));
    EXPECT_EQ(r.m_count, 882u);
    EXPECT_FALSE(r.m_ended);
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](short v) { return v == 1000; }));
    r = mono.NextFrame(KtDsp::RawFrame<short>(buf.data(), 882));
    EXPECT_EQ(r.m_count, 0u);
    EXPECT_TRUE(r.m_ended);
}

namespace {

// Digits as the bridge would put them to the detector: 160-sample frames at 8000 Hz.
std::vector<short> Tones(const std::string& digits, bool special)
{
    KtDsp::DtmfGeneratorProfile p;
    p.level = -20;
    p.toneMs = 80;
    p.pauseMs = 80;
    p.special = special;
    KtDsp::DtmfGenerator g(p);
    g.Add(digits);
    std::vector<short> s;
    while (g.SamplesLeft() > 0) s.push_back(short(g.NextSample()));
    s.resize((s.size() + 159) / 160 * 160, 0);
    return s;
}

} // namespace

// Standard tones come back as "D<digit>", special ones as "M<digit>", each once, on the
// engine thread; the port is put-only.
TEST_F(EngineFixture, DetectorPortReportsBothSets)
{
    Inbox<std::string> texts;
    bool onThread = true;
    std::unique_ptr<PjDtmfDetector> det;
    iCore::MsgThreadFnBlocked(thread, [&] {
        det.reset(new PjDtmfDetector(log, [&](const std::string& t) {
            onThread = onThread && thread.InCurrentThreadContext();
            texts.Push(t);
        }));
    });
    pjmedia_port& port = det->Port();
    EXPECT_EQ(std::string(port.info.name.ptr, size_t(port.info.name.slen)), "DtmfListenerPort");
    std::vector<short> buf;
    pjmedia_frame_type type;
    EXPECT_EQ(Pull(port, buf, &type), PJ_EINVALIDOP);

    std::vector<short> sig = Tones("5", false);
    const std::vector<short> special = Tones("5#", true);
    sig.insert(sig.end(), special.begin(), special.end());
    for (size_t off = 0; off < sig.size(); off += 160) ASSERT_EQ(Put(port, sig.data() + off, 160), PJ_SUCCESS);
    ASSERT_TRUE(texts.WaitFor(3));
    iCore::MsgThreadFnBlocked(thread, [] {});  // anything queued behind has run

    // The function behind the port outlives the detector and then refuses frames.
    const FrameFn put = det->PutFn();
    iCore::MsgThreadFnBlocked(thread, [&] { det.reset(); });
    EXPECT_FALSE(put(KtDsp::RawFrame<short>(sig.data(), 160)));

    EXPECT_EQ(texts.got, (std::vector<std::string>{"D5", "M5", "M#"}));
    EXPECT_TRUE(onThread);
}

// The bridge's thread only copies into a fixed buffer: an engine thread that does not
// drain for longer than the buffer holds loses the oldest samples, counted and
// reported, and the rest is still detected.
TEST_F(EngineFixture, DetectorPortBufferIsBoundedAndCountsWhatGaveWay)
{
    Inbox<std::string> texts;
    std::unique_ptr<PjDtmfDetector> det;
    iCore::MsgThreadFnBlocked(thread, [&] {
        det.reset(new PjDtmfDetector(log, [&](const std::string& t) { texts.Push(t); }));
    });
    const size_t capacity = PjDtmfDetector::c_bufferMs * 8;
    std::vector<short> sig(capacity + 1600, 0);  // silence, then a "7" at the end
    const std::vector<short> tone = Tones("7", false);
    sig.insert(sig.end(), tone.begin(), tone.end());
    // Put while the engine thread is busy here: nothing drains in between.
    iCore::MsgThreadFnBlocked(thread, [&] {
        for (size_t off = 0; off < sig.size(); off += 160) ASSERT_EQ(Put(det->Port(), sig.data() + off, 160), PJ_SUCCESS);
    });
    EXPECT_EQ(det->DroppedSamples(), sig.size() - capacity);
    ASSERT_TRUE(texts.WaitFor(1));
    EXPECT_EQ(texts.got, (std::vector<std::string>{"D7"}));
    bool reported = false;
    for (const std::string& l : logRoot.Lines())
        reported = reported || l.find("DTMF detector: " + std::to_string(sig.size() - capacity) +
                                      " samples dropped, the engine thread was late") != std::string::npos;
    EXPECT_TRUE(reported);
    iCore::MsgThreadFnBlocked(thread, [&] { det.reset(); });
}
