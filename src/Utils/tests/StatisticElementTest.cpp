#include <gtest/gtest.h>

#include <climits>

#include "Utils/Core/StatisticElement.h"
#include "TestSupport/Fatal.h"

using Stat = Utils::IntStatistic;

namespace {

std::string Text(const Stat& s, int parts)
{
    std::string out = "garbage";
    s.ToString(out, parts);
    return out;
}

} // namespace

TEST(StatisticElement, Figures)
{
    Stat s("<", ">");
    EXPECT_TRUE(s.Empty());
    EXPECT_EQ("<(empty)>", Text(s, 0x7F));

    for (int v : {5, -3, 10}) s.Add(v);
    EXPECT_EQ(12, s.Sum());
    EXPECT_EQ(4, s.Average());
    EXPECT_EQ(-3, s.Min());
    EXPECT_EQ(10, s.Max());
    EXPECT_EQ(3u, s.Count());
    EXPECT_EQ("<avg = 4 min = -3 max = 10 count = 3 >", Text(s, 0x2E));
    EXPECT_EQ("<last = 10 avg = 4 min = -3 max = 10 sum = 12 count = 3 >", Text(s, 0x7F));
    EXPECT_EQ("<>", Text(s, 0));

    s.Add(0);  // counted, but the sum stays
    EXPECT_EQ(12, s.Sum());
    EXPECT_EQ("<last = 0 min = -3 max = 10 count = 4 >", Text(s, 0x2D));

    Stat neg;
    for (int v : {-7, -8}) neg.Add(v);
    EXPECT_EQ(-7, neg.Average());  // signed division, truncated
}

// With a 64-bit sum and a 32-bit count the count wraps long before the sum can; the
// narrow instantiations reach both wraps in a few samples.
TEST(StatisticElement, WrapsAreFlagged)
{
    using NarrowSum = Utils::StatisticElement<int, int, unsigned>;
    NarrowSum up;
    up.Add(INT_MAX);
    up.Add(1);
    EXPECT_EQ(INT_MIN, up.Sum());  // the wrapped sum stays
    std::string out;
    up.ToString(out, 0x50);
    EXPECT_EQ("sum = -2147483648 [!]", out);
    up.ToString(out, 0x10);
    EXPECT_EQ("sum = -2147483648 ", out);  // the mark only with its flag

    NarrowSum down;
    down.Add(INT_MIN);
    down.Add(-1);
    EXPECT_EQ(INT_MAX, down.Sum());
    down.ToString(out, 0x40);
    EXPECT_EQ("[!]", out);

    NarrowSum fine;  // large values that cancel out do not overflow
    fine.Add(INT_MAX);
    fine.Add(INT_MIN);
    fine.ToString(out, 0x50);
    EXPECT_EQ("sum = -1 ", out);

    Utils::StatisticElement<int, long long, unsigned char> counted;
    for (int i = 0; i < 255; ++i) counted.Add(2);
    counted.ToString(out, 0x70);
    EXPECT_EQ("sum = 510 count = 255 ", out);
    counted.Add(3);  // the count wraps: the sum restarts from this sample
    EXPECT_EQ(0u, counted.Count());
    counted.Add(4);
    counted.ToString(out, 0x7C);
    EXPECT_EQ("min = 2 max = 4 sum = 7 count = 1 [!]", out);
}

TEST(StatisticElementDeathTest, EmptyQueries)
{
    Stat s;
    EXPECT_EXIT(s.Sum(), testing::ExitedWithCode(3), ::TestSupport::FatalText("!Empty\\(\\)"));
    EXPECT_EXIT(s.Average(), testing::ExitedWithCode(3), ::TestSupport::FatalText("!Empty\\(\\)"));
    EXPECT_EXIT(s.Min(), testing::ExitedWithCode(3), ::TestSupport::FatalText("!Empty\\(\\)"));
    EXPECT_EXIT(s.Max(), testing::ExitedWithCode(3), ::TestSupport::FatalText("!Empty\\(\\)"));
}
