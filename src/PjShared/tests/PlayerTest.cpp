/*
 * Drives the media port callbacks directly, in place of a conference bridge, and checks samples,
 * status codes, events and log lines. PlayerFixture builds a PjPlayer on the Engine thread over a
 * CountingSource, Pull requests frames on the test thread, and the player's events come back
 * through Events. The port tests need no thread: they call get_frame and put_frame on ports with
 * and without functions, and check how the unused end of a frame is zeroed.
 */
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "KtLogV2/tests/LogTestRoot.h"
#include "PjShared/PjPlayer.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "KtLogV2/tests/LogLines.h"
#include "TestSupport/FatalAssertion.h"

using namespace PjShared;

namespace {

// Writes 1, 2, 3 ... ; ends after `total` samples; throws on request.
class CountingSource : public PjMediaSourceBase
{
public:
    CountingSource(unsigned total, bool throws = false) : m_total(total), m_throws(throws) {}
    NextFrameResult NextFrame(const KtDsp::RawFrame<short>& f) override
    {
        if (m_throws) throw std::runtime_error("decoder broke");
        NextFrameResult r;
        while (r.m_count < f.m_count && m_done < m_total) f.m_pFrame[r.m_count++] = short(++m_done);
        // The end is reported together with the last samples, not by a further empty call: with a
        // total of 260 and frames of 160, the second call returns 100 samples and m_ended set.
        r.m_ended = m_done >= m_total;
        return r;
    }
    PjAudioParams AudioParams() const override { return PjAudioParams{}; }

private:
    unsigned m_total;
    bool m_throws;
    unsigned m_done = 0;
};

// Collects events from the player's callback for the test thread. The callback writes under m and
// then notifies cv.
struct Events
{
    std::mutex m;
    std::condition_variable cv;
    std::vector<PjPlayer::Event> got;
    // Turns false with the first event delivered outside the Engine thread and stays false, so one
    // check at the end covers all events received.
    bool onThread = true;

    // The predicate is tested before sleeping, so an event that came earlier is not missed.
    // Returns false if n events have not arrived within 30 seconds.
    bool WaitFor(size_t n)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return got.size() >= n; });
    }
};

// Members are destroyed in reverse order, so events would go before player. TearDown therefore
// resets the player first, while its callback can still reach events and thread.
struct PlayerFixture : testing::Test
{
    KtLogV2::TestSupport::CapturingRoot logRoot;
    KtLogV2::Log log{logRoot.R(), "Media"};
    iCore::MsgThread thread{"Engine"};
    std::unique_ptr<PjPlayer> player;
    Events events;

    // The blocking call keeps src and the lambda's references alive until the Engine thread has
    // built the player, so Pull can use it as soon as Make returns.
    void Make(std::unique_ptr<PjMediaSourceBase> src)
    {
        iCore::MsgThreadFnBlocked(thread, [&] {
            player.reset(new PjPlayer(log, std::move(src),
                                      [this](PjPlayer&, PjPlayer::Event ev) {
                                          std::lock_guard<std::mutex> lock(events.m);
                                          events.onThread = events.onThread && thread.InCurrentThreadContext();
                                          events.got.push_back(ev);
                                          events.cv.notify_all();
                                      },
                                      "PjPlayer"));
        });
    }
    // One request of the bridge: 160 samples pre-filled with 99.
    std::pair<pj_status_t, pjmedia_frame> Pull(std::vector<short>& buf)
    {
        // The value 99 shows whether the player wrote a sample: a tail left untouched would read
        // 99, not 0.
        buf.assign(160, 99);
        pjmedia_frame f{};
        f.buf = buf.data();
        // The frame size is in bytes: 160 samples of 2 bytes are 320.
        f.size = buf.size() * 2;
        const pj_status_t st = player->Port().get_frame(&player->Port(), &f);
        return {st, f};
    }
    void TearDown() override
    {
        iCore::MsgThreadFnBlocked(thread, [&] { player.reset(); });
    }
    std::vector<std::string> ErrorLines() { return KtLogV2::TestSupport::Tagged(logRoot, "Error"); }
};

} // namespace

TEST_F(PlayerFixture, SourceEndsInsideAFrame)
{
    // 260 samples fill one frame of 160 and the first 100 samples of a second, leaving 60 to be
    // zeroed.
    Make(std::make_unique<CountingSource>(260));
    std::vector<short> buf;
    auto [st1, f1] = Pull(buf);
    EXPECT_EQ(st1, PJ_SUCCESS);
    EXPECT_EQ(f1.type, PJMEDIA_FRAME_TYPE_AUDIO);
    EXPECT_EQ(buf[159], 160);
    auto [st2, f2] = Pull(buf);  // 100 samples, then the end
    EXPECT_EQ(st2, PJ_SUCCESS);
    EXPECT_EQ(f2.type, PJMEDIA_FRAME_TYPE_AUDIO);
    EXPECT_EQ(buf[99], 260);
    EXPECT_TRUE(std::all_of(buf.begin() + 100, buf.end(), [](short v) { return v == 0; }));
    auto [st3, f3] = Pull(buf);
    EXPECT_EQ(st3, PJ_EINVALIDOP);
    EXPECT_EQ(f3.type, PJMEDIA_FRAME_TYPE_NONE);
    ASSERT_TRUE(events.WaitFor(1));
    // A round trip through the thread proves no second event is queued behind the first.
    iCore::MsgThreadFnBlocked(thread, [] {});
    EXPECT_EQ(events.got, (std::vector<PjPlayer::Event>{PjPlayer::Ended}));
    EXPECT_TRUE(events.onThread);
    const auto lines = logRoot.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Info|R.Media|Player PjPlayer (260 samples): OK"), lines.end());
}

