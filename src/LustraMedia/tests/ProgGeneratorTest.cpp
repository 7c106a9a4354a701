/*
 * Checks the order, the repetition and the end of sample programs, the length of timed silence,
 * and the fatal assertions on misuse. Ramp gives recognisable numbers, so the output shows which
 * step a sample came from, and Drain collects it. Misuse runs in death-test children, which must
 * exit with code 3 and name the failed condition.
 */
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "LustraMedia/ProgGenerator.h"
#include "TestSupport/FatalAssertion.h"

using namespace LustraMedia;

namespace {

// Yields base, base + 1, ... for n samples; counts its resets.
class Ramp : public IGenerator
{
public:
    // The counter is optional and belongs to the test; it must outlive the generator.
    Ramp(int base, int n, int* resets = nullptr) : m_base(base), m_n(n), m_resets(resets) {}
    int Next() override { return m_base + m_pos++; }
    // With n = 0 the ramp is at its end from the start, which the misuse test needs.
    bool End() const override { return m_pos >= m_n; }
    void Reset() override
    {
        m_pos = 0;
        if (m_resets) ++*m_resets;
    }

private:
    int m_base, m_n, m_pos = 0;
    int* m_resets;
};

// The limit is what stops a repeating program, whose End() stays false.
std::vector<int> Drain(ProgGenerator& g, size_t limit)
{
    std::vector<int> out;
    while (!g.End() && out.size() < limit) out.push_back(g.Next());
    return out;
}

} // namespace

TEST(ProgGenerator, StepsInOrderThenEnd)
{
    ProgGenerator g(false);
    g.Add(std::make_unique<Ramp>(10, 2));
    g.Add(std::make_unique<Ramp>(20, 3));
    EXPECT_EQ(Drain(g, 100), (std::vector<int>{10, 11, 20, 21, 22}));
    EXPECT_TRUE(g.End());
}

TEST(ProgGenerator, RepeatResetsEveryStepAfterTheLast)
{
    int resets = 0;
    ProgGenerator g(true);
    g.Add(std::make_unique<Ramp>(1, 1, &resets));
    g.Add(std::make_unique<Ramp>(5, 2, &resets));
    // Two full rounds of 1, 5, 6 and the first sample of a third.
    EXPECT_EQ(Drain(g, 7), (std::vector<int>{1, 5, 6, 1, 5, 6, 1}));
    EXPECT_FALSE(g.End());
    // The reset follows the last sample of a round immediately, so the second round is already
    // counted.
    EXPECT_EQ(resets, 4);  // two rounds completed, two steps each
}

TEST(ProgGenerator, EmptyProgramIsAtItsEnd)
{
    ProgGenerator g(true);
    // Index 0 equals the step count 0; repeat changes nothing, as there is nothing to run.
    EXPECT_TRUE(g.End());
}

// The silence player's program: one endless silent step, repeated.
TEST(GenSilence, EndlessAndTimed)
{
    ProgGenerator endless(true);
    // The negative duration has no effect, because an endless period ignores its count.
    endless.Add(std::make_unique<GenSilence>(-1, true));
    for (int i = 0; i < 100000; ++i) ASSERT_EQ(endless.Next(), 0);
    EXPECT_FALSE(endless.End());

    GenSilence timed(3, false);  // 3 ms at 8000 Hz
    // Each pass adds 1 plus the sample, which is 0, so the sum is the sample count: 3 * 8 = 24. A
    // non-zero sample would spoil it.
    int n = 0;
    while (!timed.End()) n += 1 + timed.Next();
    EXPECT_EQ(n, 24);
    timed.Reset();
    EXPECT_FALSE(timed.End());
}

TEST(ProgGeneratorDeath, Misuse)
{
    // The first Next marks the program as started, and that alone forbids a further Add.
    EXPECT_EXIT(
        {
            ProgGenerator g(false);
            g.Add(std::make_unique<Ramp>(0, 1));
            g.Next();
            g.Add(std::make_unique<Ramp>(0, 1));
        },
        testing::ExitedWithCode(3), ::TestSupport::FatalAssertion("!m_started", "ProgGenerator.cpp", "Add"));
    EXPECT_EXIT({ ProgGenerator(false).Add(nullptr); }, testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion("p != 0", "ProgGenerator.cpp", "Add"));
    EXPECT_EXIT({ ProgGenerator(false).Add(std::make_unique<Ramp>(0, 0)); }, testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion("!p->End()", "ProgGenerator.cpp", "Add"));
    // The assertion comes before the step is indexed, so an empty program does not reach into the
    // empty vector.
    EXPECT_EXIT({ ProgGenerator(false).Next(); }, testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion("!End()", "ProgGenerator.cpp", "Next"));
    // 0 ms gives a count of 0, so the silence is at its end before the first sample.
    EXPECT_EXIT(
        {
            GenSilence s(0, false);
            s.Next();
        },
        testing::ExitedWithCode(3), ::TestSupport::FatalAssertion("!End()", "ProgGenerator.cpp", "Next"));
}
