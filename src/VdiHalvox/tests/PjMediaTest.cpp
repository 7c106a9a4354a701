/*
 * Builds the media object on an engine thread and checks its lifetime, its log redirection and its
 * default microphone level. One instance may exist at a time, so each test lets the object go out
 * of scope before the next is built, and the death test breaks that rule on purpose. Log output is
 * caught by a capturing root, whose records the tests compare as text. The microphone level cases
 * call a static function and need neither an engine thread nor a media object.
 */
#include <gtest/gtest.h>

#include <functional>

#include "KtLogV2/tests/LogTestRoot.h"
#include "PjMediaCore/pjmedia.h"
#include "PjMediaCore/tests/AudioTestKit.h"
#include "Utils/Core/StringUtils.h"
#include "VdiHalvox/PjMedia.h"
#include "iCore/ThreadRunnerFunc.h"
#include "VdiHalvox/tests/MediaDoubles.h"

using VdiHalvox::PjMedia;

namespace {

using VdiHalvoxTest::NullClient;
using VdiHalvoxTest::NullLevel;
using VdiHalvoxTest::OnEngineThread;

// Holds what a media object borrows by reference, so it must outlive every instance built from it.
// The order of the members matters: engine is built from root, which therefore has to come first.
struct MediaEnv
{
    PjTest::EnvGuard env;
    KtLogV2::TestSupport::CapturingRoot root;
    KtLogV2::Log engine{root.R(), "Halvox"};
    NullClient client;
    NullLevel level;

    // Returns records whose path ends in ".PJSIP" as "level|message", for example "7|conf: port
    // added". The size check keeps size() - 6 from wrapping around on a short path.
    std::vector<std::string> PjsipLines()
    {
        std::vector<std::string> out;
        for (const auto& r : root.Records())
            if (r.path.size() >= 6 && r.path.compare(r.path.size() - 6, 6, ".PJSIP") == 0)
                out.push_back(std::to_string(r.level) + "|" + Utils::UnicodeToUtf8(r.message));
        return out;
    }
};

} // namespace

TEST(PjMediaTest, BuiltAndDestroyedAHundredTimesWithEndpointAndCodecs)
{
    MediaEnv env;
    OnEngineThread([&] {
        // The instance dies at the end of each pass, so a registration left behind by one would
        // make the next constructor or a check fail. A failed ASSERT leaves only the lambda; the
        // checks after it still run.
        for (int i = 0; i < 100; ++i)
        {
            PjMedia media(env.engine, env.client, env.level);
            ASSERT_TRUE(PjMedia::Exists());
            ASSERT_EQ(&PjMedia::Instance(), &media);
            pjmedia_codec_mgr* mgr = pjmedia_endpt_get_codec_mgr(media.Endpoint());
            pjmedia_codec_info info[PJMEDIA_CODEC_MGR_MAX_CODECS];
            // In and out: the capacity of info goes in, the number of codecs found comes out.
            unsigned n = PJMEDIA_CODEC_MGR_MAX_CODECS;
            ASSERT_EQ(pjmedia_codec_mgr_enum_codecs(mgr, &n, info, nullptr), PJ_SUCCESS);
            ASSERT_GT(n, 3u);
            ASSERT_EQ(pj_log_get_level(), 5);
            ASSERT_EQ(pj_log_get_decor(), unsigned(PJ_LOG_HAS_SENDER));
            ASSERT_EQ(media.DefaultMicLevel(), 1.0f);
        }
    });
    EXPECT_FALSE(PjMedia::Exists());
    EXPECT_EQ(pj_log_get_log_func(), nullptr);
}

TEST(PjMediaTest, LogRedirectionTrimsAndWritesTheFirstUnderflowOnly)
{
    MediaEnv env;
    OnEngineThread([&] {
        for (int round = 0; round < 2; ++round)  // a new instance counts underflows afresh
        {
            PjMedia media(env.engine, env.client, env.level);
            env.root.Clear();
            auto write = [](const std::string& s) { PjMedia::PjLogWriter(1, s.data(), int(s.size())); };
            write("Master/sound Underflow, buf_cnt=0");
            write("Master/sound Underflow");
            write("  Master/sound Underflow\r\n");
            write("Master/sound Underflow, buf_cnt=0, and more text behind it");
            write("  conf: port added\r\n");
            write(" \t\r\n");
            write("master/sound underflow");  // case matters
            // The first three lines and the one with more text behind it count, which makes four,
            // but only the first is logged. The lower-case line is ordinary text, and the line of
            // blanks is trimmed to an empty message, "7|".
            EXPECT_EQ(media.UnderflowCount(), 4);
            const std::vector<std::string> expected = {"7|Master/sound Underflow, buf_cnt=0", "7|conf: port added",
                                                       "7|", "7|master/sound underflow"};
            EXPECT_EQ(env.PjsipLines(), expected);

            // The media core's own log goes through the same function.
            env.root.Clear();
            pj_log_write_fmt("snd.c", 1, "%s", "from the core");
            ASSERT_EQ(env.PjsipLines().size(), 1u);
            EXPECT_NE(env.PjsipLines()[0].find("from the core"), std::string::npos);
        }
    });
}

TEST(PjMediaTest, DefaultMicLevelFromConfig)
{
    KtLogV2::TestSupport::CapturingRoot root;
    struct Case { boost::optional<std::string> raw; float level; bool warning; };
    // Numbers outside 0 to 2 are clamped with a warning: -0.5 gives 0 and 7 gives 2. Text that is
    // no number, the empty string included, gives 1 with a warning, while an absent option gives 1
    // silently.
    const Case cases[] = {
        {boost::none, 1.0f, false}, {std::string("0.5"), 0.5f, false}, {std::string("2"), 2.0f, false},
        {std::string("0"), 0.0f, false}, {std::string("loud"), 1.0f, true}, {std::string(""), 1.0f, true},
        {std::string("-0.5"), 0.0f, true}, {std::string("7"), 2.0f, true},
    };
    for (const Case& c : cases)
    {
        root.Clear();
        EXPECT_EQ(PjMedia::DefaultMicLevelFromConfig(c.raw, root.R()), c.level) << c.raw.value_or("(absent)");
        bool warned = false;
        for (const auto& r : root.Records()) warned |= r.level == 5;
        EXPECT_EQ(warned, c.warning) << c.raw.value_or("(absent)");
    }
}

TEST(PjMediaDeathTest, SecondInstanceIsFatal)
{
    // This style runs the test program afresh for the child instead of continuing from a bare
    // fork, which matters because the statement uses an engine thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MediaEnv env;
    EXPECT_DEATH(OnEngineThread([&] {
                     PjMedia a(env.engine, env.client, env.level);
                     PjMedia b(env.engine, env.client, env.level);
                 }),
                 // The Opus adapter is installed first, and it too allows only one.
                 "g_pCodec == 0|!g_pMedia");
}
