/*
 * Checks the tone generator by drawing its samples and comparing them with figures worked out from
 * the profile: length, peak, frequency, clipping and the zero start of each digit. Prof builds a
 * profile, Draw pulls a fixed number of samples, and a digit at the default timing takes 1760 of
 * them, a number many tests rely on. Some tests use LineFreqGenerator directly, to see a single
 * tone's table before two are added and limited. The death tests cover the fatal checks.
 */
#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "KtDsp/DtmfGenerator.h"
#include "ToneAnalysis.h"
#include "TestSupport/FatalAssertion.h"

using namespace KtDsp;

namespace {

DtmfGeneratorProfile Prof(int level = -28, int tone = 180, int pause = 40, bool special = false)
{
    DtmfGeneratorProfile p;
    p.level = level;
    p.toneMs = tone;
    p.pauseMs = pause;
    p.special = special;
    return p;
}

std::vector<int> Draw(DtmfGenerator& g, int n)
{
    std::vector<int> out;
    for (int i = 0; i < n; ++i) out.push_back(g.NextSample());
    return out;
}

} // namespace

TEST(DtmfGenerator, EmptyStringQueuesNothing)
{
    DtmfGenerator g(Prof());
    g.Add("");
    EXPECT_EQ(g.SamplesLeft(), 0);
}

TEST(DtmfGenerator, DigitIsToneThenPauseAndStartsAtZero)
{
    DtmfGenerator g(Prof());
    g.Add("15");
    // 180 ms of tone and 40 ms of pause at 8 samples per ms: 1440 + 320 = 1760 per digit.
    EXPECT_EQ(g.SamplesLeft(), 2 * 1760);
    for (int d = 0; d < 2; ++d)
    {
        const std::vector<int> s = Draw(g, 1760);
        EXPECT_EQ(s[0], 0) << "digit " << d;
        const int peak = std::abs(*std::max_element(s.begin(), s.begin() + 1440,
                                                    [](int a, int b) { return std::abs(a) < std::abs(b); }));
        EXPECT_GT(peak, 1600);  // two lines of peak ~908 each
        EXPECT_LE(peak, 2 * 909);
        // With the all-zero check below, this pins the end of the tone to exactly sample 1440.
        EXPECT_NE(s[1439], 0);
        EXPECT_TRUE(std::all_of(s.begin() + 1440, s.end(), [](int v) { return v == 0; })) << "digit " << d;
    }
    EXPECT_EQ(g.SamplesLeft(), 0);
}

TEST(DtmfGenerator, LinePeakFollowsLevel)
{
    struct Case { int level; int peak; };
    // 0 dB is an RMS of 16128, so the sine's peak is 16128 * 1.4142 = 22808; -28 dB scales that by
    // 0.0398 to 908. At 10 dB the peak of 72126 is beyond 16 bits: the table holds it unclipped,
    // and limiting is left to the generator's output.
    for (const Case& c : {Case{-28, 908}, Case{0, 22808}, Case{10, 72126}})
    {
        LineFreqGenerator line(1000, c.level, 512);
        const auto& t = line.Table();
        EXPECT_EQ(t[0], 0);
        EXPECT_NEAR(*std::max_element(t.begin(), t.end()), c.peak, 2) << c.level;
    }
}

TEST(DtmfGenerator, FrequenciesMeasuredInOutput)
{
    struct Case { const char* digit; bool special; int hi; int lo; };
    const Case cases[] = {
        {"1", false, 1209, 697}, {"1", true, 2301, 1721}, {"D", false, 1633, 941}, {"5", false, 1336, 770},
        {"5", true, 2467, 1817}, {"#", true, 2643, 2154}, {"*", false, 1209, 941}, {"C", true, 2891, 2047},
        {"0", false, 1336, 941}, {"9", false, 1477, 852},
    };
    for (const Case& c : cases)
    {
        DtmfGenerator g(Prof(-10, 180, 40, c.special));
        g.Add(c.digit);
        // 1440 samples are the tone alone; the pause would only add silence to the measurement.
        std::vector<int> s = Draw(g, 1440);
        const auto peaks = KtDspTest::TwoPeaks(s);
        EXPECT_NEAR(peaks.first, c.hi, 2) << c.digit << " special " << c.special;
        EXPECT_NEAR(peaks.second, c.lo, 2) << c.digit << " special " << c.special;
    }
}

TEST(DtmfGenerator, SaturatesAtLevelTen)
{
    DtmfGenerator g(Prof(10));
    g.Add("5");
    const std::vector<int> s = Draw(g, 1440);
    // At level 10 each line alone peaks far above the limit, so the sum must hit both ends of the
    // range and stop there.
    EXPECT_EQ(*std::max_element(s.begin(), s.end()), 32256);
    EXPECT_EQ(*std::min_element(s.begin(), s.end()), -32256);
}

