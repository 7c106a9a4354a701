// Pairing the media core's device names with the system's: the matching rule, the
// lists built from both sides and the resolution of a requested name.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KtLogV2/tests/LogTestRoot.h"
#include "PjsAudioDev/MatchPjAndSysAudioDevs.h"
#include "TestSupport/FatalAssertion.h"

using namespace PjsAudioDev;
using namespace PjsAudioDev::MatchPjAndSysAudioDevs;

namespace {

// Must stay longer than 31 units: the table cuts it there, and with a shorter text substr would
// return the whole name, so both shortened-name rows would merely compare equal strings.
const std::wstring c_long40 = L"Microphone Array (Realtek High Definitio";  // 40 units

// Only the units that both names have are compared, which is why an empty name, with nothing to
// differ in, matches whatever it meets. In "Mikrofon (Ger?t)" the '?' passes for ä, which is 0xE4
// and so at or above 0x80, but not for x, which is 0x78.
TEST(MatchDevs, NamesMatchTable)
{
    struct Case { std::wstring sys; std::wstring pj; bool match; };
    const Case cases[] = {
        {L"Speakers", L"Speakers", true},
        {c_long40, c_long40.substr(0, 31), true},      // the media core's name is the system name cut
        {c_long40.substr(0, 31), c_long40, true},      // only the common prefix counts
        {L"Speakers (USB)", L"Speakers (HDMI)", false},
        {L"speakers", L"Speakers", false},             // case-sensitive
        {L"Mikrofon (Gerät)", L"Mikrofon (Ger?t)", true},  // '?' for a unit of 0x80 or more
        {L"Mikrofon (Gerxt)", L"Mikrofon (Ger?t)", false}, // '?' against an ASCII letter
        {L"Who? Me", L"Who? Me", true},                // '?' against '?'
        {L"Headset \U0001F3A7", L"Headset ??", true},  // a surrogate pair is two units
        {L"Headset \U0001F3A7", L"Headset ?x", false},
        {L"Gerät", L"Gerat", false},                   // only '?' stands for another unit
        {L"", L"Anything", true},                      // an empty name matches all
        {L"Anything", L"", true},
        {L"", L"", true},
    };
    // Both names are put in the failure text as UTF-8, since the rows have no description of their
    // own.
    for (const Case& c : cases)
        EXPECT_EQ(c.match, NamesMatch(c.sys, c.pj)) << Utils::UnicodeToUtf8(c.sys) << " / "
                                                    << Utils::UnicodeToUtf8(c.pj);
}

pjmedia_aud_dev_info Dev(const char* name, const char* driver, unsigned in, unsigned out)
{
    // Value-initialisation zeroes the whole structure. As strncpy below writes at most size - 1
    // bytes, the last byte stays 0 and a name that is too long is cut but still terminated.
    pjmedia_aud_dev_info d{};
    std::strncpy(d.name, name, sizeof(d.name) - 1);
    std::strncpy(d.driver, driver, sizeof(d.driver) - 1);
    d.input_count = in;
    d.output_count = out;
    return d;
}

// A device goes into a list for each direction in which it has channels, so "Headset" with 1 in
// and 1 out appears in both, and the order of the input is kept. The two "Lustra" entries appear
// in neither list, although their channel counts would qualify them.
TEST(MatchDevs, SplitNamesLeavesOutOwnDevices)
{
    const std::vector<pjmedia_aud_dev_info> devs = {
        Dev("Mic", "pulse", 1, 0), Dev("Speakers", "pulse", 0, 2), Dev("Headset", "pulse", 1, 1),
        Dev("Mic@pulse", "Lustra", 1, 0), Dev("Speakers@pulse", "Lustra", 0, 1), Dev("Gerät", "pulse", 1, 0)};
    const PjDevNames n = SplitNames(devs);
    EXPECT_EQ((std::vector<std::wstring>{L"Mic", L"Headset", L"Gerät"}), n.input);
    EXPECT_EQ((std::vector<std::wstring>{L"Speakers", L"Headset"}), n.output);
}

// An empty lookup falls back to the name, so only tests that need the two to differ have to pass
// it. Pairing looks at the name, while the lookup name is what ends up as the entry's uiName.
PlatformMedia::AudioDevice Sys(const std::wstring& name, bool isDefault, const std::wstring& lookup = {})
{
    PlatformMedia::AudioDevice d;
    d.type = PlatformMedia::adtSpeakers;
    d.id = L"id-" + name;
    d.name = name;
    d.lookupName = lookup.empty() ? name : lookup;
    d.isDefault = isDefault;
    return d;
}

// Plain copies of what the checks need, so that they outlive the list and the log root that Build
// creates and destroys.
struct Built
{
    std::vector<std::wstring> ui;  // "pj#ui" per entry
    // Position of the default within ui, or -1 when no entry is marked.
    int def;
    int duplicateErrors;
};

// A null sys stands for having no device watcher, which is a different case from an empty list of
// endpoints: null pairs each name with itself, empty leaves nothing to pair with.
Built Build(const PlatformMedia::AudioDevices* sys, const std::vector<std::wstring>& pj)
{
    KtLogV2::TestSupport::CapturingRoot root;
    KtLogV2::Log log{root.R(), "Eng"};
    const AudioDevList list = BuildAudioDevList(log, sys, pj, false);
    Built b{{}, list.DefaultIndex(), 0};
    for (const auto& e : list.Entries()) b.ui.push_back(e.pjName + L"#" + e.uiName);
    // A line counts only when it has the Error level and both parts of the message, so rewording
    // that message in the list builder makes the duplicate rows fail.
    for (const auto& l : root.Lines())
        if (l.rfind("Error|", 0) == 0 && l.find("Duplicate device ") != std::string::npos &&
            l.find(" in pjsip!") != std::string::npos)
            ++b.duplicateErrors;
    return b;
}

TEST(MatchDevs, BuildListTable)
{
    using Names = std::vector<std::wstring>;
    const PlatformMedia::AudioDevices two = {Sys(L"Speakers", true), Sys(L"USB Headset", false)};
    // "Speakers" is a prefix of both names, so both endpoints match the one media core name. The
    // second overrides the first, which gives the entry "Second" and the default mark.
    const PlatformMedia::AudioDevices both = {Sys(L"Speakers A", false, L"First"),
                                              Sys(L"Speakers B", true, L"Second")};
    const PlatformMedia::AudioDevices noneDefault = {Sys(L"Speakers", false)};
    const PlatformMedia::AudioDevices empty;
    struct Case
    {
        const char* what;
        const PlatformMedia::AudioDevices* sys;
        Names pj;
        Names expected;
        int def;
        int duplicates;
    };
    // The default index counts the entries kept, not the names passed in: with {"HDMI",
    // "Speakers"} the unmatched HDMI is dropped, so Speakers is at 0 and not at 1.
    const Case cases[] = {
        {"paired in the media core's order, default marked", &two, {L"USB Headset", L"Speakers"},
         {L"USB Headset#USB Headset", L"Speakers#Speakers"}, 1, 0},
        {"unmatched media core name left out", &two, {L"HDMI", L"Speakers"}, {L"Speakers#Speakers"}, 0, 0},
        {"the later of two matches gives name and default", &both, {L"Speakers"}, {L"Speakers#Second"}, 0, 0},
        {"duplicate media core name: one entry, one Error", &two, {L"Speakers", L"Speakers"},
         {L"Speakers#Speakers"}, 0, 1},
        {"no default endpoint", &noneDefault, {L"Speakers"}, {L"Speakers#Speakers"}, -1, 0},
        {"no endpoints: empty list", &empty, {L"Speakers"}, {}, -1, 0},
        {"no watcher: each name paired with itself", nullptr, {L"A", L"B"}, {L"A#A", L"B#B"}, -1, 0},
        {"no watcher, duplicate", nullptr, {L"A", L"A"}, {L"A#A"}, -1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Built b = Build(c.sys, c.pj);
        EXPECT_EQ(c.expected, b.ui);
        EXPECT_EQ(c.def, b.def);
        EXPECT_EQ(c.duplicates, b.duplicateErrors);
    }
}

// A request is looked up among the system names. If it is empty or unknown, the marked default
// answers, and without a marked default the result is an empty string. That is why "pjA", a media
// core name, ends at the default "pjB".
TEST(MatchDevs, ResolveTable)
{
    AudioDevList withDefault(true);
    withDefault.Add(L"pjA", L"Mic A", false);
    withDefault.Add(L"pjB", L"Mic B", true);
    AudioDevList noDefault(true);
    noDefault.Add(L"pjA", L"Mic A", false);
    noDefault.Add(L"pjB", L"Mic B", false);
    const AudioDevList empty(true);
    struct Case { const AudioDevList* list; std::wstring request; std::wstring pj; };
    const Case cases[] = {
        {&withDefault, L"Mic A", L"pjA"},  {&withDefault, L"", L"pjB"},   {&withDefault, L"Other", L"pjB"},
        {&noDefault, L"Mic B", L"pjB"},    {&noDefault, L"", L""},        {&noDefault, L"Other", L""},
        {&empty, L"Mic A", L""},           {&empty, L"", L""},
        {&withDefault, L"pjA", L"pjB"},  // the media core's name is no system name
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.pj, ResolveToPjNameOrDefault(*c.list, c.request)) << Utils::UnicodeToUtf8(c.request);

    EXPECT_EQ(L"Mic B", withDefault.ResolveToUiName(L"pjB"));
    // GetDefault is more lenient than ResolveToPjNameOrDefault: with no entry marked it returns
    // the first one, and for an empty list a pair of empty strings.
    EXPECT_EQ((std::pair<std::wstring, std::wstring>{L"pjA", L"Mic A"}), noDefault.GetDefault());
    EXPECT_EQ((std::pair<std::wstring, std::wstring>{}), empty.GetDefault());
    // Each line has the system's name first and the media core's second, the reverse of the
    // strings in Built, and '*' marks the default.
    EXPECT_EQ(L"Input  dev map (sysName#uiName): \n\tMic A#pjA\n*\tMic B#pjB\n", withDefault.ToString());
}

// Each statement runs in a child process that must exit with code 3, so the list here still has
// its single entry after the refused Add. The expected texts contain the condition, source file
// and function, and must change along with them.
TEST(MatchDevsDeathTest, ListInvariants)
{
    AudioDevList list(false);
    list.Add(L"pj", L"ui", false);
    EXPECT_EXIT(list.Add(L"pj", L"other", false), testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion("!Exist(pjName)", "MatchPjAndSysAudioDevs.cpp", "Add"));
    EXPECT_EXIT(list.ResolveToPjName(L"nope"), testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion("i >= 0", "MatchPjAndSysAudioDevs.cpp", "ResolveToPjName"));
    // Unlike GetDefault, which returns empty names, this call demands a list that is not empty.
    EXPECT_EXIT(AudioDevList(true).GetDefaultPjName(), testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion("!IsEmpty()", "MatchPjAndSysAudioDevs.cpp", "GetDefaultPjName"));
}

} // namespace
