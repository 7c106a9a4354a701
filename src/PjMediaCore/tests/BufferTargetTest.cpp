// The device buffers' target policy: a frame more at a fault, a frame less after each
// quiet spell, within its bounds; a fault right after a growth is the same one.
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

// The backend's own figures: from the most, a minute of quiet brings the playback
// target back to its start.
TEST(BufferTargetTest, APlaybackTargetAtItsMostIsBackAtItsStartWithinAMinuteOfQuiet)
{
    constexpr unsigned kFrameMs = 10;
    BufferTarget t(PjMediaCore::kPlayStartMs, PjMediaCore::kPlayMostMs, kFrameMs, PjMediaCore::kGrowHoldFrames,
                   PjMediaCore::kQuietMs / kFrameMs);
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
