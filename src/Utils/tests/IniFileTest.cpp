/*
 * Checks an INI parser from raw lines up to encoded files. In-memory lines go through a data
 * source into Load, and the result is flattened to one string, so a table can cover grammar and
 * error messages alike. Separate tests take the lookups, the conversion to bool and the Qt
 * variant, which reads a file and decodes it. Bad input is reported by exceptions, while wrong use
 * by the caller is fatal.
 */
#include <gtest/gtest.h>

#include <vector>

#include "TestSupport/TempDir.h"
#include "Utils/Core/IniFile.h"
#include "Utils/Core/StringList.h"
#include "Utils/Core/StringUtils.h"
#include "TestSupport/Fatal.h"

using namespace TestSupport;

namespace {

using Utils::IniFile;

// The conversion step that the data source requires; here the lines are already in the wanted form
// and pass unchanged.
struct Identity
{
    std::string operator()(const std::string& s) const { return s; }
};

// "section:name=value;..." of everything loaded, or "error: <message>".
std::string Parse(const std::vector<std::string>& lines, const IniFile::ParseParams& params)
{
    IniFile ini;
    IniFile::ContDataSrc<std::vector<std::string>, Identity> src(lines, Identity());
    try
    {
        // Throws at the first bad line, so a failed case yields just the message and no partly
        // loaded sections.
        ini.Load(src, params);
    }
    catch (const Utils::IniFileParseError& e)
    {
        return "error: " + Utils::UnicodeToUtf8(e.Message());
    }
    // A section gives its name in brackets, and an item gives name=value@line; so "y = 2" on the
    // third line under [S1] becomes [S1]y=2@2;
    std::string out;
    for (auto* s : ini.Sections())
    {
        out += "[" + s->Name() + "]";
        for (auto* i : s->Items()) out += i->Name() + "=" + i->Value() + "@" + std::to_string(i->Line()) + ";";
    }
    return out;
}

// Duplicates are refused unless a case asks for them, which lets the same input appear once as
// valid and once as an error.
IniFile::ParseParams Params(bool sections, bool dupSections = false, bool dupItems = false)
{
    IniFile::ParseParams p;
    p.m_sectionsAllowed = sections;
    p.m_duplicateSectionsAllowed = dupSections;
    p.m_duplicateItemsAllowed = dupItems;
    return p;
}

} // namespace

TEST(IniFile, GrammarTable)
{
    // Line numbers count from 0, and blank or comment lines count too. Items before the first
    // header belong to a section called "default", which also appears when the input is empty but
    // not when a header comes first.
    struct Case { std::vector<std::string> lines; IniFile::ParseParams params; std::string result; };
    const Case cases[] = {
        {{}, Params(true), "[default]"},
        {{"// only", "  ", "/* a", "b */"}, Params(true), "[default]"},
        {{"a = 1", "b=2=3", " c "}, Params(false), "[default]a=1@0;b=2=3@1;c=@2;"},
        {{"k = \"x // y\""}, Params(false), "[default]k=x // y@0;"},
        {{"k = a//b"}, Params(false), "[default]k=a@0;"},
        {{"k = \"\""}, Params(false), "[default]k=@0;"},
        {{"k = \"a"}, Params(false), "[default]k=\"a@0;"},
        {{"/* one", "hidden = 1", "*/ after = 2"}, Params(false), "[default]after=2@2;"},
        {{"/* /* x */ */ a = 1"}, Params(false), "[default]a=1@0;"},
        {{"a = 1 /* x */ b"}, Params(false), "[default]a=1  b@0;"},
        {{"/* x // */", "a = 1"}, Params(false), "[default]"},   // "*/" after "//" is not seen
        {{"=v"}, Params(false), "[default]=v@0;"},
        {{"x = 1", "[S1]", "y = 2", "[]"}, Params(true), "[default]x=1@0;[S1]y=2@2;[]"},
        {{"[A]", "[A]"}, Params(true, true), "[A][A]"},
        {{"[A]", "a=1", "a=2"}, Params(true, false, true), "[A]a=1@1;a=2@2;"},
        // errors
        {{"*/"}, Params(false), "error: Can't close global comment at 0; data: */"},
        {{"a=1", " x */ "}, Params(false), "error: Can't close global comment at 1; data:  x */ "},
        {{"a=1", "[S]"}, Params(false), "error: Sections not allowed at 1; data: [S]"},
        {{"[S"}, Params(true), "error: Bad section syntax at 0; data: [S"},
        {{"[A]", "[A]"}, Params(true), "error: Duplicate section, name A"},
        {{"x=1", "[default]"}, Params(true), "error: Duplicate section, name default"},
        {{"[ A]"}, Params(true), "error: Bad identificator  A"},
        {{"[1A]"}, Params(true), "error: Bad identificator 1A"},
        {{"[A.b]"}, Params(true), "error: Bad identificator A.b"},
        {{"[\xD0\x90]"}, Params(true), "error: Bad identificator \xD0\x90"},
        {{"[A]", "a=1", "a=2"}, Params(true), "error: Duplicate item a"},
    };
    for (const auto& c : cases)
    {
        // Shown when a case fails, since the table rows have no names.
        std::string joined;
        for (const auto& l : c.lines) joined += l + "|";
        EXPECT_EQ(c.result, Parse(c.lines, c.params)) << joined;
    }
    // Names that pass the identifier test.
    EXPECT_EQ("[a_b-c 9]", Parse({"[a_b-c 9]"}, Params(true)));
}

