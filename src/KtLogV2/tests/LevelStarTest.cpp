#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "KtLogV2/KtLogLevelCfgV2.h"
#include "KtLogV2/tests/LogTestRoot.h"

namespace KtLogV2 {
namespace {

// A valid level string with many '*' against a deep tree: it is matched in bounded
// steps and takes effect; nodes made afterwards and a later level string work, and the
// later string's levels are in force everywhere.
TEST(KtLogLevelStar, ManyStarsOnADeepPathNeitherFailNorBreakTheTree)
{
    TestSupport::CapturingRoot t;
    std::vector<std::unique_ptr<Log>> chain;
    for (int i = 0; i < 16; ++i)
        chain.push_back(std::make_unique<Log>(i ? *chain.back() : t.R(), "Node" + std::to_string(i)));
    // R.Node0 ... R.Node15: 17 levels. The pattern matches nothing, after trying
    // every way of spreading its stars.
    std::string pattern = "R";
    for (int i = 0; i < 24; ++i) pattern += "*.*";
    pattern += "X";
    ASSERT_TRUE(t.root.SetLevels("R = 2; " + pattern + " = 4; R.Node0.Node1* = 3"));
    EXPECT_TRUE(chain[15]->Active(7));   // R.Node0.Node1* = Info
    EXPECT_FALSE(chain[15]->Active(8));
    EXPECT_FALSE(chain[0]->Active(6));   // R = Warning

    Log more(*chain.back(), "More");
    Log other(t.R(), "Other");
    EXPECT_TRUE(more.Active(7));
    EXPECT_FALSE(other.Active(6));

    ASSERT_TRUE(t.root.SetLevels("R = 4; R.Node0.Node1 = 1"));
    EXPECT_TRUE(other.Active(16));
    EXPECT_TRUE(chain[1]->Active(2));    // Error
    EXPECT_FALSE(chain[1]->Active(3));
    EXPECT_FALSE(more.Active(3));        // inherited from R.Node0.Node1
    while (!chain.empty()) chain.pop_back();
}

TEST(KtLogLevelStar, GlobMatchTable)
{
    struct Row { const char* pattern; const char* text; bool match; };
    const Row rows[] = {
        {"*", "", true},           {"*", "R.App", true},        {"R.*", "R.App", true},
        {"R.*", "R", false},       {"R.*.X", "R.A.B.X", true},  {"R.*.X", "R.A.B.XY", false},
        {"*App*", "R.App.Sip", true}, {"R*A*B", "R.A.B.A", false}, {"R.(a)+", "R.(a)+", true},
        {"R.(a)+", "R.aa", false}, {"**", "x", true},           {"a*b*c", "aXbYc", true},
    };
    for (const Row& r : rows) EXPECT_EQ(r.match, GlobMatch(r.pattern, r.text)) << r.pattern << " / " << r.text;
    // No blow-up on a long text against many stars.
    std::string stars(200, '*');
    EXPECT_FALSE(GlobMatch(stars + "X", std::string(5000, 'a')));
}

} // namespace
} // namespace KtLogV2
