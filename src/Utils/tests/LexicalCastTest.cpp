/*
 * Pins the results and the exact error texts of conversions between text and numbers. Rows of
 * text, expected outcome and value go through CheckTable, which compares either the converted
 * value or the complete failure message; conversions to text are compared one by one. The
 * remaining tests cover the fallback argument, the source location carried by the exception, the
 * stream-based conversion and a hook that observes failures. FailureOf turns a thrown error into a
 * string so that it can be compared like a value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "ESS/ExceptionHook.h"
#include "Utils/Core/LexicalCastV2.h"

namespace {

const std::wstring g_reason = L"bad lexical cast: source type value could not be interpreted as target";
// The message is expected to carry this fixed spelling of std::string, so it is compared as
// literal text and not built from typeid.
const std::wstring g_stringName =
    L"class std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> >";

// Runs a conversion and returns the BadLexicalCast message, or "" when it succeeded.
std::wstring FailureOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const BadLexicalCast& e) {
        return e.Message();
    }
    return L"";
}

// When ok is false the value is ignored; such rows just fill it with 0 or false.
template<class To>
struct TextCase
{
    std::string text;
    bool ok;
    To value;
};

// The target string must be the name the message uses for To. Nothing ties the two together, so a
// new table has to pass a matching pair.
template<class To>
void CheckTable(const char* target, const std::vector<TextCase<To>>& cases)
{
    for (const auto& c : cases) {
        // All rows fail at the same source line, so the trace is what tells which text was being
        // cast.
        SCOPED_TRACE(std::string(target) + " from '" + c.text + "'");
        if (c.ok) {
            EXPECT_EQ(c.value, LexicalCastImpl<To>(c.text));
        } else {
            std::wstring msg = FailureOf([&] { LexicalCastImpl<To>(c.text); });
            EXPECT_EQ(L"Can't cast '" + g_stringName + L"' -> '" + Utils::Widen(target) +
                      L"', value '" + Utils::Widen(c.text) + L"': " + g_reason, msg);
        }
    }
}

} // namespace

TEST(LexicalCast, IntegersFromText)
{
    // The whole text must be one decimal number: one sign and leading zeros are fine, but blanks,
    // trailing letters, a hex prefix, digit grouping and a lone sign are refused. 2147483648 is
    // one above the largest int.
    CheckTable<int>("int", {
        {"+5", true, 5}, {"-0", true, 0}, {"007", true, 7},
        {"2147483647", true, 2147483647}, {"-2147483648", true, std::numeric_limits<int>::min()},
        {"2147483648", false, 0}, {"", false, 0}, {"-", false, 0}, {"+", false, 0},
        {" 5", false, 0}, {"5 ", false, 0}, {"5x", false, 0}, {"0x10", false, 0},
        {"1,000", false, 0}, {"+-5", false, 0},
    });
    // long is held to the 32-bit range, also on platforms where the type itself has 64 bits.
    CheckTable<long>("long", {
        {"-2147483648", true, -2147483648L}, {"2147483647", true, 2147483647L},
        {"2147483648", false, 0}, {"-2147483649", false, 0},
    });
    CheckTable<short>("short", {
        {"32767", true, 32767}, {"-32768", true, -32768}, {"32768", false, 0}, {"-32769", false, 0},
    });
    // Unsigned targets accept a minus sign and wrap: -1 becomes 2^32 - 1 = 4294967295. A magnitude
    // that does not fit, such as 2^32, is still an error.
    CheckTable<unsigned int>("unsigned int", {
        {"4294967295", true, 4294967295u}, {"-1", true, 4294967295u}, {"+7", true, 7u},
        {"4294967296", false, 0}, {"abc", false, 0},
    });
    // The wrap follows the target's width: 65536 - 1 = 65535.
    CheckTable<unsigned short>("unsigned short", {
        {"65535", true, 65535}, {"-1", true, 65535}, {"65536", false, 0},
    });
}

TEST(LexicalCast, BoolAndFloatingFromText)
{
    // The accepted spellings form a fixed list, not a case-insensitive match: "True" and "TRUE"
    // pass, "TrUe" does not.
    CheckTable<bool>("bool", {
        {"0", true, false}, {"F", true, false}, {"FALSE", true, false}, {"f", true, false},
        {"false", true, false}, {"False", true, false}, {"1", true, true}, {"T", true, true},
        {"TRUE", true, true}, {"t", true, true}, {"true", true, true}, {"True", true, true},
        {"yes", false, false}, {"TrUe", false, false}, {" true", false, false}, {"", false, false},
        {"maybe", false, false},
    });
    // An exponent mark must be followed by digits, so "1e" and "1e+" fail instead of being read as
    // 1.
    CheckTable<double>("double", {
        {"1e3", true, 1000.0}, {"-2.5", true, -2.5}, {"1e", false, 0}, {"1.5+", false, 0},
        {"1e+", false, 0}, {"", false, 0}, {" 1", false, 0},
    });
    CheckTable<float>("float", {{"0.5", true, 0.5f}, {"x", false, 0}});

    EXPECT_TRUE(std::isinf(LexicalCastImpl<double>(std::string("-Infinity"))));
    // isinf holds for both signs, so the sign needs a check of its own.
    EXPECT_LT(LexicalCastImpl<double>(std::string("-Infinity")), 0);
    EXPECT_TRUE(std::isinf(LexicalCastImpl<double>(std::string("INF"))));
    // NaN is not equal even to itself, which rules out a table row compared by EXPECT_EQ.
    EXPECT_TRUE(std::isnan(LexicalCastImpl<double>(std::string("NaN"))));
    EXPECT_TRUE(std::isnan(LexicalCastImpl<double>(std::string("nan(1)"))));
}

TEST(LexicalCast, NumbersToText)
{
    EXPECT_EQ(L"0.10000000000000001", LexicalCastImpl<std::wstring>(0.1));
    EXPECT_EQ(L"1", LexicalCastImpl<std::wstring>(1.0));
    EXPECT_EQ("0.10000000000000001", LexicalCastImpl<std::string>(0.1));
    EXPECT_EQ(L"-12", LexicalCastImpl<std::wstring>(-12));
    EXPECT_EQ(L"4294967295", LexicalCastImpl<std::wstring>(4294967295u));
    EXPECT_EQ(L"18446744073709551615",
              LexicalCastImpl<std::wstring>(std::numeric_limits<std::uint64_t>::max()));
    EXPECT_EQ("-7", LexicalCastImpl<std::string>(-7L));
    EXPECT_EQ("65535", LexicalCastImpl<std::string>((unsigned short)65535));
    // An unsigned char is taken as a character here, so 65 gives "A"; StreamToWString gives "65"
    // for the same value.
    EXPECT_EQ("A", LexicalCastImpl<std::string>((unsigned char)65));
    // Booleans are written as digits, though the words are accepted when reading.
    EXPECT_EQ("1", LexicalCastImpl<std::string>(true));
    EXPECT_EQ("0", LexicalCastImpl<std::string>(false));
    EXPECT_EQ("abc", LexicalCastImpl<std::string>(std::string("abc")));
    EXPECT_EQ(12u, LexicalCastImpl<unsigned int>(std::wstring(L"12")));
    // The wide source shows up in the type name, and the non-ASCII letter reaches the message
    // unchanged.
    EXPECT_EQ(L"Can't cast '" + std::wstring(L"class std::basic_string<wchar_t,struct "
              L"std::char_traits<wchar_t>,class std::allocator<wchar_t> >") +
              L"' -> 'unsigned int', value 'x\u00e9': " + g_reason,
              FailureOf([] { LexicalCastImpl<unsigned int>(std::wstring(L"x\u00e9")); }));
}

TEST(LexicalCast, FallbackAndLocation)
{
    EXPECT_EQ(7, LexicalCast<int>(std::string("abc"), 7));
    EXPECT_EQ(3, LexicalCast<int>(std::string("3"), 7));
    // An empty optional means there is no fallback, so the failure is thrown.
    EXPECT_THROW(LexicalCast<int>(std::string("abc"), boost::optional<int>()), BadLexicalCast);
    try {
        LexicalCastImpl<unsigned int>(std::string("abc"));
        FAIL();
    } catch (const BadLexicalCast& e) {
        // The location points into the header where the error is raised, not to this call. Only
        // parts are matched, because the directory and the full function signature depend on the
        // build.
        EXPECT_NE(nullptr, std::strstr(e.Location().file, "LexicalCastV2.h"));
        EXPECT_NE(nullptr, std::strstr(e.Location().function, "LexicalCastImpl"));
        EXPECT_EQ(L"Can't cast '" + g_stringName + L"' -> 'unsigned int', value 'abc': " + g_reason,
                  e.Message());
    }
}

TEST(LexicalCast, StreamToWString)
{
    EXPECT_EQ(L"65", Utils::StreamToWString((unsigned char)65));
    EXPECT_EQ(L"65535", Utils::StreamToWString((unsigned short)65535));
    // Streams default to six significant digits, unlike the 17 that LexicalCastImpl writes for a
    // double.
    EXPECT_EQ(L"0.333333", Utils::StreamToWString(1.0f / 3));
    EXPECT_EQ(L"-5", Utils::StreamToWString(-5L));
    EXPECT_EQ(L"18446744073709551615",
              Utils::StreamToWString(std::numeric_limits<std::uint64_t>::max()));
}

namespace {

// Counts only BadLexicalCast, so other exceptions do not disturb the number. Constructing the
// object is enough to have it called; the test makes no registration call.
class CountingHook : public ESS::ExceptionHook
{
public:
    int seen = 0;
    void Hook(const ESS::BaseException* pE) override
    {
        if (dynamic_cast<const BadLexicalCast*>(pE)) ++seen;
    }
};

} // namespace

TEST(LexicalCast, HooksSeeFailuresEvenWithFallback)
{
    CountingHook hook;
    // The caller just gets 7, yet the hook counts one: the failure is raised inside before the
    // fallback replaces it.
    EXPECT_EQ(7, LexicalCast<int>(std::string("abc"), 7));
    EXPECT_EQ(1, hook.seen);
    EXPECT_THROW(LexicalCast<int>(std::string("abc")), BadLexicalCast);
    EXPECT_EQ(2, hook.seen);
    LexicalCast<int>(std::string("12"), 7);
    // A cast that succeeds raises nothing, so the count stays at 2.
    EXPECT_EQ(2, hook.seen);
}
