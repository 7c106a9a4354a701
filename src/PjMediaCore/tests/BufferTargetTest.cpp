// The device buffers' target policy: a frame more at a fault, a frame less after each
// quiet spell, within its bounds; a fault right after a growth is the same one; a fault
// soon after a step down makes the next first step down wait longer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PjMediaCore/Linux/BufferTarget.h"

using PjMediaCore::BufferTarget;

namespace {

// Runs frames (F: a fault, .: quiet) and returns the target after each.
std::vector<size_t> Feed(BufferTarget& t, const std::string& frames)
{
    std::vector<size_t> out;
    for (char c : frames) {
        t.OnFrame(c == 'F');
        out.push_back(t.Target());
    }
    return out;
}

TEST(BufferTargetTest, GrowsAtFaultsAndShrinksAfterQuietSpells)
{
    struct Case {
        const char* name;
        std::string frames;
        std::vector<size_t> targets;
        unsigned growths;
    };
    // start 40, most 60, step 10, hold 2 frames, quiet 3 frames
    const Case cases[] = {
        {"quiet stays at the start", "......", {40, 40, 40, 40, 40, 40}, 0},
        {"a fault adds a step, quiet takes it off", "F...", {50, 50, 50, 40}, 1},
        {"a fault within the hold is the same one", "FF..", {50, 50, 50, 50}, 1},
        {"after the hold a fault grows again", "F.F", {50, 50, 60}, 2},
        {"never above the most", "F.F.F.F", {50, 50, 60, 60, 60, 60, 60}, 2},
        {"a fault starts the quiet spell anew", "F.F..F...", {50, 50, 60, 60, 60, 60, 60, 60, 50}, 2},
        {"one step per quiet spell, down to the start", "F.F......", {50, 50, 60, 60, 60, 50, 50, 50, 40}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BufferTarget t(40, 60, 10, 2, 3);
        EXPECT_EQ(Feed(t, c.frames), c.targets);
        EXPECT_EQ(t.Growths(), c.growths);
        t.Reset();
        EXPECT_EQ(t.Target(), 40u);
        EXPECT_EQ(t.Growths(), 0u);
    }
}

// A fault before a step down was played takes the step back to what is in effect, and
// what is in effect may be a little beyond a step (a stretch where the audio fitted
// better) or part of the way down: the target stays whole steps from the start.
TEST(BufferTargetTest, ATakenBackStepDownKeepsTheTargetOnItsGrid)
{
    struct Case {
        const char* name;
        size_t inEffect;
        size_t target;  // after the take-back and the fault's growth
    };
    // start 30, most 80, step 10, hold 2 frames, quiet 3 frames: the target stepped down
    // from 50 to 40 and a fault comes before the server has it.
    const Case cases[] = {
        {"none of the step down played", 50, 60},
        {"the growth went 3 beyond its step", 53, 60},
        {"a little of the step down played", 46, 60},
        {"most of it played", 44, 50},
        {"all of it played", 40, 50},
        {"the step down went 2 beyond", 38, 50},
        {"what is in effect beyond the most", 95, 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BufferTarget t(30, 80, 10, 2, 3);
        Feed(t, "F..F...");
        ASSERT_EQ(t.Target(), 40u);
        t.TakeBack(c.inEffect);
        t.OnFrame(true);
        EXPECT_EQ(t.Target(), c.target);
        EXPECT_EQ((t.Target() - 30) % 10, 0u);
    }
}

// A microphone hands its audio over in chunks (here 5 ms), which need not line up with
// the 10 ms frames the loop takes: a capture short by less than a chunk met the loop just
// before its next chunk, which is on its way. Only a whole chunk or more missing is a
// capture that ran dry.
TEST(BufferTargetTest, ACaptureShortByLessThanAChunkDidNotRunDry)
{
    constexpr size_t kFrame = 480, kChunk = 240;
    struct Case {
        const char* name;
        size_t have;
        size_t chunk;
        bool dry;
    };
    const Case cases[] = {
        {"short by 7 samples", 473, kChunk, false},
        {"short by 239 samples", 241, kChunk, false},
        {"short by a whole chunk", 240, kChunk, true},
        {"short by more than a chunk", 100, kChunk, true},
        {"nothing at all", 0, kChunk, true},
        {"a source of whole frames, nothing at all", 0, kFrame, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PjMediaCore::CaptureRanDry(c.have, kFrame, c.chunk), c.dry);
    }
}

// Quiet frames until the target steps down (0: it did not within 1000).
unsigned QuietUntilStepDown(BufferTarget& t)
{
    const size_t was = t.Target();
    for (unsigned n = 1; n <= 1000; ++n) {
        t.OnFrame(false);
        if (t.Target() < was) return n;
    }
    return 0;
}

// A machine that keeps faulting right after each step down would otherwise cycle through
// a fault every quiet spell.
TEST(BufferTargetTest, AFaultSoonAfterAStepDownMakesTheNextFirstStepDownWaitLonger)
{
    // start 40, most 80, step 10, hold 2 frames, quiet 3 frames, at most 12, first 1,
    // calm 20
    BufferTarget t(40, 80, 10, 2, 3, 12, 1, 20);
    t.OnFrame(true);
    EXPECT_EQ(QuietUntilStepDown(t), 1u) << "a single fault's growth steps down after the short first wait";
    for (unsigned want : {3u, 6u, 12u, 12u}) {
        t.OnFrame(true);  // right after the step down
        EXPECT_EQ(QuietUntilStepDown(t), want) << "at least a quiet spell, then doubled, up to the most";
    }
    // Only the first step down waits longer: the next ones keep the quiet spell's pace.
    t.OnFrame(true);
    t.OnFrame(false);
    t.OnFrame(false);
    t.OnFrame(true);
    EXPECT_EQ(t.Target(), 60u);
    EXPECT_EQ(QuietUntilStepDown(t), 12u);
    EXPECT_EQ(QuietUntilStepDown(t), 3u);
    EXPECT_EQ(t.Target(), 40u);
    // A calm at the start forgets the longer wait; a fault long after a step down does
    // not double it.
    for (int i = 0; i < 19; ++i) t.OnFrame(false);
    EXPECT_EQ(t.QuietWait(), 12u);
    t.OnFrame(false);
    EXPECT_EQ(t.QuietWait(), 1u);
    t.OnFrame(true);
    EXPECT_EQ(QuietUntilStepDown(t), 1u);
    // A fault within the calm but not soon after a step down: the quiet spell's pace.
    for (int i = 0; i < 3; ++i) t.OnFrame(false);
    t.OnFrame(true);
    EXPECT_EQ(QuietUntilStepDown(t), 3u);
    for (int i = 0; i < 20; ++i) t.OnFrame(false);
    t.OnFrame(true);
    EXPECT_EQ(QuietUntilStepDown(t), 1u) << "a fault after a calm";
    // Without a longer most the wait never grows.
    BufferTarget plain(40, 80, 10, 2, 3);
    for (int i = 0; i < 3; ++i) {
        plain.OnFrame(true);
        EXPECT_EQ(QuietUntilStepDown(plain), 3u);
    }
}

// The backend's own figures: from the most, and with the longest wait before the first
// step down, a minute of quiet brings the playback target back to its start.
TEST(BufferTargetTest, APlaybackTargetAtItsMostIsBackAtItsStartWithinAMinuteOfQuiet)
{
    constexpr unsigned kFrameMs = 10;
    BufferTarget t(PjMediaCore::kPlayStartMs, PjMediaCore::kPlayMostMs, kFrameMs, PjMediaCore::kGrowHoldFrames,
                   PjMediaCore::kQuietMs / kFrameMs, PjMediaCore::kQuietMostMs / kFrameMs,
                   PjMediaCore::kQuietFirstMs / kFrameMs, PjMediaCore::kCalmMs / kFrameMs);
    for (int cycle = 0; t.QuietWait() < PjMediaCore::kQuietMostMs / kFrameMs; ++cycle) {
        ASSERT_LT(cycle, 10) << "the wait before the first step down never reaches its most";
        t.OnFrame(true);
        ASSERT_NE(QuietUntilStepDown(t), 0u);
    }
    while (t.Target() < PjMediaCore::kPlayMostMs) {
        t.OnFrame(true);
        for (unsigned i = 0; i < PjMediaCore::kGrowHoldFrames; ++i) t.OnFrame(false);
    }
    unsigned frames = 0;
    while (t.Target() > PjMediaCore::kPlayStartMs && frames < 100000) {
        t.OnFrame(false);
        ++frames;
    }
    EXPECT_EQ(t.Target(), PjMediaCore::kPlayStartMs);
    EXPECT_LE(frames * kFrameMs, 60000u);
}

}  // namespace

// The loop waits for the capture only while the sink can spare it. The server's clock
// estimate may run far ahead of what the sink holds (seen: 300-400 ms for a second after
// a stopped server went on, with 30 ms in flight): the wait is bounded by what the
// server holds by the loop's own count, which after a stall is what the loop refilled.
TEST(BufferTargetTest, TheWaitForTheCaptureNeverOutlastsWhatTheSinkHolds)
{
    struct Case {
        const char* name;
        uint64_t latency, held;
        uint64_t wait;
    };
    // frames of 10 ms: the frame must be fetched 12 ms before the sink runs dry
    const Case cases[] = {
        {"the estimate and the count agree", 30000, 30000, 18000},
        {"the estimate is below the count", 20000, 30000, 8000},
        {"an estimate far ahead of the count", 400000, 30000, 18000},
        {"a sink about to run dry", 11000, 30000, 0},
        {"a stall's refill not yet written", 400000, 5000, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PjMediaCore::CaptureWaitUsec(c.latency, c.held, 10000), c.wait) << c.name;
}