TEST_F(PlayerFixture, SourceThatThrowsFailsOnce)
{
    Make(std::make_unique<CountingSource>(1000, true));
    std::vector<short> buf;
    auto [st, f] = Pull(buf);
    EXPECT_EQ(st, PJ_EINVALIDOP);
    EXPECT_EQ(f.type, PJMEDIA_FRAME_TYPE_NONE);
    // A second request after the failure must add neither another event nor another error line;
    // the checks below count exactly one of both.
    Pull(buf);
    ASSERT_TRUE(events.WaitFor(1));
    iCore::MsgThreadFnBlocked(thread, [] {});
    EXPECT_EQ(events.got, (std::vector<PjPlayer::Event>{PjPlayer::Failed}));
    const auto errors = ErrorLines();
    ASSERT_EQ(errors.size(), 1u);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(errors[0].rfind("Error|R.Media|Player PjPlayer (0 samples): ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find("decoder broke"), std::string::npos);
}

TEST(PjMediaPort, FramesWithoutBufferAndPortsWithoutFunctions)
{
    KtLogV2::TestSupport::CapturingRoot logRoot;
    KtLogV2::Log log{logRoot.R(), "Port"};
    int calls = 0;
    // Both directions of the port share this counter, so one get and one put with real data give
    // 2.
    const FrameFn count = [&](const KtDsp::RawFrame<short>&) { ++calls; return true; };
    PjMediaPort both(PjMediaParams(log, PjAudioParams{}, count, count), "Both");
    PjMediaPort none(PjMediaParams(log, PjAudioParams{}, FrameFn(), FrameFn()), "None");
    EXPECT_EQ(std::string(both.Port().info.name.ptr, size_t(both.Port().info.name.slen)), "Both");
    EXPECT_EQ(both.Port().info.signature, 0x1500u);

    short samples[160] = {};
    struct Case { void* buf; size_t size; };
    // Covers the two ways a frame can carry no samples: no buffer at all, and a buffer with size
    // 0. The port reports success for both without calling its function.
    for (const Case& c : {Case{nullptr, 320}, Case{samples, 0}})
    {
        pjmedia_frame f{};
        f.type = PJMEDIA_FRAME_TYPE_AUDIO;
        f.buf = c.buf;
        f.size = c.size;
        EXPECT_EQ(both.Port().get_frame(&both.Port(), &f), PJ_SUCCESS);
        EXPECT_EQ(f.type, PJMEDIA_FRAME_TYPE_NONE);
        EXPECT_EQ(both.Port().put_frame(&both.Port(), &f), PJ_SUCCESS);
    }
    EXPECT_EQ(calls, 0);

    pjmedia_frame f{};
    f.buf = samples;
    f.size = sizeof(samples);
    f.type = PJMEDIA_FRAME_TYPE_AUDIO;
    EXPECT_EQ(none.Port().get_frame(&none.Port(), &f), PJ_EINVALIDOP);
    EXPECT_EQ(f.type, PJMEDIA_FRAME_TYPE_NONE);
    // The failed get has just set the type to NONE, so it is restored to give put an audio frame.
    f.type = PJMEDIA_FRAME_TYPE_AUDIO;
    EXPECT_EQ(none.Port().put_frame(&none.Port(), &f), PJ_EINVALIDOP);
    EXPECT_EQ(f.type, PJMEDIA_FRAME_TYPE_AUDIO);  // put never changes the type
    EXPECT_EQ(both.Port().get_frame(&both.Port(), &f), PJ_SUCCESS);
    EXPECT_EQ(both.Port().put_frame(&both.Port(), &f), PJ_SUCCESS);
    EXPECT_EQ(calls, 2);
}

TEST(PjMediaPort, ZeroAudioFrameEnd)
{
    short s[4] = {1, 2, 3, 4};
    const KtDsp::RawFrame<short> f(s, 4);
    // With 4 of 4 samples used there is no tail, so nothing changes; with 1 used, the last 3
    // become 0.
    ZeroAudioFrameEnd(f, 4);
    EXPECT_EQ(s[3], 4);
    ZeroAudioFrameEnd(f, 1);
    EXPECT_EQ((std::vector<short>(s, s + 4)), (std::vector<short>{1, 0, 0, 0}));
    EXPECT_EXIT(ZeroAudioFrameEnd(f, 5), testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion("usedInBegin <= f.m_count", "PjMediaPort.cpp", "ZeroAudioFrameEnd"));
}
