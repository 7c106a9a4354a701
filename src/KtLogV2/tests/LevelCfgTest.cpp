/*
 * Checks how level configuration text turns into a 32-bit mask for each log path, and how a log
 * tree applies those masks. The first tests call the parser directly: LookupIn builds a path and
 * asks the parsed result for its mask, and ErrorOf turns a thrown exception into text that can be
 * compared. The tree test then sets levels on a private capturing root and probes nodes with
 * Active, each step building on the levels set before. The last test works on the process-wide
 * root and therefore removes its own output again.
 */
#include <gtest/gtest.h>

#include "ESS/Exception.h"
#include "KtLogV2/KtLogLevelCfgV2.h"
#include "KtLogV2/KtLogPathV2.h"
#include "Utils/Core/OptionsMap.h"
#include "KtLogV2/tests/LogTestRoot.h"

namespace KtLogV2 {
namespace {

// Returns the exception's message as UTF-8, or a marker text when nothing was thrown, so a missing
// error fails the comparison visibly. Exceptions of other types pass through to the test
// framework.
std::string ErrorOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const ESS::Exception& e) {
        return Utils::UnicodeToUtf8(e.Message());
    }
    return "<no exception>";
}

std::optional<std::uint32_t> LookupIn(const LevelParseResult& r, const std::string& fullPath)
{
    // Build the path component by component, as the tree does.
    std::shared_ptr<const Path> p;
    // For "R.App.SipUA" the loop makes R, then App with R as parent, then SipUA with App as
    // parent. At the last component find returns npos, and substr cuts the oversized count at the
    // end of the string.
    size_t start = 0;
    while (true) {
        size_t dot = fullPath.find('.', start);
        p = std::make_shared<const Path>(p, fullPath.substr(start, dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return r.levelFn(*p);
}

TEST(KtLogLevelCfg, ConfigurationResults)
{
    // An empty mask means that no entry fits the path, which differs from a mask of 0, where an
    // entry turns everything off.
    struct Row { const char* config; const char* path; std::optional<std::uint32_t> mask; };
    // A value comes in three forms. "7]" admits levels 1 to 7, the lowest seven bits, 0x7F; "0x15"
    // is the mask itself; a bare number from 0 to 4 is a legacy level with a fixed mask, such as 2
    // for 0x1F. An exact name wins over a fitting pattern: R.App.SipUA keeps 0xFFFF beside "R.* =
    // 2".
    const Row rows[] = {
        {"R = 3", "R", 0x7F},
        {"R = 7]", "R", 0x7F},
        {"R = 0]", "R", 0},
        {"R = 0", "R", 0},
        {"R = 1", "R", 0x3},
        {"R = 2", "R", 0x1F},
        {"R = 4", "R", 0xFFFF},
        {"R = +4", "R", 0xFFFF},
        {"R = 32]", "R", 0xFFFFFFFF},
        {"R = 0x15", "R", 0x15},
        {"R = 0xFfFfFfFf", "R", 0xFFFFFFFF},
        {"R = 0x80000000", "R", 0x80000000},
        {"R = 3", "R.App", std::nullopt},
        {"r = 3", "R", std::nullopt},          // keys are case-sensitive
        {" ; R=4 ;; ", "R", 0xFFFF},
        {"R.* = 2; R.App.* = 4", "R.App.SipUA", 0x1F},
        {"R.App.SipUA = 4; R.* = 2", "R.App.SipUA", 0xFFFF},
        {"R.App.* = 4", "R.App", std::nullopt},
        {"R.App* = 4", "R.App", 0xFFFF},
        {"R.App* = 4", "R.AppX", 0xFFFF},
        {"R.App* = 4", "R.App.SipUA", 0xFFFF},
        {"R.App* = 4", "RxApp", std::nullopt},  // the dot is literal
        {"* = 1", "R.Any.Thing", 0x3},
        {"R.(x)+* = 1", "R.(x)+y", 0x3},       // regex characters are literal
        {"R.(x)+* = 1", "R.xx", std::nullopt},
        {"a=b=c;a2 = 1", "a2", 0x3},
    };
    for (const Row& r : rows) {
        // This row tests only the splitting of options: the first '=' ends the key, so "a=b=c"
        // gives key "a" and value "b=c". Its path and mask are not used.
        if (std::string(r.config) == "a=b=c;a2 = 1") {
            EXPECT_EQ(Utils::ParseOptionsMapCont(r.config).at("a"), "b=c");
            continue;
        }
        LevelParseResult parsed = ParseLogLevelOptions(r.config);
        EXPECT_EQ(LookupIn(parsed, r.path), r.mask) << r.config << " @ " << r.path;
    }
}

TEST(KtLogLevelCfg, ErrorTexts)
{
    const std::string castPrefix = "Can't cast '";
    // A '|' in the expected text splits it into a beginning and a part that may stand anywhere
    // after it; without one the whole message must match.
    struct Row { const char* config; std::string error; };
    // The form of the value decides the error. Bad hex digits or a bound outside 0 to 32 cannot be
    // parsed, a number without a legacy level cannot be mapped, and text that is no short cannot
    // be cast, such as 40000, which exceeds 32767. The bracket is removed before the conversion,
    // so "x]" reports 'x'.
    const Row rows[] = {
        {"R = 33]", "Unable to parse mode '33]' for node 'R'"},
        {"R = -1]", "Unable to parse mode '-1]' for node 'R'"},
        {"R = 0x", "Unable to parse mode '0x' for node 'R'"},
        {"R = 0x123456789", "Unable to parse mode '0x123456789' for node 'R'"},
        {"R = 0x1g", "Unable to parse mode '0x1g' for node 'R'"},
        {"R =", "Unable to parse mode '' for node 'R'"},
        {"R = 5", "Can't map legacy level 5"},
        {"R = -1", "Can't map legacy level -1"},
        {"R = 3; R = 4", "Duplicate key 'R'"},
        {"R = 3; R.App", "Can't find '=' in R.App"},
        {"  just text  ", "Can't find '=' in just text"},
        {"R = 0X15", castPrefix + "|' -> 'short', value '0X15': "},
        {"R = abc", castPrefix + "|' -> 'short', value 'abc': "},
        {"R = 40000", castPrefix + "|' -> 'short', value '40000': "},
        {"R = x]", castPrefix + "|' -> 'short', value 'x': "},
        {"R = 3 ]", castPrefix + "|' -> 'short', value '3 ': "},
    };
    for (const Row& r : rows) {
        std::string got = ErrorOf([&] { ParseLogLevelOptions(r.config); });
        size_t bar = r.error.find('|');
        if (bar == std::string::npos) {
            EXPECT_EQ(got, r.error) << r.config;
        } else {   // a number conversion error: prefix, then the target and the value
            EXPECT_EQ(got.rfind(r.error.substr(0, bar), 0), 0u) << got;
            EXPECT_NE(got.find(r.error.substr(bar + 1)), std::string::npos) << got;
        }
    }
    // Exact names must be unique in the mapper, even though the same pattern may be added twice.
    LevelMapper mapper;
    mapper.Add("R.*", 1);
    mapper.Add("R.*", 2);   // repeated patterns are accepted
    mapper.Add("R", 1);
    EXPECT_EQ(ErrorOf([&] { mapper.Add("R", 2); }), "Duplicate node R");
}

TEST(KtLogLevelCfg, Reports)
{
    EXPECT_EQ(ParseLogLevelOptions(c_defaultLogLevels).report,
              "R = Info]\n"
              "R.App = User]\n"
              "R.App.ResRouter = Warning]\n"
              "R.App.SipUA.AudioDrvCtrl.ProxyDrv = Info]\n"
              "R.App.SipUA.RemoteMedia = User]\n"
              "R.KtWebSock = User]");
    // The mask 0x15 has bits 0, 2 and 4 set, hence three level names. The entry with the empty key
    // comes first although it was given last, because the report is ordered by key.
    EXPECT_EQ(ParseLogLevelOptions("R = 0x15; = 0").report,
              " = Off\nR = 0x00000015 (Warning/LogError/Important)");
    EXPECT_EQ(ParseLogLevelOptions("").report, "");
}

TEST(KtLogLevelCfg, DefaultConfigurationOnTree)
{
    TestSupport::CapturingRoot t;
    Log app(t.R(), "App");
    Log sip(app, "SipUA");
    Log media(sip, "RemoteMedia");
    Log web(t.R(), "KtWebSock");
    t.Clear();
    ASSERT_TRUE(t.root.SetLevels(c_defaultLogLevels));
    EXPECT_EQ(t.Lines().back(),
              "LogInfo|R|New log levels set:\nR = Info]\nR.App = User]\nR.App.ResRouter = Warning]\n"
              "R.App.SipUA.AudioDrvCtrl.ProxyDrv = Info]\nR.App.SipUA.RemoteMedia = User]\n"
              "R.KtWebSock = User]");
    // The root's "Info]" includes level 7 and stops there, so 7 and 8 test both sides of the
    // bound; 16 and 17 do the same for "User]" below.
    EXPECT_TRUE(t.R().Active(7));
    EXPECT_FALSE(t.R().Active(8));
    EXPECT_TRUE(sip.Active(16));      // inherited from R.App
    EXPECT_FALSE(sip.Active(17));
    EXPECT_TRUE(media.Active(16));
    // These nodes are created after SetLevels, so the levels must be kept for later nodes too.
    // ProxyDrv has its own entry, "Info]", which narrows the "User]" inherited from R.App.
    Log late(sip, "AudioDrvCtrl");
    Log proxy(late, "ProxyDrv");
    EXPECT_FALSE(proxy.Active(8));
    EXPECT_TRUE(proxy.Active(7));

    // A bad string keeps the previous levels; root records ignore the levels.
    ASSERT_TRUE(t.root.SetLevels("R = 0"));
    EXPECT_FALSE(t.R().Active(1));
    EXPECT_FALSE(sip.Active(1));
    t.Clear();
    EXPECT_FALSE(t.root.SetLevels("R = 4; R = 5"));
    // Exactly one record means that the failed call reports the error and does not also announce
    // new levels.
    ASSERT_EQ(t.Records().size(), 1u);
    EXPECT_EQ(t.Records()[0].tag, "LogError");
    EXPECT_EQ(t.Records()[0].path, "R");
    EXPECT_EQ(Utils::UnicodeToUtf8(t.Records()[0].message)
                  .rfind("Failed to set log level options 'R = 4; R = 5'; exception:\n", 0), 0u);
    EXPECT_NE(Utils::UnicodeToUtf8(t.Records()[0].message).find("Duplicate key 'R'"),
              std::string::npos);
    EXPECT_FALSE(t.R().Active(1));

    // An empty configuration gives every node all levels.
    ASSERT_TRUE(t.root.SetLevels(""));
    // Level 32 is the highest bit of the mask, so this shows that the whole mask is set.
    EXPECT_TRUE(sip.Active(32));
    EXPECT_EQ(t.Lines().back(), "LogInfo|R|New log levels set:\n");
}

TEST(KtLogProcessRoot, RootAndDebugLog)
{
    // The second call must be harmless: the root is used normally afterwards.
    InitLogRoot();
    InitLogRoot();
    EXPECT_EQ(RootLog().FullName(), "R");
    EXPECT_EQ(&GetLogRoot().RootLog(), &RootLog());
    auto sink = std::make_shared<TestSupport::CapturingSink>();
    GetLogRoot().ChangeDirections([&](LogDirections& d) { d.Add(TestSupport::CaptureDirection(sink)); });
    // Changing directions can itself write records to the new sink, so they are cleared to leave
    // only the debug line.
    sink->records.clear();
    // The braces must come out unchanged: the text is logged as it is and not used as a format
    // string.
    PutDebugLogText(L"debug {} line");
    // The root outlives this test, so the sink is removed before the assertions; a failing ASSERT
    // returns at once and would leave it attached.
    GetLogRoot().ChangeDirections([](LogDirections& d) { d.m_items.erase(d.Find("capture")); });
    ASSERT_EQ(sink->records.size(), 1u);
    EXPECT_EQ(sink->records[0].path, "R.UtilsDebugLog");
    EXPECT_EQ(sink->records[0].tag, "Info");
    EXPECT_EQ(sink->records[0].message, L"debug {} line");
}

} // namespace
} // namespace KtLogV2
