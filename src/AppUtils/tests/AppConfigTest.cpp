/*
 * Builds AppConfig objects from small ini files and checks the typed options, the raw key lookup,
 * the table of items and the error texts. A test makes its private folder first, writes or leaves
 * out a file there, and passes the path through ParamsFor to the constructor, which does the
 * reading and conversion. A second AppConfig ends the process while another is alive, so the
 * ordinary tests let each object go out of scope before they build the next.
 */
#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "AppUtils/Core/AppConfig.h"
#include "TestDirs.h"
#include "Utils/Core/IniFile.h"
#include "Utils/Core/LexicalCastV2.h"
#include "Utils/Core/StringList.h"
#include "TestSupport/Fatal.h"

using namespace AppUtils;

namespace {

// The path is just converted here and the disk is not touched, so callers may name a file that
// does not exist. The parent folder of the file serves as the application folder.
AppConfigParams ParamsFor(const boost::filesystem::path& file)
{
    AppConfigParams p;
    p.m_configName = file.wstring();
    p.m_appFolder = file.parent_path();
    return p;
}

// Returns an empty text when fn does not throw, so a search for a non-empty fragment then fails as
// it should. Exceptions not derived from std::exception pass through to the caller.
std::string ErrorOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

// The defaults of every option this system reads.
void ExpectDefaults(const AppConfig& c)
{
    EXPECT_EQ(c.m_resourcesPaths.Value(), ":/brand;:/;./");
    EXPECT_EQ(c.m_logNodes.Value(), "");
    EXPECT_FALSE(c.m_logToCout.Value());
    EXPECT_EQ(c.m_logToUdp.Value(), "");
    EXPECT_EQ(c.m_logToFile.Value(), L"Logs");
    EXPECT_FALSE(c.m_logFileOpen.Value());
    EXPECT_EQ(c.m_maxLogsFiles.Value(), 0);
    EXPECT_EQ(c.m_maxLogsSizeMb.Value(), 0);
    EXPECT_EQ(c.m_minDiskSpaceToLogMb.Value(), 0);
    EXPECT_FALSE(c.m_fullCrashDump.Value());
    EXPECT_EQ(c.m_preferredSampleRate.Value(), 48000u);
    EXPECT_EQ(c.m_aecAudioDelayMaxMs.Value(), 320);
    EXPECT_EQ(c.m_agcMinLevelPerc.Value(), 5);
    EXPECT_FALSE(c.m_aecSaveToWave.Value());
    EXPECT_TRUE(c.m_noiseCancellation.Value());
    EXPECT_EQ(c.m_aecType.Value(), "WebRTC");
    EXPECT_EQ(c.m_audioStreamFlowLoggingPeriodMs.Value(), 0);
    EXPECT_TRUE(c.m_vdiCrashHookEnabled.Value());
    EXPECT_EQ(c.m_doCrashJSON.Value(), L"");
    // These keys are looked up by name. An absent key gives an empty optional, which differs from
    // a key that is present with an empty value.
    for (const char* key : {"CleanFilesJson", "HV_DelayExit", "HvcRemoteServer", "HalvoxDefaultMicLevel",
                            "AgcFramePowerType", "OpusDecodeCorruptFrameNum", "CitrixModuleShowConsole",
                            "CitrixClientEntryPoint"})
        EXPECT_FALSE(c.RawValue(key)) << key;
}

} // namespace

TEST(AppConfigTable, KeysAreUniqueAndFollowTheKeyRule)
{
    TestDirs dirs;
    AppConfig cfg(ParamsFor(dirs.Root() / "none.ini"));
    const auto& items = cfg.Items();
    // Pins the size of the table, so adding or removing an option means changing this number too.
    ASSERT_EQ(items.size(), 245u);
    EXPECT_TRUE(AllNamesAreUnique(items));
    std::set<std::string> keys;
    for (const auto& item : items) {
        // insert reports false in second when the key is already in the set, which exposes two
        // items sharing one key.
        EXPECT_TRUE(keys.insert(item.Key()).second) << item.Key();
        EXPECT_EQ(item.Key(), AppConfigItem::KeyFromMemberName(item.MemberName()));
    }
    EXPECT_TRUE(keys.count("MAUStartTimeout") && keys.count("RtcpAndJBLoggingEnabled") && keys.count("DoCrashJSON"));

    // A copy with its fourth item repeated shows that AllNamesAreUnique can return false, which
    // gives the positive check above its worth.
    auto dup = items;
    dup.push_back(items[3]);
    EXPECT_FALSE(AllNamesAreUnique(dup));
}

