// The brand file: a fixture that answers the worked examples, the same file in
// Windows-1251, broken files with their exceptions, and the fatal validations.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Brand/BrandConfig.h"
#include "Utils/Core/DebugLogFile.h"
#include "Utils/Core/IniFile.h"
#include "Utils/Core/JsonNode.h"
#include "Utils/Core/LexicalCastV2.h"
#include "Utils/Core/StringList.h"
#include "Utils/Core/StringUtils.h"
#include "TestSupport/FatalAssertion.h"
#include "TestSupport/Fatal.h"

namespace fs = std::filesystem;

namespace {

// The macro has to be a string literal supplied by the build, since it is joined to the file name
// at compile time.
const std::string g_fixture = KT_TEST_DATA_DIR "/brand.ini";

// Reads bytes without newline conversion. A file that cannot be opened gives an empty string,
// which Edit then reports as a text not found.
std::string ReadText(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A private folder with brand files made from the fixture text.
struct BrandDir
{
    fs::path dir;
    BrandDir()
    {
        // mkdtemp replaces the X characters inside the buffer it is given, so it needs a
        // modifiable string and not a literal. The unique name keeps parallel test runs apart.
        std::string tmpl = (fs::temp_directory_path() / "kt-brand-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
    }
    // Removes the folder with all files written to it, also when a test returns early.
    ~BrandDir() { fs::remove_all(dir); }
    // Returns the path in the wide form that the BrandConfig constructor takes. Writing the same
    // name again truncates the earlier file, which the loop over the broken files uses.
    std::wstring Write(const std::string& text, const std::string& name = "brand.ini") const
    {
        // The temporary stream is destroyed at the end of the statement, so the file is flushed
        // and closed before its path is handed out.
        std::ofstream(dir / name, std::ios::binary) << text;
        return (dir / name).wstring();
    }
};

// The fixture with each `from` replaced by `to` (the text must be there).
std::string Edit(std::vector<std::pair<std::string, std::string>> edits)
{
    std::string text = ReadText(g_fixture);
    for (const auto& [from, to] : edits) {
        // Finds the first occurrence and replaces that one alone, so an edit has to be long enough
        // to hit the intended place. Edits run in sequence, each on the result of the one before.
        const size_t pos = text.find(from);
        if (pos == std::string::npos) {
            // Without this failure, an edit that no longer matches the fixture would leave the
            // file intact and the case would test something else.
            ADD_FAILURE() << "not in fixture: " << from;
            continue;
        }
        text.replace(pos, from.size(), to);
    }
    return text;
}

std::wstring W(const std::string& s) { return Utils::Utf8ToUnicode(s); }

} // namespace

// Loads the fixture once and compares the values of each part of the configuration with expected
// ones. The expectations for "<OS>" and the client keys assume that the tests run on Linux.
TEST(BrandConfig, FixtureAnswersWorkedExamples)
{
    const Brand::BrandConfig cfg(fs::path(g_fixture).wstring());

    // The first listed brand is current, whatever "DefaultBrand" says; its own section
    // overrides single keys, the rest comes from "Brands".
    const Brand::BrandItem& cur = cfg.GetBrand();
    EXPECT_EQ("America", cur.m_name);
    EXPECT_EQ(11, cur.m_brandId);
    EXPECT_EQ("https://support.us.example", cur.m_urlSupport);
    EXPECT_EQ("https://guide.example//user", cur.m_urlUserGuide);   // "//" between quotes is text
    // "DefaultBrand" is "Europe" while the current brand is "America": the default serves country
    // look-ups that miss, not the choice of the current brand.
    EXPECT_EQ("Europe", cur.m_defaultBrand);
    EXPECT_TRUE(cur.m_syncLanguages);
    EXPECT_TRUE(cur.m_emergencyAlert);
    EXPECT_FALSE(cur.m_dataCollectionEnabled);
    EXPECT_EQ(3u, cur.m_languages.m_languages.size());
    const Brand::BrandItem& europe = cfg.GetBrandByName("Europe");
    // One language against the common list shows that a brand may offer fewer than the others.
    EXPECT_EQ(1u, europe.m_languages.m_languages.size());
    EXPECT_EQ(L"de", europe.m_languages.m_default);
    // A brand section that sets only the country takes everything else from "Brands".
    const Brand::BrandItem& asia = cfg.GetBrandByName("Asia");
    EXPECT_EQ(10, asia.m_brandId);
    EXPECT_EQ("https://support.example", asia.m_urlSupport);

    // Country lookups: a match, a tie (the last in name order), a miss (the default).
    EXPECT_EQ("Europe", cfg.GetBrandByCountry("Германия").m_name);
    // Both "America" and "Asia" carry this country, and "Asia" comes later in the map.
    EXPECT_EQ("Asia", cfg.GetBrandByCountry("USA").m_name);
    EXPECT_EQ("Europe", cfg.GetBrandByCountry("Mars").m_name);

    // Substitutions: the current brand's number replaces the file's "BrandId"; the base
    // set keeps it. "<OS>" is "Linux" here.
    const auto subst = cfg.GetSubstitutor();
    EXPECT_EQ(L"Vektor Telecom", subst(L"<CompanyName>"));
    EXPECT_EQ(L"id 11 on Linux", subst(L"id <BrandId> on <OS>"));
    EXPECT_EQ(L"0", cfg.BaseSubst().Substitute(L"<BrandId>"));
    EXPECT_EQ(L"Vektor Telecom Phone for Linux", subst(L"<Folder>"));
    // The address comes from the current brand's own section, so this also shows that the overlay
    // in UpdateCurrentSubst reached the set.
    EXPECT_EQ(L"https://support.us.example/x", subst(L"<URLSupport>/x"));
    EXPECT_EQ(L"Связь для всех", subst(L"<Slogan>"));
    const auto filtered = cfg.GetFilteredSubstitutor();
    // The filter receives the value of the entry and not the whole text, so the brackets enclose
    // just what was inserted.
    EXPECT_EQ(L"[Vektor Telecom]", filtered(L"<CompanyName>", [](const std::wstring& v) { return L"[" + v + L"]"; }));
    EXPECT_EQ(L"https://feedback.example/<BrandId>", cfg.FeedbackUri());   // stored as written
    EXPECT_EQ(L"https://guide.example/Руководство", cfg.ZephalGuideLink());

    // Languages: a non-ASCII name arrives intact.
    EXPECT_EQ(L"Русский", cur.m_languages.m_languages.at(L"ru").first);
    EXPECT_EQ(L"en", cur.m_languages.m_default);

    // Features and publishing.
    const std::map<std::wstring, bool> flags = {{L"Chat", true}, {L"Fax", false}, {L"Recording", false}, {L"Video", true}};
    // Comparing the whole map also catches surplus entries, such as "DefaultRingtone" ending up
    // among the flags.
    EXPECT_EQ(flags, cfg.Features().m_flags);
    EXPECT_EQ("ring.wav", cfg.Features().m_defaultRingtone);
    EXPECT_EQ("Zoom", cfg.Features().m_defaultVideoProvider);
    EXPECT_EQ("publish.example.test", cfg.Publish().m_publishTo);
    EXPECT_EQ(8443u, cfg.Publish().m_publishToPort);

    // Common values and their defaults; absent paths resolve to the program alias.
    const Brand::BrandCommon& c = cfg.GetCommon();
    EXPECT_EQ(L"Vektor Telecom Phone", c.m_appPath);
    EXPECT_EQ(L"Vektor Telecom Phone", c.m_appDataPath);
    EXPECT_EQ("UA-1234", c.m_analyticsId);
    EXPECT_EQ("", c.m_initialCallingCode);   // present and empty stays empty
    // An absent key takes the built-in name, in contrast to the present but empty calling code
    // above.
    EXPECT_EQ(Brand::BrandCommon::DefaultPrinterDriverName, c.m_printerDriverName);
    EXPECT_EQ("", c.m_defaultBrandId);
    EXPECT_EQ("g-auth", c.m_gAuthData);
    EXPECT_EQ("win-client-id", c.m_clientId);   // the Windows keys on Linux
    EXPECT_EQ("win-secret-value", c.m_clientSecret);

    // External applications: two members give two entries, with the Windows members.
    const auto& zoom = cfg.ExternalApps("Zoom");
    // Must be an ASSERT: with a different number of entries the at() calls below could throw and
    // hide the cause.
    ASSERT_EQ(2u, zoom.size());
    const Brand::BrandExternalApp& m = zoom.at(L"Meetings");
    EXPECT_EQ("Zoom", m.m_family);
    EXPECT_EQ(L"C:\\Zoom\\zoom.exe", m.m_application);
    EXPECT_EQ(L"D:\\zoom.exe", m.m_appPathSecondary);
    EXPECT_EQ(L"zoommtg://win", m.m_url);
    EXPECT_EQ(L"https://zoom.example/j", m.m_openUrl);
    EXPECT_EQ("zoom-id", m.m_appClientId);
    EXPECT_EQ(L"rooms://win", zoom.at(L"Rooms").m_url);
    // The "Rooms" entry has an address but no program path, and a missing member leaves its field
    // empty without an error.
    EXPECT_EQ(L"", zoom.at(L"Rooms").m_application);
    EXPECT_TRUE(cfg.ExternalApps("Quillo").empty());   // empty "Data"
    EXPECT_TRUE(cfg.ExternalApps("Fravel").empty());   // no section
}

// Calls the loaders directly with an explicit OS type, so the macOS branch is exercised whatever
// system runs the tests.
TEST(BrandConfig, MacMembersAndKeysByOsType)
{
    Utils::IniFile::ParseParams p;
    const Utils::QtIniFile file(QString::fromStdString(g_fixture), "Windows-1251", p);
    const auto mac = Brand::BrandExternalApp::Load(file, "Zoom", 1);
    EXPECT_EQ(L"zoom.us", mac.at(L"Meetings").m_application);
    EXPECT_EQ(L"zoommtg://mac", mac.at(L"Meetings").m_url);
    // The secondary path is read in the Windows branch alone, so it stays empty for type 1.
    EXPECT_EQ(L"", mac.at(L"Meetings").m_appPathSecondary);
    // The same file with type 0 gives the Windows address, which shows that the type and not the
    // file makes the difference.
    EXPECT_EQ(Brand::BrandExternalApp::Load(file, "Zoom", 0).at(L"Meetings").m_url, L"zoommtg://win");

    Brand::BrandCommon common;
    // A functor that returns its argument reveals what the loader asks for: the token
    // "<ProgramAlias>" itself ends up as the path.
    common.Load(file, [](const std::wstring& t) { return t; }, 1);
    EXPECT_EQ("mac-client-id", common.m_clientId);
    EXPECT_EQ("mac-secret-value", common.m_clientSecret);
    EXPECT_EQ(L"<ProgramAlias>", common.m_appPath);   // what the functor gives
}

// Compares two files that should differ in encoding alone. Substitution values, a link, language
// names and a country look-up are all taken from both, because they pass through different
// conversions.
TEST(BrandConfig, Utf8AndWindows1251GiveTheSameTexts)
{
    const Brand::BrandConfig utf8(fs::path(g_fixture).wstring());
    const Brand::BrandConfig cp1251(fs::path(KT_TEST_DATA_DIR "/brand-cp1251.ini").wstring());
    EXPECT_EQ(utf8.BaseSubst().Entries(), cp1251.BaseSubst().Entries());
    EXPECT_EQ(utf8.ZephalGuideLink(), cp1251.ZephalGuideLink());
    EXPECT_EQ(utf8.GetBrand().m_languages.m_languages, cp1251.GetBrand().m_languages.m_languages);
    EXPECT_EQ(L"Русский", cp1251.GetBrand().m_languages.m_languages.at(L"ru").first);
    // The country is compared as 8-bit text, so the look-up succeeds only if the Windows-1251
    // value was converted to the same bytes as the literal.
    EXPECT_EQ("Europe", cp1251.GetBrandByCountry("Германия").m_name);
}

// Breaks the fixture in one way per case and checks the exception that leaves the constructor.
// Most cases remove or rename a section or key, the others damage a value or the syntax.
TEST(BrandConfig, BrokenFilesThrow)
{
    using Utils::IniFile;
    using Utils::IniFileSection;
    // The predicate checks the dynamic type of the exception, and the message is compared where
    // the case gives one.
    struct Case
    {
        const char* name;
        std::vector<std::pair<std::string, std::string>> edits;
        std::function<bool(const std::exception&)> is;
        std::wstring message;   // empty: not compared
    };
    // dynamic_cast on a pointer yields null for another type, and the conversion to bool turns
    // that into a failed expectation; a cast to a reference would throw instead.
    auto sectionMissing = [](const std::exception& e) { return dynamic_cast<const IniFile::SectionNotFound*>(&e); };
    auto itemMissing = [](const std::exception& e) { return dynamic_cast<const IniFileSection::ItemNotFound*>(&e); };
    auto badFlag = [](const std::exception& e) { return dynamic_cast<const Utils::IniFileItem::ConvertException*>(&e); };
    auto badCast = [](const std::exception& e) { return dynamic_cast<const BadLexicalCast*>(&e); };
    auto badJson = [](const std::exception& e) { return dynamic_cast<const Utils::JsonNode::Error*>(&e); };
    auto parse = [](const std::exception& e) { return dynamic_cast<const Utils::IniFileParseError*>(&e); };
    // Several rows change just the case or one letter of a name, as in "[publish]", and so also
    // show that names are matched exactly. Errors surface in loading order, so an edit should
    // break one thing: a second fault in an earlier section would hide the intended one.
    const Case cases[] = {
        {"no Subst", {{"[Subst]", "[Substs]"}}, sectionMissing, L"Section not found, name Subst"},
        {"no Publish", {{"[Publish]", "[publish]"}}, sectionMissing, L"Section not found, name Publish"},
        {"no PublishTo", {{"PublishTo = publish.example.test", ""}}, itemMissing, L"Item not found, name PublishTo"},
        {"no PublishToPort", {{"PublishToPort = 8443", ""}}, itemMissing, L"Item not found, name PublishToPort"},
        {"bad port", {{"PublishToPort = 8443", "PublishToPort = 84x3"}}, badCast, L""},
        {"no Features", {{"[Features]", "[Feature]"}}, sectionMissing, L"Section not found, name Features"},
        {"no DefaultRingtone", {{"DefaultRingtone = \"ring.wav\"", ""}}, itemMissing, L"Item not found, name DefaultRingtone"},
        {"no DefaultVideoProvider", {{"DefaultVideoProvider = Zoom", ""}}, itemMissing,
         L"Item not found, name DefaultVideoProvider"},
        {"bad feature flag", {{"Video = 1", "Video = yes"}}, badFlag, L""},
        {"bad external JSON", {{"\"Rooms\": {", "\"Rooms\" {"}}, badJson, L""},
        {"no Common", {{"[Common]", "[Commons]"}}, sectionMissing, L"Section not found, name Common"},
        {"lower-case Brands", {{"[Brands]", "[brands]"}}, sectionMissing, L"Section not found, name Brands"},
        {"no LngList", {{"LngList = {\"languages\": [{\"name\": \"English\"", "LangList = {\"languages\": [{\"name\": \"English\""}},
         itemMissing, L"Item not found, name LngList"},
        {"bad LngList JSON", {{"\"default\": \"en\"}", "\"default\": \"en\""}}, badJson, L""},
        {"LngList without default", {{"\"default\": \"en\"}", "\"dflt\": \"en\"}"}}, badJson, L""},
        {"no DefaultBrand", {{"DefaultBrand = Europe", ""}}, itemMissing, L"Item not found, name DefaultBrand"},
        {"no Brands list", {{"Brands = America;Europe;;Asia", ""}}, itemMissing, L"Item not found, name Brands"},
        {"no FeedbackUri", {{"FeedbackUri =", "FeedbackUrl ="}}, itemMissing, L"Item not found, name FeedbackUri"},
        {"no ZephalGuideLink", {{"ZephalGuideLink =", "ZephalGuide ="}}, itemMissing, L"Item not found, name ZephalGuideLink"},
        {"bad BrandId", {{"BrandId = 11", "BrandId = 1x"}}, badCast, L""},
        {"bad brand flag", {{"SyncLanguages = 1", "SyncLanguages = maybe"}}, badFlag, L""},
        {"duplicate section", {{"[Asia]", "[America]"}}, parse, L"Duplicate section, name America"},
        {"duplicate key", {{"Fax = f", "Video = 0"}}, parse, L"Duplicate item Video"},
        {"stray comment end", {{"GAuthData = g-auth", "GAuthData = g-auth */"}}, parse, L""},
    };
    // One folder serves all cases, since each write replaces "brand.ini" and the file is read
    // completely inside the constructor.
    BrandDir d;
    for (const auto& c : cases) {
        // Adds the case name to the failures reported inside the loop; without it they would all
        // point to the same lines.
        SCOPED_TRACE(c.name);
        const std::wstring path = d.Write(Edit(c.edits));
        try {
            Brand::BrandConfig cfg(path);
            // Reports a load that unexpectedly succeeds and lets the remaining cases run.
            ADD_FAILURE() << "loaded";
        } catch (const ESS::BaseException& e) {
            // The handler takes the common base class, so a wrong type among its descendants is
            // reported with its name; other exceptions leave the test body and fail the whole
            // test.
            EXPECT_TRUE(c.is(e)) << typeid(e).name() << ": " << e.what();
            if (!c.message.empty()) EXPECT_EQ(c.message, e.Message());
        }
    }
    // A missing file.
    EXPECT_THROW(Brand::BrandConfig((d.dir / "none.ini").wstring()), Utils::IStoragable::IoError);
}

// Checks two outputs that could repeat lines or values of the brand file: the text of a parse
// error and the debug log.
TEST(BrandConfig, CredentialsStayOutOfErrorsAndDebugLog)
{
    BrandDir d;
    // The process debug log in the tests' private temporary folder.
    const fs::path debugLog = Utils::DebugLogFile::DefaultPath().string();
    // A parse error on the line of a secret shows the key, not the value.
    const std::wstring path =
        d.Write(Edit({{"ClientSecretWin = win-secret-value", "ClientSecretWin = win-secret-value */"}}));
    try {
        Brand::BrandConfig cfg(path);
        ADD_FAILURE() << "loaded";
    } catch (const Utils::IniFileParseError& e) {
        const std::string text = e.what();
        // The stray comment end makes the parser fail on the very line that holds the value, which
        // is where an error text would most likely quote it.
        EXPECT_EQ(std::string::npos, text.find("win-secret-value")) << text;
        // Proves that the error does quote the line, with the value masked. Otherwise the check
        // above would also pass on a message that says nothing about the line.
        EXPECT_NE(std::string::npos, text.find("ClientSecretWin = <hidden>")) << text;
    }
    // A good load writes its path, and nothing of the credentials.
    const Brand::BrandConfig cfg(fs::path(g_fixture).wstring());
    const std::string log = ReadText(debugLog.string());
    // Confirms that the log exists and was written by a load; on an empty text the absence checks
    // below would pass without meaning.
    EXPECT_NE(std::string::npos, log.find("Brand path: " + g_fixture)) << log;
    // The macOS values are searched for as well: they stand in the same file although this system
    // does not load them into BrandCommon.
    for (const char* secret : {"win-client-id", "win-secret-value", "mac-client-id", "mac-secret-value"})
        EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
}

// Covers the rules whose violation ends the process instead of throwing. EXPECT_EXIT runs the
// statement in a child process and requires exit code 3 together with a matching error text, so
// the test itself carries on.
TEST(BrandConfigDeath, FatalValidations)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<std::string, std::string>> edits;
        const char* text;   // regular expression of the standard-error text
    };
    // Brackets and full stops are escaped because the texts are regular expressions. In the longer
    // region list, four languages face three common ones. The empty default needs two edits: an
    // element with an empty code makes the default count as listed, so the load gets as far as the
    // check for emptiness. "Brands = ;;" is present and not empty, yet gives no name.
    const Case cases[] = {
        {"empty AnalyticsId", {{"AnalyticsId = UA-1234", "AnalyticsId ="}}, "AnalyticsId for branding is not set"},
        {"empty client id", {{"ClientIdWin = win-client-id", "ClientIdWin ="}}, "!m_clientId.empty\\(\\)"},
        {"empty client secret", {{"ClientSecretWin = win-secret-value", "ClientSecretWin ="}},
         "!m_clientSecret.empty\\(\\)"},
        {"empty DefaultBrand", {{"DefaultBrand = Europe", "DefaultBrand ="}}, "!m_defaultBrandName.empty\\(\\)"},
        {"no brands", {{"Brands = America;Europe;;Asia", "Brands = ;;"}}, "No brands were specified\\."},
        {"brand item nowhere", {{"URIScheme = vektor", ""}}, "Brand item not found: URIScheme"},
        {"region list longer", {{"[{\"name\": \"Deutsch\", \"code\": \"de\", \"layout\": \"de\"}]",
                                 "[{\"name\": \"a\", \"code\": \"a\", \"layout\": \"\"}, {\"name\": \"b\", \"code\": \"b\", "
                                 "\"layout\": \"\"}, {\"name\": \"c\", \"code\": \"c\", \"layout\": \"\"}, {\"name\": \"de\", "
                                 "\"code\": \"de\", \"layout\": \"\"}]"}},
         "Region langList must be subarray of common langList"},
        {"no language", {{"[{\"name\": \"English\", \"code\": \"en\", \"layout\": \"us\"}, {\"name\": \"Русский\", "
                          "\"code\": \"ru\", \"layout\": \"ru\"}, {\"name\": \"Deutsch\", \"code\": \"de\", \"layout\": \"de\"}]",
                          "[]"}},
         "No language in node `languages`"},
        {"default not listed", {{"\"default\": \"en\"}", "\"default\": \"fr\"}"}}, "invalid default data in node `languages`"},
        {"empty default", {{"\"code\": \"en\"", "\"code\": \"\""}, {"\"default\": \"en\"}", "\"default\": \"\"}"}},
         "default code not found in node `languages`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is written before the child process starts, and the folder is removed by the
        // parent when the iteration ends.
        BrandDir d;
        const std::wstring path = d.Write(Edit(c.edits));
        EXPECT_EXIT(Brand::BrandConfig cfg(path), testing::ExitedWithCode(3), c.text);
    }
    // The path is checked before anything is opened, so the assertion in LoadValues appears and
    // not an input error.
    EXPECT_EXIT(Brand::BrandConfig cfg(L""), testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion("!brandIniPath.empty()", "BrandConfig.cpp", "LoadValues"));

    // Loading succeeds with a default brand that is not listed; the lookup that falls
    // back to it ends the process.
    BrandDir d;
    const std::wstring path = d.Write(Edit({{"DefaultBrand = Europe", "DefaultBrand = Nowhere"}}));
    const Brand::BrandConfig cfg(path);
    // "USA" matches a brand, so the unlisted default is not consulted and the look-up succeeds.
    EXPECT_EQ("Asia", cfg.GetBrandByCountry("USA").m_name);
    // No brand has this country, so the search falls back to "Nowhere" and stops there. The
    // anchors require the complete text.
    EXPECT_EXIT(cfg.GetBrandByCountry("Mars"), testing::ExitedWithCode(3),
                ::TestSupport::FatalText("^Brand not found in brands: Nowhere$"));
    // Asking for the name directly takes the same path through BrandItems::GetBrand and gives the
    // same text.
    EXPECT_EXIT(cfg.GetBrandByName("Nowhere"), testing::ExitedWithCode(3),
                ::TestSupport::FatalText("^Brand not found in brands: Nowhere$"));

    Brand::BrandSubst s;
    // 7 lies outside the handled values 0, 1 and 2 and so reaches the default branch of the
    // switch.
    EXPECT_EXIT(s.AddOSSubst(7), testing::ExitedWithCode(3), ::TestSupport::FatalText("^Unknown OS type\\.$"));
    Utils::IniFile::ParseParams p;
    const Utils::QtIniFile file(QString::fromStdString(g_fixture), "Windows-1251", p);
    // The family must have entries: for "Quillo", whose "Data" is empty, Load would return an
    // empty map before it looked at the type.
    EXPECT_EXIT(Brand::BrandExternalApp::Load(file, "Zoom", 7), testing::ExitedWithCode(3),
                ::TestSupport::FatalText("^Unknown OS type\\.$"));
}
