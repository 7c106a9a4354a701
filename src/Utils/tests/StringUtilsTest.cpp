/*
 * Pins down the string helpers: trimming, padding, splitting, case changes, conversions between
 * encodings and number placeholders in translated text. Most tests are tables of inputs with exact
 * results, and broken preconditions are checked as process exits. The UTF-8 conversions are also
 * compared with Qt as a reference, first on chosen edge cases and then on random mixes with a
 * fixed seed.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <QString>
#include <QTextCodec>

#include "Utils/Core/ManagedList.h"
#include "Utils/Core/StringUtils.h"
#include "Utils/Core/StringUtilsTempl.h"
#include "TestSupport/Fatal.h"

namespace {

// Copies the strings out of the pointers, so pieces compare by value and a mismatch prints
// readable text.
std::vector<std::string> Pieces(const Utils::ManagedList<std::string>& list)
{
    std::vector<std::string> r;
    for (const std::string* s : list) r.push_back(*s);
    return r;
}

} // namespace

TEST(StringUtils, TrimAndPad)
{
    // Only space, tab, CR and LF are trimmed. Vertical tab, form feed and byte 0xA0 stay, although
    // a locale-aware blank test may accept them.
    struct { std::string in, out; } trims[] = {
        {" \t a b\r\n", "a b"}, {"    ", ""}, {"", ""}, {"\va", "\va"}, {"\fa ", "\fa"},
        {"a\t\tb", "a\t\tb"}, {"x\xA0", "x\xA0"},
    };
    for (const auto& c : trims) EXPECT_EQ(c.out, Utils::Trim(c.in)) << c.in;

    // The width is a minimum: longer text comes back whole, and a negative width adds nothing.
    EXPECT_EQ("007", Utils::PadLeft("7", 3, '0'));
    EXPECT_EQ("1234", Utils::PadLeft("1234", 3, '0'));
    EXPECT_EQ("ab..", Utils::PadRight("ab", 4, '.'));
    EXPECT_EQ("abc", Utils::PadRight("abc", 3, '.'));
    EXPECT_EQ("abc", Utils::PadLeft("abc", -1, '.'));
}

TEST(StringUtils, Split)
{
    Utils::ManagedList<std::string> list;
    // The search goes left to right without overlap: in "aaa" the separator "aa" matches at 0,
    // which leaves "" before it and "a" after it. An empty separator gives the whole text as one
    // piece, and empty text still gives one empty piece unless empties are skipped.
    struct { std::string text, sep; bool skip; std::vector<std::string> out; } cases[] = {
        {"a##b##", "##", false, {"a", "b", ""}},
        {"a##b##", "##", true, {"a", "b"}},
        {"a,,b", ",", false, {"a", "", "b"}},
        {"a,,b", ",", true, {"a", "b"}},
        {"", ",", false, {""}},
        {"", ",", true, {}},
        {"a,b", "", false, {"a,b"}},
        {"aaa", "aa", false, {"", "a"}},
    };
    list.Add(new std::string("old"));  // emptied first
    for (const auto& c : cases)
    {
        Utils::Split(c.text, c.sep, list, c.skip);
        EXPECT_EQ(c.out, Pieces(list)) << c.text << " at " << c.sep;
    }

    // The vector form differs from the list form: it appends to what is there, and its last
    // argument true keeps empty pieces instead of skipping them. The result matches the size of
    // the whole vector, so "x" plus "a" and "b" gives 3.
    std::vector<std::string> v{"x"};
    EXPECT_EQ(3u, Utils::Split(v, std::string(";a;;b;"), std::string(";"), false));
    EXPECT_EQ((std::vector<std::string>{"x", "a", "b"}), v);
    std::vector<std::string> k;
    EXPECT_EQ(4u, Utils::Split(k, std::string("a;;b;"), std::string(";"), true));
    EXPECT_EQ((std::vector<std::string>{"a", "", "b", ""}), k);
    // An empty delimiter ends the process here, whereas the list form above accepts it.
    EXPECT_EXIT(Utils::Split(k, std::string("a"), std::string(), false), testing::ExitedWithCode(3),
                ::TestSupport::FatalText("!delim.empty\\(\\)"));
}

TEST(StringUtils, CaseFunctions)
{
    Utils::InitProcessLocale();
    std::string out(4, ' ');
    // The output must already have the input's size. '{' directly follows 'z' in ASCII, so it
    // catches a range test that goes one too far.
    EXPECT_TRUE(Utils::StringUpCase("abz{", out));
    EXPECT_EQ("ABZ{", out);
    std::string out2(3, ' ');
    // A byte outside ASCII is copied unchanged and makes the result false, but the letters after
    // it are still converted.
    EXPECT_FALSE(Utils::StringUpCase("a\xE9z", out2));
    EXPECT_EQ("A\xE9Z", out2);
    bool ok = false;
    EXPECT_EQ("", Utils::UpCaseCopy("", &ok));
    EXPECT_TRUE(ok);
    EXPECT_EXIT({ std::string o(1, ' '); Utils::StringUpCase("ab", o); }, testing::ExitedWithCode(3),
                ::TestSupport::FatalText("in.size\\(\\) == out.size\\(\\)"));

    EXPECT_EQ(L"\u0416\u00c9ABC", Utils::ToUpper(L"\u0436\u00e9abC"));
    EXPECT_EQ(L"\u0436\u00e9abc", Utils::ToLower(L"\u0416\u00c9ABc"));

    EXPECT_TRUE(Utils::StartsWithIgnoreCase("-PSN_123", "-psn_"));
    EXPECT_FALSE(Utils::StartsWithIgnoreCase("-ps", "-psn_"));
    EXPECT_TRUE(Utils::StartsWithIgnoreCase("abc", ""));
}

TEST(StringUtils, Conversions)
{
    // The four characters take 1, 2, 2 and 4 bytes in UTF-8. In UTF-16 the last one needs a pair:
    // 0x1F600 - 0x10000 = 0xF600, whose upper ten bits give 0xD83D and lower ten 0xDE00.
    const std::wstring w = L"a\u00e9\u0416\U0001F600";
    // A lone surrogate (text a peer may send) is repaired, not refused.
    EXPECT_FALSE(Utils::UnicodeToLocaleString(std::wstring(1, wchar_t(0xD800))).empty());
    EXPECT_EQ("a\xC3\xA9\xD0\x96\xF0\x9F\x98\x80", Utils::UnicodeToUtf8(w));
    EXPECT_EQ(w, Utils::Utf8ToUnicode(Utils::UnicodeToUtf8(w)));
    EXPECT_EQ(Utils::UnicodeToUtf8(w), Utils::UnicodeToLocaleString(w));
    EXPECT_EQ(w, Utils::LocaleStringToUnicode(Utils::UnicodeToLocaleString(w)));
    EXPECT_EQ("", Utils::UnicodeToLocaleString(L""));
    EXPECT_EQ(L"", Utils::LocaleStringToUnicode(""));
    EXPECT_EQ((std::u16string{u'a', 0xE9, 0x416, 0xD83D, 0xDE00}), Utils::ToUtf16(w));
    EXPECT_EQ(w, Utils::FromUtf16(Utils::ToUtf16(w)));

    EXPECT_EQ("A\xE9", Utils::ToNarrowString(L"A\u00e9"));
    // Narrowing keeps just the low byte, so 0x0416 becomes 0x16.
    EXPECT_EQ("\x16", Utils::ToNarrowString(L"\u0416"));
    EXPECT_EQ(L"ab", Utils::Widen("ab"));
    // Widening goes through plain char, so where char is signed 0xE9 is sign-extended and does not
    // become U+00E9; the cast makes the expectation follow the platform.
    EXPECT_EQ(std::wstring(1, wchar_t(char(0xE9))), Utils::Widen("\xE9"));
}

// The direct UTF-8 conversions give what Qt's codec gives, for valid text and for the
// repairs (bad bytes, cut sequences, overlong forms, surrogates, a byte-order mark), in
// both directions: a table of edge cases, then random mixes of the interesting bytes.
TEST(StringUtils, ConversionsMatchQtCodec)
{
    QTextCodec* codec = QTextCodec::codecForName("UTF-8");
    ASSERT_NE(nullptr, codec);
    // Each function has its own reference: Qt's string constructor for the plain conversion, the
    // codec object for the locale one. The trace prints the bytes, without which a failing random
    // input could not be identified.
    auto check = [&](const std::string& bytes) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        EXPECT_EQ(QString::fromStdString(bytes).toStdWString(), Utils::Utf8ToUnicode(bytes));
        EXPECT_EQ(codec->toUnicode(bytes.data(), int(bytes.size())).toStdWString(),
                  Utils::LocaleStringToUnicode(bytes));
    };
    auto checkWide = [&](const std::wstring& text) {
        // Printed as numbers, because lone surrogates and values above 0x10FFFF have no readable
        // form.
        SCOPED_TRACE(testing::PrintToString(std::vector<unsigned>(text.begin(), text.end())));
        EXPECT_EQ(QString::fromStdWString(text).toStdString(), Utils::UnicodeToUtf8(text));
        const QByteArray viaCodec = codec->fromUnicode(QString::fromStdWString(text));
        // Text the codec turns into nothing (a lone surrogate) gets the plain UTF-8
        // conversion's repair instead: wire text must not stop the process.
        const std::string expected = viaCodec.isEmpty() ? Utils::UnicodeToUtf8(text)
                                                        : std::string(viaCodec.constData(), size_t(viaCodec.size()));
        EXPECT_EQ(expected, Utils::UnicodeToLocaleString(text));
    };
    const char* const table[] = {
        "plain", "a\xC3\xA9\xD0\x96\xF0\x9F\x98\x80z", ("\xEF\xBB\xBF" "bom"), "mid\xEF\xBB\xBF",
        "\x80", "a\xC3", "\xE2\x82", "\xE2\x82\x41", "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80",
        "\xED\xA0\x80", "\xED\x9F\xBF", "\xF0\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", "\xF4\x90\x80\x80",
        "\xF5\x80\x80\x80", "\xFF\xFE", "\xEF\xBF\xBE", "\xEF\xB7\x90",
        // Longer ASCII runs around the same cases (they take a faster road).
        "0123456789abcdefXYZ", "01234567\xC3\xA9" "89abcdef", "0123456\xE2\x82" "89abcdefgh", "abcdefgh\x80",
    };
    for (const char* s : table) check(s);
    for (const std::wstring& w : {std::wstring(L"plain"), std::wstring(L"a\u00e9\U0001F600"),
                                  std::wstring(1, wchar_t(0xD800)), std::wstring(L"a") + wchar_t(0xDFFF) + L"b",
                                  std::wstring(1, wchar_t(0x110000)), std::wstring(1, wchar_t(0xFEFF)) + L"x",
                                  std::wstring(1, wchar_t(0xFFFE))})
        checkWide(w);

    // Lead bytes, continuation bytes and bytes that are never valid. 0x8F and 0x90 lie on both
    // sides of the second-byte limits: 0xF0 needs at least 0x90, 0xF4 at most 0x8F.
    const unsigned char pool[] = {'a', 0x00, 0x7F, 0x80, 0xBF, 0xC2, 0xC3, 0xDF, 0xE0, 0xE2, 0xED,
                                  0xEF, 0xBB, 0xF0, 0xF4, 0x90, 0x8F, 0xF5, 0xFF};
    // Values on both sides of each change in UTF-8 length (0x7F/0x80, 0x7FF/0x800,
    // 0xFFFF/0x10000), the ends of the surrogate ranges, and one value past the last code point.
    const wchar_t widePool[] = {L'a', 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xD800, 0xDBFF, 0xDC00,
                                0xDFFF, 0xE000, 0xFEFF, 0xFFFF, 0x10000, 0x10FFFF, 0x110000};
    // The fixed seed repeats the same inputs on every run, so a failure can be reproduced.
    std::minstd_rand rng(55);
    for (int i = 0; i < 3000; ++i) {
        std::string bytes(rng() % 24, '\0');
        for (char& c : bytes) c = char(pool[rng() % sizeof pool]);
        check(bytes);
        std::wstring wide(rng() % 5, L'\0');
        for (wchar_t& c : wide) c = widePool[rng() % (sizeof widePool / sizeof widePool[0])];
        checkWide(wide);
    }
}

TEST(StringUtils, Translate)
{
    // The last argument decides whether %Ln is replaced too; %n is replaced either way.
    EXPECT_EQ(L"3 files, 3 shown", Utils::DefaultTranslate(L"%n files, %Ln shown", 3, true));
    EXPECT_EQ(L"3 files, %Ln shown", Utils::DefaultTranslate(L"%n files, %Ln shown", 3, false));
    // -1 stands for "no number" and leaves the placeholders in place, while -2 below is inserted
    // like an ordinary number.
    EXPECT_EQ(L"%n files, %Ln shown", Utils::DefaultTranslate(L"%n files, %Ln shown", -1, true));
    EXPECT_EQ(L"-2 \u00e9", Utils::Translate("Platform", "%n \xC3\xA9", nullptr, -2));
}
