/*
 * Pins down conversions between integers, hexadecimal text and byte dumps, mostly through tables
 * of inputs and exact results. The cases sit on the edges: the smallest int, full 32-bit values,
 * padding, cut-off dumps and text that is only partly valid.
 */
#include <gtest/gtest.h>

#include <climits>

#include "Utils/Core/IntToString.h"
#include "TestSupport/Fatal.h"

TEST(IntToString, Decimal)
{
    EXPECT_EQ("-45", Utils::IntToString(-45, 1));
    EXPECT_EQ("007", Utils::IntToString(7, 3));
    EXPECT_EQ("0", Utils::IntToString(0));
    EXPECT_EQ("123", Utils::IntToString(123, 2));
    // The positive counterpart of INT_MIN does not fit in an int, so a plain negation would
    // overflow.
    EXPECT_EQ("-2147483648", Utils::IntToString(INT_MIN));
    // The minimum width counts digits without the sign: three digits and a minus.
    EXPECT_EQ("-007", Utils::IntToString(-7, 3));
}

TEST(IntToString, Hex)
{
    // minAddBytes counts bytes, two digits each: 5 with 2 bytes gives 0x0005. It only pads, so
    // 0xABC with 1 byte keeps its three digits.
    struct Case { unsigned value; bool prefix; int minAddBytes; const char* text; };
    const Case cases[] = {
        {0, false, 0, "0"},         {255, false, 0, "ff"},        {5, false, 1, "05"},
        {5, true, 2, "0x0005"},     {0xABC, false, 1, "abc"},     {0xFFFFFFFF, true, 4, "0xffffffff"},
        {0x12, false, 4, "00000012"}, {0, true, 0, "0x0"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, Utils::IntToHexString(c.value, c.prefix, c.minAddBytes));
}

TEST(IntToStringDeathTest, HexTooManyBytes)
{
    // Four bytes are accepted in the table above; five are fatal.
    EXPECT_EXIT(Utils::IntToHexString(1, false, 5), testing::ExitedWithCode(3),
                ::TestSupport::FatalText("IntToHexString\\(value, buff, sizeof\\(buff\\), add0xPrefix, minAddBytes\\)"));
}

TEST(IntToString, HexStringToInt)
{
    struct Case { const char* text; bool require0x; bool ok; int value; };
    const Case cases[] = {
        {"0x1F", true, true, 31},  {"1F", false, true, 31},     {"0x1F", false, false, 0},
        {"0X1F", true, false, -1}, {"0x", true, false, -1},     {"", false, false, -1},
        {"", true, false, -1},     {"123456789", false, false, 0x12345678},
        {"ffffffff", false, true, -1}, {"12g", false, false, 0x12}, {"aBc", false, true, 0xABC},
    };
    for (const Case& c : cases) {
        // Stays -1 where no digit was read. A failed call can still store the digits before the
        // bad one: "12g" leaves 0x12, and a ninth digit leaves the first eight. "ffffffff"
        // succeeds and gives -1 as well, so only the return value tells success from failure.
        int out = -1;
        EXPECT_EQ(c.ok, Utils::HexStringToInt(c.text, &out, c.require0x)) << c.text;
        EXPECT_EQ(c.value, out) << c.text;
    }
}

TEST(IntToString, Dump)
{
    const unsigned char raw[] = {0x0A, 0xFF, 0x3C, 0x7E};
    // A maxBytes of 0 means no limit. The cut mark appears only if bytes are left out: 4 of 4 has
    // none, 3 of 4 has one.
    struct Case { unsigned size, maxBytes; const char* text; };
    const Case cases[] = {
        {4, 0, "0a ff 3c 7e"}, {4, 4, "0a ff 3c 7e"}, {4, 3, "0a ff 3c (...)"},
        {3, 2, "0a ff (...)"}, {1, 0, "0a"},          {0, 0, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, Utils::ToHexDump(raw, c.size, c.maxBytes));

    // Old text shows that the result replaces the string, and that zero bytes leave it empty
    // rather than unchanged.
    std::string out = "old";
    Utils::DumpToHexString(raw, 3, out, 1, "<cut>");
    EXPECT_EQ("0a <cut>", out);
    Utils::DumpToHexString(raw, 0, out, 0, "<cut>");
    EXPECT_EQ("", out);
}

TEST(IntToStringDeathTest, DumpNull)
{
    std::string out;
    EXPECT_EXIT(Utils::DumpToHexString(nullptr, 1, out, 0, "x"), testing::ExitedWithCode(3), ::TestSupport::FatalText("pData != 0"));
}
