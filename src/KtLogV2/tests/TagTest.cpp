/*
 * Checks log tags and the level masks they are tested against. A tag has a level and a name that
 * is either given or, for classes derived from UserTag, worked out from the class name. Name takes
 * a mutex, and the tests share one for this. The last tests cover the opposite direction, turning
 * masks and levels into text and levels into masks.
 */
#include <gtest/gtest.h>

#include "KtLogV2/KtLogTagV2.h"
#include "TestSupport/Fatal.h"

namespace KtLogV2 {
namespace {

RootMutex g_mutex;

namespace Names {
// These live in a namespace of their own so that the class named Tag does not clash with
// KtLogV2::Tag; it is also left out of the using lines below.
class TagPacket : public UserTag {};
class TagApi : public UserTag {};
class Tagger : public UserTag {};
class Tag : public UserTag {};   // a class named exactly Tag
class CodecTag : public UserTag {};
} // namespace Names
using Names::CodecTag;
using Names::TagApi;
using Names::Tagger;
using Names::TagPacket;

TEST(KtLogTag, NamesDerivedFromClass)
{
    EXPECT_STREQ(UserTag().Name(g_mutex), "User");
    // "Tag" is dropped at the front or the back of the class name. Tagger stays whole, since its
    // "Tag" is merely the start of a longer word, and a class named just Tag keeps its name
    // because nothing would be left.
    EXPECT_STREQ(TagPacket().Name(g_mutex), "Packet");
    EXPECT_STREQ(TagApi().Name(g_mutex), "Api");
    EXPECT_STREQ(Tagger().Name(g_mutex), "Tagger");
    EXPECT_STREQ(Names::Tag().Name(g_mutex), "Tag");
    EXPECT_STREQ(CodecTag().Name(g_mutex), "Codec");
    EXPECT_EQ(UserTag().Level(), 16);
}

TEST(KtLogTag, GivenNamesAndCopies)
{
    std::string name = "con";
    KtLogV2::Tag byString(5, name, true);
    // Changing the string afterwards shows that the tag holds its own text.
    name = "changed";
    EXPECT_STREQ(byString.Name(g_mutex), "con");
    EXPECT_TRUE(byString.NoTrim());

    KtLogV2::Tag copy(byString);
    EXPECT_STREQ(copy.Name(g_mutex), "con");
    // Compares the two pointers, not the characters, which are equal.
    EXPECT_NE(copy.Name(g_mutex), byString.Name(g_mutex));   // owns its text
    EXPECT_EQ(copy.Level(), 5);

    TagPacket derived;
    // The name has to be worked out while the object is still a TagPacket. The plain Tag copied
    // from it takes over the finished text.
    derived.Name(g_mutex);
    KtLogV2::Tag sliced(derived);
    EXPECT_STREQ(sliced.Name(g_mutex), "Packet");

    // 1 and 31 are the ends of the accepted range; RefusedTags tries 0 and 32 just outside it.
    // Level 32 exists in masks but not for a tag.
    KtLogV2::Tag edges1(1, "a"), edges31(31, "b");
    EXPECT_EQ(edges31.Level(), 31);
}

TEST(KtLogTag, StandardTags)
{
    struct Row { const KtLogV2::Tag& tag; int level; const char* name; };
    const Row rows[] = {
        {StdTags::Important, 1, "Important"}, {StdTags::Error, 2, "Error"},
        {StdTags::LogError, 3, "LogError"},   {StdTags::LogTraceOnce, 4, "LogTraceOnce"},
        {StdTags::Warning, 5, "Warning"},     {StdTags::LogInfo, 6, "LogInfo"},
        {StdTags::Info, 7, "Info"},           {StdTags::LogTrace, 8, "LogTrace"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.tag.Level(), r.level);
        EXPECT_STREQ(r.tag.Name(g_mutex), r.name);
        EXPECT_FALSE(r.tag.NoTrim());
    }
}

using KtLogTagDeathTest = ::testing::Test;

TEST(KtLogTagDeathTest, RefusedTags)
{
    const char* levelText = "\\(level > 0\\) && \\(level < c_logLevelCount\\)";
    EXPECT_EXIT(KtLogV2::Tag(0, "x"), testing::ExitedWithCode(3), ::TestSupport::FatalText(levelText));
    EXPECT_EXIT(KtLogV2::Tag(32, "x"), testing::ExitedWithCode(3), ::TestSupport::FatalText(levelText));
    EXPECT_EXIT(KtLogV2::Tag(-1, std::string("x")), testing::ExitedWithCode(3), ::TestSupport::FatalText(levelText));
    EXPECT_EXIT(KtLogV2::Tag(3, std::string()), testing::ExitedWithCode(3), ::TestSupport::FatalText("!pName->empty\\(\\)"));
    EXPECT_EXIT(KtLogV2::Tag(3, ""), testing::ExitedWithCode(3), ::TestSupport::FatalText("pChName\\[0\\] != 0"));
    EXPECT_EXIT(KtLogV2::Tag(3, static_cast<const char*>(nullptr)), testing::ExitedWithCode(3),
                ::TestSupport::FatalText("\\(pName != nullptr\\) \\|\\| \\(pChName != nullptr\\)"));
}

class Refill : public KtLogV2::Tag
{
public:
    Refill() : KtLogV2::Tag(3, "first") {}
    // The constructor has already filled the name, so this second call must be refused.
    void Again() { FillName(nullptr, "second"); }
};

TEST(KtLogTagDeathTest, NameFilledOnce)
{
    EXPECT_EXIT(Refill().Again(), testing::ExitedWithCode(3), ::TestSupport::FatalText("!m_nameFilled.load\\(\\)"));
}

TEST(KtLogLevels, MaskTexts)
{
    struct Row { std::uint32_t mask; const char* text; };
    // A mask without gaps from bit 0 is named after its highest level plus "]": 0x1F covers levels
    // 1 to 5 and gives "Warning]". Levels without a standard name appear as digits, as in "9]".
    // Any other non-zero mask is printed in hex with its levels from high to low.
    const Row rows[] = {
        {0, "Off"},
        {0x1, "Important]"},
        {0x3, "Error]"},
        {0x1F, "Warning]"},
        {0x7F, "Info]"},
        {0xFF, "LogTrace]"},
        {0x1FF, "9]"},
        {0xFFFF, "User]"},
        {0xFFFFFFFF, "32]"},
        {0x15, "0x00000015 (Warning/LogError/Important)"},
        {0x8000, "0x00008000 (User)"},
        {0x80000002, "0x80000002 (32/Error)"},
    };
    for (const Row& r : rows) EXPECT_EQ(LevelMaskAsHighestLevel(r.mask), r.text) << r.mask;
}

TEST(KtLogLevels, NamesAndMasks)
{
    EXPECT_EQ(LevelName(0), "Off");
    EXPECT_EQ(LevelName(16), "User");
    EXPECT_EQ(LevelName(9), "9");
    EXPECT_EQ(LevelName(-2), "-2");
    // The mask has the lowest `level` bits set, and none for zero or negative levels. 32 is a case
    // of its own, because shifting a 32-bit value by 32 is undefined in C++.
    EXPECT_EQ(LevelMaskFromLevel(-1), 0u);
    EXPECT_EQ(LevelMaskFromLevel(0), 0u);
    EXPECT_EQ(LevelMaskFromLevel(1), 0x1u);
    EXPECT_EQ(LevelMaskFromLevel(31), 0x7FFFFFFFu);
    EXPECT_EQ(LevelMaskFromLevel(32), 0xFFFFFFFFu);
}

} // namespace
} // namespace KtLogV2