TEST(AppConfigTable, KeyRule)
{
    // The "m_" prefix is dropped and an ASCII letter after it is raised. A bare "m_" stays whole,
    // a name without the prefix keeps its small first letter, and a digit or the UTF-8 bytes of a
    // Cyrillic letter pass unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"m_logNodes", "LogNodes"}, {"m_MAUStartTimeout", "MAUStartTimeout"}, {"m_x", "X"},
        {"m_", "m_"}, {"plain", "plain"}, {"m_9lives", "9lives"}, {"m_\xd0\xb0", "\xd0\xb0"},
    };
    for (const auto& [member, key] : cases) EXPECT_EQ(AppConfigItem::KeyFromMemberName(member), key) << member;
}

TEST(AppConfigTable, SecretsNeverShowTheirValues)
{
    TestDirs dirs;
    const auto file = dirs.Write("config.ini",
                                 "PlatformPassword = hunter2\nSipProxyPassword = s1p\n"
                                 "StaticGoogleRefreshToken = tok123\nPlatformUser = alice\n");
    AppConfig cfg(ParamsFor(file));
    // The real value stays available to the program through Value(); just the display text hides
    // it.
    EXPECT_EQ(cfg.m_platformPassword.Value(), "hunter2");
    std::set<std::string> secrets;
    for (const auto& item : cfg.Items()) {
        if (item.IsSecret()) secrets.insert(item.Key());
        const std::string shown = item.DisplayText();
        for (const char* value : {"hunter2", "s1p", "tok123"})
            EXPECT_EQ(shown.find(value), std::string::npos) << item.Key();
    }
    // Compares the exact set, so a newly marked secret option must be added here.
    EXPECT_EQ(secrets, (std::set<std::string>{"PlatformPassword", "SipProxyPassword", "StaticGoogleRefreshToken"}));
    for (const auto& item : cfg.Items())
        if (item.Key() == "PlatformUser") {
            // An ordinary option does show its value, in quotes. Without this check a DisplayText
            // that hid everything would pass.
            EXPECT_EQ(item.DisplayText(), "\"alice\"");
        }
}

TEST(AppConfigFile, Defaults)
{
    TestDirs dirs;
    {
        AppConfig none(ParamsFor(dirs.Root() / "config.ini"));
        ExpectDefaults(none);
        // An empty path tells that no file was read, although construction succeeded.
        EXPECT_TRUE(none.FilePath().empty());
    }
    {
        AppConfig comments(ParamsFor(dirs.Write("config.ini", "// only a comment\n\n/* and a\nblock */\n   \n")));
        ExpectDefaults(comments);
    }
}

// One file, and what the configuration made of it (or the error text it threw).
struct FileCase
{
    const char* name;
    std::string text;
    std::function<void(const AppConfig&)> check;   // null: construction must throw
    // Fragment expected in the exception text. A case with a null check must set it, because an
    // empty fragment is found in any text.
    const char* error = "";
};