TEST(DtmfGenerator, PhaseRoundsHalfDown)
{
    // 16 entries at 875 Hz: 1.75 entries per sample; positions 0, 1.75, 3.5, 5.25, 7.0.
    LineFreqGenerator line(875, 0, 16);
    // The step is fixed point with 16 fraction bits: 875 * 16 / 8000 = 1.75, so 1 in the upper
    // half and 0.75 * 65536 = 0xC000 in the lower.
    EXPECT_EQ(line.Step(), (1u << 16) | 0xC000u);
    const auto& t = line.Table();
    for (int idx : {0, 2, 3, 5, 7}) EXPECT_EQ(line.Next(), t[idx]) << idx;
    LineFreqGenerator half(750, 0, 16);  // 1.5 per sample: 0, 1.5 -> 1, 3, 4.5 -> 4
    for (int idx : {0, 1, 3, 4}) EXPECT_EQ(half.Next(), half.Table()[idx]) << idx;
}

TEST(DtmfGenerator, AddWhilePlayingAppends)
{
    DtmfGenerator g(Prof());
    g.Add("1");
    Draw(g, 100);
    g.Add("2");
    EXPECT_EQ(g.SamplesLeft(), 1760 - 100 + 1760);
    DtmfGenerator ref(Prof());
    ref.Add("1");
    const std::vector<int> a = Draw(ref, 1760);
    // The remaining 1660 samples of the first digit must match an undisturbed run from sample 100
    // on, so adding a digit does not touch the one being played.
    const std::vector<int> b = Draw(g, 1660);
    EXPECT_TRUE(std::equal(b.begin(), b.end(), a.begin() + 100));
    EXPECT_EQ(g.NextSample(), 0);  // the new digit starts fresh
}

TEST(DtmfGenerator, ForeignDigitsRefusedWhole)
{
    // "12x" matters most: its first two characters are valid, and still nothing may be queued.
    for (const char* bad : {"12x", "E", " 1", "1-2", "\x80"})
    {
        DtmfGenerator g(Prof());
        EXPECT_THROW(g.Add(bad), DtmfGenerator::BadDigits) << bad;
        EXPECT_EQ(g.SamplesLeft(), 0) << bad;
    }
    DtmfGenerator lower(Prof());
    lower.Add("abcd");
    DtmfGenerator upper(Prof());
    upper.Add("ABCD");
    EXPECT_EQ(Draw(lower, 4 * 1760), Draw(upper, 4 * 1760));
}

TEST(DtmfGeneratorDeath, ProfileLimits)
{
    struct Case { DtmfGeneratorProfile p; bool ok; };
    // The limits are strict, so each is tried on both sides: 70 and 71 ms of tone, 25 and 26 ms of
    // pause, level 11 and 10.
    const Case cases[] = {
        {Prof(-28, 70, 40), false}, {Prof(-28, 180, 25), false}, {Prof(11, 180, 40), false},
        {Prof(-28, 71, 40), true},  {Prof(-28, 180, 26), true},  {Prof(10, 180, 40), true},
    };
    for (const Case& c : cases)
    {
        DtmfGenerator g(c.p);  // not checked at construction
        if (c.ok)
            g.Add("1");
        else
            EXPECT_EXIT(g.Add("1"), testing::ExitedWithCode(3),
                        ::TestSupport::FatalAssertion("prof.IsValid()", "DtmfGenerator.cpp", "Gen"));
    }
}

TEST(DtmfGeneratorDeath, EmptyQueueAndBadLine)
{
    DtmfGenerator g(Prof());
    EXPECT_EXIT(g.NextSample(), testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion("!m_genList.IsEmpty()", "DtmfGenerator.cpp", "NextSample"));
    // These two are refused while the line is constructed, before any sample is drawn: one for its
    // frequency, the other for its level.
    EXPECT_EXIT(LineFreqGenerator(299, 0, 512), testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion("ValidateParams(freq, power)", "BasicFreqGenerator.h",
                                              "BasicFreqGenerator"));
    EXPECT_EXIT(LineFreqGenerator(1000, -41, 512), testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion("ValidateParams(freq, power)", "BasicFreqGenerator.h",
                                              "BasicFreqGenerator"));
}

TEST(DtmfGenerator, LongQueueCountsPastIntAndEveryDigitStartsFresh)
{
    // 1.3 M digits hold more samples than an int counts; the queue stays a string.
    DtmfGenerator g(Prof());
    // 1,300,001 digits * 1760 = 2,288,001,760 samples, above the int maximum of 2,147,483,647.
    const std::string digits = std::string(1'300'000, '5') + "1";
    g.Add(digits);
    EXPECT_EQ(g.SamplesLeft(), int64_t(digits.size()) * 1760);
    const std::vector<int> first = Draw(g, 1760);
    EXPECT_EQ(Draw(g, 1760), first);  // the shared tables restart at phase 0
    EXPECT_EQ(g.SamplesLeft(), int64_t(digits.size() - 2) * 1760);

    DtmfGenerator mixed(Prof());
    // Returning to '1' after a '5' shows that a line used earlier starts again from zero and does
    // not resume where it stopped.
    mixed.Add("151");
    const std::vector<int> one = Draw(mixed, 1760);
    Draw(mixed, 1760);
    EXPECT_EQ(Draw(mixed, 1760), one);
    EXPECT_EQ(mixed.SamplesLeft(), 0);
}