TEST(IniFile, BoolConversion)
{
    struct Case { std::string value; bool result; bool error; };
    const Case cases[] = {
        {"0", false, false}, {"1", true, false}, {"t", true, false}, {"T", true, false},
        {"True", true, false}, {"tRUE", true, false}, {"F", false, false}, {"false", false, false},
        {"yes", false, true}, {"", false, true}, {" 1", false, true}, {"01", false, true},
    };
    for (const auto& c : cases)
    {
        Utils::IniFileItem item("Flag", c.value, 4);
        // Starts as the opposite of the expected flag, so a conversion that never sets it fails on
        // valid and invalid values alike.
        bool err = !c.error;
        EXPECT_EQ(c.result, item.AsBool(&err)) << c.value;
        EXPECT_EQ(c.error, err) << c.value;
        if (c.error)
        {
            try
            {
                item.AsBool();
                ADD_FAILURE() << c.value;
            }
            catch (const Utils::IniFileItem::ConvertException& e)
            {
                EXPECT_EQ(L"Can't convert item's Flag value " + Utils::Utf8ToUnicode(c.value) +
                          L" to bool in line 4", e.Message());
            }
        }
    }
}

TEST(IniFile, LookupsAndTheirErrors)
{
    IniFile ini;
    std::vector<std::string> lines{"[Main]", "Key = value", "Key2"};
    IniFile::ContDataSrc<std::vector<std::string>, Identity> src(lines, Identity());
    ini.Load(src, Params(true));
    auto* s = ini.FindSection("Main");
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(nullptr, ini.FindSection("main"));   // case-sensitive
    ASSERT_NE(nullptr, s->FindItem("Key"));
    EXPECT_EQ("value", s->FindItem("Key")->Value());
    EXPECT_EQ(nullptr, s->FindItem("key"));
    // A key without "=" is found and has an empty value, which differs from a missing key, where
    // the result is null.
    EXPECT_EQ("", s->FindItem("Key2")->Value());

    try { IniFile::ThrowSectionNotFound("X"); }
    catch (const IniFile::SectionNotFound& e) { EXPECT_EQ(L"Section not found, name X", e.Message()); }
    try { Utils::IniFileSection::ThrowItemNotFound("Y"); }
    catch (const Utils::IniFileSection::ItemNotFound& e) { EXPECT_EQ(L"Item not found, name Y", e.Message()); }
}

TEST(IniFileDeathTest, MisuseIsFatal)
{
    Utils::IniFileSection s("S");
    EXPECT_EXIT(s.AddItem(nullptr, true), testing::ExitedWithCode(3), ::TestSupport::FatalText("pItem != 0"));
    // A null encoding name and an unknown one are stopped by two different checks, hence the two
    // texts.
    EXPECT_EXIT(Utils::QtIniFile::ConvertFunctor f(nullptr), testing::ExitedWithCode(3), ::TestSupport::FatalText("pEncoding != 0"));
    EXPECT_EXIT(Utils::QtIniFile::ConvertFunctor f("NoSuchCodec"), testing::ExitedWithCode(3), ::TestSupport::FatalText("m_pCodec != 0"));
}

TEST(QtIniFile, ConfigIniInWindows1251OrUtf8)
{
    TempDir tmp;
    IniFile::ParseParams p = Params(false);
    const std::string utf8Value = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";   // Привет
    struct Case { std::string bytes; };
    // The same content twice: first in Windows-1251 with one byte per letter and CRLF line ends,
    // then in UTF-8 with two bytes per letter and LF. Both are loaded with the same codec name, so
    // the UTF-8 form must be recognised from its bytes.
    const Case cases[] = {
        {"Name = \xCF\xF0\xE8\xE2\xE5\xF2\r\nLog = \"R = 3; R.App = 4\" // levels\r\n"},
        {"Name = \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\nLog = \"R = 3; R.App = 4\" // levels\n"},
    };
    for (const auto& c : cases)
    {
        WriteFile(tmp / "config.ini", c.bytes);
        Utils::QtIniFile ini(QString::fromStdString(tmp / "config.ini"), "Windows-1251", p);
        ASSERT_EQ(1u, ini.Sections().Size());
        auto* s = ini.FindSection("default");
        ASSERT_NE(nullptr, s);
        ASSERT_NE(nullptr, s->FindItem("Name"));
        // Values come out as UTF-8 whichever encoding the file had.
        EXPECT_EQ(utf8Value, s->FindItem("Name")->Value());
        // The quotes keep the "=" and ";" signs as part of the value, while the "//" after the
        // closing quote starts a comment.
        EXPECT_EQ("R = 3; R.App = 4", s->FindItem("Log")->Value());
        EXPECT_EQ(1, s->FindItem("Log")->Line());
    }

    WriteFile(tmp / "bad.ini", "a = 1\n[S]\n");
    // Sections are switched off in p, so the [S] line is a parse error; a file that is not there
    // raises an I/O error instead.
    EXPECT_THROW(Utils::QtIniFile(QString::fromStdString(tmp / "bad.ini"), "Windows-1251", p),
                 Utils::IniFileParseError);
    EXPECT_THROW(Utils::QtIniFile(QString::fromStdString(tmp / "none.ini"), "Windows-1251", p),
                 Utils::IStoragable::IoError);
}