TEST(AppConfigFile, SyntaxConversionsAndRawKeys)
{
    // The first '=' ends the key and later ones belong to the value. Outside quotes "//" cuts the
    // rest of the line, so C:/Logs//old becomes C:/Logs. A key without '=' has an empty value,
    // which a string accepts and an int refuses. A repeated key throws even when both values
    // agree, while a blank entry between semicolons in a map is skipped.
    const FileCase cases[] = {
        {"bool forms", "LogToCout = True\nLogFileOpen = t\nAecSaveToWave = 1\nNoiseCancellation = False\n",
         [](const AppConfig& c) {
             EXPECT_TRUE(c.m_logToCout.Value());
             EXPECT_TRUE(c.m_logFileOpen.Value());
             EXPECT_TRUE(c.m_aecSaveToWave.Value());
             EXPECT_FALSE(c.m_noiseCancellation.Value());
         }},
        {"bool yes", "LogToCout = yes\n", nullptr, "-> 'bool', value 'yes'"},
        {"keys are case-sensitive", "lognodes = R = 2\n",
         [](const AppConfig& c) {
             // A key in the wrong case is no error: the typed option keeps its default and the
             // text stays reachable under the spelling used in the file.
             EXPECT_EQ(c.m_logNodes.Value(), "");
             EXPECT_EQ(c.RawValue("lognodes").value_or("-"), "R = 2");
         }},
        {"first = splits", "LogNodes = R = 2; R.App = 4\n",
         [](const AppConfig& c) { EXPECT_EQ(c.m_logNodes.Value(), "R = 2; R.App = 4"); }},
        {"quotes keep comments", "LogToUdp = \"host//x:5\"\n",
         [](const AppConfig& c) { EXPECT_EQ(c.m_logToUdp.Value(), "host//x:5"); }},
        {"line comment", "LogToFile = C:/Logs//old\n",
         [](const AppConfig& c) { EXPECT_EQ(c.m_logToFile.Value(), L"C:/Logs"); }},
        {"block comment over lines", "LogToUdp = a /* x\nLogToCout = 1\n*/\nAecType = SBACP\n",
         [](const AppConfig& c) {
             // The comment swallows the LogToCout line, so that option keeps its default, and the
             // blank before the comment is trimmed from "a". Reading resumes after the closing
             // mark.
             EXPECT_EQ(c.m_logToUdp.Value(), "a");
             EXPECT_FALSE(c.m_logToCout.Value());
             EXPECT_EQ(c.m_aecType.Value(), "SBACP");
         }},
        {"section", "LogToCout = 1\n[Main]\n", nullptr, "Sections not allowed"},
        {"duplicate", "NoiseCancellation = false\nNoiseCancellation = false\n", nullptr,
         "Duplicate item NoiseCancellation"},
        {"no = on a string", "LogToUdp\n", [](const AppConfig& c) { EXPECT_EQ(c.m_logToUdp.Value(), ""); }},
        {"no = on an int", "MaxLogsFiles\n", nullptr, "-> 'int', value ''"},
        {"unsigned wraps", "PreferredSampleRate = -1\nCommandServerPort = -1\n",
         [](const AppConfig& c) {
             // Minus one wraps to the largest value of the option's width: 2^32 - 1 here and 2^16
             // - 1 for the port. Signed options do not wrap; 2147483648, one past the largest int,
             // throws in the next case.
             EXPECT_EQ(c.m_preferredSampleRate.Value(), 4294967295u);
             EXPECT_EQ(c.m_commandServerPort.Value(), 65535);
         }},
        {"int out of range", "MaxLogsFiles = 2147483648\n", nullptr, "-> 'int', value '2147483648'"},
        {"int with text", "AecAudioDelayMaxMs = 12ms\n", nullptr, "-> 'int', value '12ms'"},
        {"double", "UiDpiScale = 1.25\n", [](const AppConfig& c) { EXPECT_DOUBLE_EQ(c.m_uiDpiScale.Value(), 1.25); }},
        {"map", "QuickDial = a = 1; ; b=2\n",
         [](const AppConfig& c) { EXPECT_EQ(c.m_quickDial.Value(), (StringMap{{"a", "1"}, {"b", "2"}})); }},
        {"map duplicate", "QuickDial = a = 1; a = 2\n", nullptr, "Duplicate key 'a'"},
        {"map without =", "QuickDial = a\n", nullptr, "Can't find '=' in a"},
        {"unknown key is raw", "Foo = 1\nHV_DelayExit = \" 300 \"\n",
         [](const AppConfig& c) {
             EXPECT_EQ(c.RawValue("Foo").value_or("-"), "1");
             // Quotes preserve the outer blanks that would otherwise be trimmed.
             EXPECT_EQ(c.RawValue("HV_DelayExit").value_or("-"), " 300 ");
             EXPECT_FALSE(c.RawValue("foo"));
             // RawValue records the keys asked for, even absent ones, so this check must follow
             // the lookup of "foo".
             EXPECT_EQ(c.RequestedRawKeys().count("foo"), 1u);
         }},
        {"wide text beyond ASCII", "LogToFile = \xd0\x9b\xd0\xbe\xd0\xb3\xd0\xb8\n",
         [](const AppConfig& c) { EXPECT_EQ(c.m_logToFile.Value(), L"\u041b\u043e\u0433\u0438"); }},
        {"Windows-1251 bytes", "LogToFile = \xcb\xee\xe3\xe8\nLogToUdp = \xcb\n",
         [](const AppConfig& c) {
             // These bytes are not valid UTF-8 and are read as Windows-1251, giving the same four
             // letters as the case before. A narrow option receives them converted to UTF-8, so
             // one byte becomes two.
             EXPECT_EQ(c.m_logToFile.Value(), L"\u041b\u043e\u0433\u0438");
             EXPECT_EQ(c.m_logToUdp.Value(), "\xd0\x9b");
         }},
        {"crash options", "VdiCrashHookEnabled = 0\nFullCrashDump = 1\nDoCrashJSON = {\"time_ms\": 5}\n",
         [](const AppConfig& c) {
             EXPECT_FALSE(c.m_vdiCrashHookEnabled.Value());
             EXPECT_TRUE(c.m_fullCrashDump.Value());
             EXPECT_EQ(c.m_doCrashJSON.Value(), L"{\"time_ms\": 5}");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case keeps one case's config.ini from reaching the next.
        TestDirs dirs;
        const auto file = dirs.Write("config.ini", c.text);
        if (c.check) {
            AppConfig cfg(ParamsFor(file));
            EXPECT_EQ(cfg.FilePath(), file);
            c.check(cfg);
        } else {
            // The object lives just inside the lambda, so even a construction that wrongly
            // succeeds is gone before the next case.
            const std::string error = ErrorOf([&] { AppConfig cfg(ParamsFor(file)); });
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

TEST(AppConfigFile, FolderInsteadOfFileThrows)
{
    TestDirs dirs;
    // A folder under the configured name exists, so it is not treated like a missing file, which
    // would quietly give defaults.
    boost::filesystem::create_directories(dirs.Root() / "config.ini");
    EXPECT_THROW(AppConfig cfg(ParamsFor(dirs.Root() / "config.ini")), Utils::IStoragable::IoError);
    // The failed object left the registry free for the next configuration.
    AppConfig next(ParamsFor(dirs.Root() / "absent.ini"));
    EXPECT_TRUE(next.m_noiseCancellation.Value());
}

TEST(AppConfigDeath, SecondLiveConfigurationAndMissingFatalFile)
{
    // The threadsafe style runs the test binary again for the child, instead of going on from a
    // fork of the current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TestDirs dirs;
    EXPECT_EXIT(
        {
            AppConfig a(ParamsFor(dirs.Root() / "a.ini"));
            AppConfig b(ParamsFor(dirs.Root() / "b.ini"));
        },
        testing::ExitedWithCode(3), ::TestSupport::FatalText("fn && !m_rawValueFn"));
    // With m_missingIsFatal set, a missing file ends the process instead of giving defaults. The
    // expected text is a regular expression, hence the escaped parentheses and the wildcard for
    // the temporary folder.
    EXPECT_EXIT(
        {
            auto p = ParamsFor(dirs.Root() / "missing.ini");
            p.m_missingIsFatal = true;
            AppConfig a(p);
        },
        testing::ExitedWithCode(3),
            ::TestSupport::FatalText("Failed to load custom config: .*/missing.ini \\(No such file or directory\\)"));
}
