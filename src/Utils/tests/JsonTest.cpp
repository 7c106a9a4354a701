/*
 * Checks the JSON read tree and the writable JSON object against exact texts and values. On the
 * read side, literal documents are parsed into a JsonNode, walked by dotted path or index, and
 * compared by name, converted value and error message. On the write side, a JsonObject is filled
 * member by member and ToText is compared under several option masks. The two sides meet where
 * written text goes back through IsJsonValid or a fresh JsonNode. The tests share no state, so
 * each can run alone.
 */
#include <gtest/gtest.h>

#include <limits>

#include "Utils/Core/JsonNode.h"
#include "Utils/Core/SimpleJson.h"

using Utils::JsonNode;

namespace {

// Only JsonNode::Error is turned into text; another exception type escapes and fails the test. A
// normal return gives "no error", so a caller that does not care about the exact message compares
// with that using EXPECT_NE.
template<class F>
std::wstring ErrorOf(F f)
{
    try
    {
        f();
    }
    catch (const JsonNode::Error& e)
    {
        return e.Message();
    }
    return L"no error";
}

} // namespace

TEST(JsonNode, PathsAndIndexes)
{
    JsonNode root(L"{\"a\": {\"b\": 7}, \"items\": [10, {\"x\": \"y\"}], \"s\": \"t\"}");
    EXPECT_EQ(L"_ROOT_", root.Name());
    EXPECT_EQ(3u, root.Size());
    EXPECT_EQ(7, root[L"a.b"].AsInt());
    // Find answers a missing path with null, while operator[] throws for the same path, as
    // ErrorTexts shows.
    EXPECT_EQ(nullptr, root.Find(L"a.c"));
    // Names are case-sensitive: the document has "a" but no "A".
    EXPECT_EQ(nullptr, root.Find(L"A"));
    // An element's own name is its array's name plus the index, so the path says "items" twice:
    // first to reach the array, then as part of the child's name "items[0]".
    EXPECT_EQ(10, root[L"items.items[0]"].AsInt());
    EXPECT_EQ(10, root[L"items"][0].AsInt());
    EXPECT_EQ(L"items[1]", root[L"items"][1].Name());
    EXPECT_EQ(L"y", root[L"items.items[1].x"].AsString());

    JsonNode arr(L"[1,2]");
    // The root has no name in the document, so its elements are named after the placeholder
    // "_ROOT_".
    EXPECT_EQ(L"_ROOT_[0]", arr[0u].Name());
    EXPECT_EQ(L"_ROOT_[1]", arr[1u].Name());
}

TEST(JsonNode, ErrorTexts)
{
    JsonNode root(L"{\"a\": {\"b\": 7}, \"f\": 1.5, \"s\": \"x\"}");
    struct Case { std::wstring text; std::function<void()> f; };
    // The lambdas use root by reference and run only in the loop below. The parent printed for
    // "a.c" is the node the lookup started from, here the whole root, not the nested "a". Reading
    // 1.5 as an integer is refused rather than cut to 1, and an object has no single value to turn
    // into text.
    const Case cases[] = {
        {L"Bad index 2 for node \"_ROOT_\", size: 2", [] { JsonNode a(L"[1,2]"); a[2u]; }},
        {L"Node \"a.c\" does not exist.\nParent node: { \"a\": { \"b\": 7 }, \"f\": 1.5, \"s\": \"x\" }",
         [&] { root[L"a.c"]; }},
        {L"Node \"_ROOT_\" is not array.", [&] { root[0u]; }},
        {L"Could not convert value of node 'f' to __int64.\n", [&] { root[L"f"].AsInt(); }},
        {L"Could not convert value of node 's' to __int64.\n", [&] { root[L"s"].AsInt(); }},
        {L"Could not convert value of node 's' to unsigned __int64.\n", [&] { root[L"s"].AsUInt(); }},
        {L"Could not convert value of node 'a' to class std::basic_string<wchar_t,struct "
         L"std::char_traits<wchar_t>,class std::allocator<wchar_t> >.\n",
         [&] { root[L"a"].ValueToString(); }},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, ErrorOf(c.f));

    // All four are valid JSON, and IsJsonValid accepts a bare 5, but a tree needs an object or
    // array at its root.
    for (const wchar_t* text : {L"5", L"\"s\"", L"true", L"null"})
        EXPECT_EQ(L"JSON data is incorrect: root element is not an object and is not an array.",
                  ErrorOf([&] { JsonNode n(text); }))
            << text;

    // The string opens on the second line and never ends. Only the line number is fixed here; the
    // column is left open.
    const std::wstring unterminated = ErrorOf([] { JsonNode n(L"{\n  \""); });
    EXPECT_EQ(0u, unterminated.find(L"JSON format is incorrect: ")) << unterminated;
    EXPECT_NE(std::wstring::npos, unterminated.find(L"; Line = 2; Column = ")) << unterminated;

    // Columns count from 1: in the second line the blank is column 1, the name with its quotes
    // takes 2 to 4, and column 6 is the 2 found where a colon was due.
    const std::wstring second = ErrorOf([] { JsonNode n(L"{\"a\": 1,\n \"b\" 2}"); });
    EXPECT_NE(std::wstring::npos, second.find(L"; Line = 2; Column = 6")) << second;
}

TEST(JsonNode, IntegersStayExact)
{
    // The values sit at the edges: 2^64 - 1, -2^63, and 2^53 + 1, the first whole number a double
    // cannot hold.
    JsonNode root(L"{\"max\": 18446744073709551615, \"min\": -9223372036854775808, "
                  L"\"big\": 9007199254740993, \"neg\": -5, \"r\": 0.1, \"f\": false, \"t\": true}");
    EXPECT_EQ(std::numeric_limits<std::uint64_t>::max(), root[L"max"].AsUInt());
    EXPECT_EQ(L"18446744073709551615", root[L"max"].ValueToString());
    EXPECT_EQ(std::numeric_limits<std::int64_t>::min(), root[L"min"].AsInt());
    EXPECT_EQ(9007199254740993LL, root[L"big"].AsInt());   // above 2^53: no detour through double
    EXPECT_EQ(L"-5", root[L"neg"].ValueToString());
    // Seventeen significant digits are enough to read back the same double, so 0.1 shows its
    // rounding tail.
    EXPECT_EQ(L"0.10000000000000001", root[L"r"].ValueToString());
    EXPECT_EQ(L"false", root[L"f"].ValueToString());
    EXPECT_EQ(L"true", root[L"t"].AsString());
    // Out of the target's range: an error, not a wrapped number.
    EXPECT_NE(L"no error", ErrorOf([&] { root[L"max"].AsInt(); }));
    // Wrapping would have turned -5 into 18446744073709551611.
    EXPECT_NE(L"no error", ErrorOf([&] { root[L"neg"].AsUInt(); }));
}

TEST(JsonNode, ToJsonTextEscapesNamesAndControlCharacters)
{
    JsonNode root(L"{\"s\": \"q\\\" b\\\\ n\\n c\\u0001\", \"we\\\"ird\\n\": 1, \"e\": {}, \"a\": [], \"z\": null}");
    const std::wstring text = root.ToJsonText();
    EXPECT_NE(std::wstring::npos, text.find(L"\"s\": \"q\\\" b\\\\ n\\n c\\u0001\"")) << text;
    EXPECT_NE(std::wstring::npos, text.find(L"\"we\\\"ird\\n\": 1")) << text;
    // Empty containers keep one blank between their brackets.
    EXPECT_NE(std::wstring::npos, text.find(L"\"e\": { }")) << text;
    EXPECT_NE(std::wstring::npos, text.find(L"\"a\": [ ]")) << text;
    EXPECT_NE(std::wstring::npos, text.find(L"\"z\": null")) << text;
    // What it writes reads back to the same document.
    EXPECT_TRUE(Utils::IsJsonValid(text)) << text;
    EXPECT_EQ(text, JsonNode(text).ToJsonText());
}

TEST(JsonNode, IsJsonValidNeverThrows)
{
    EXPECT_TRUE(Utils::IsJsonValid(L"{\"a\": [1, 2.5, \"x\"]}"));
    // A bare number passes here although JsonNode refuses it as a root.
    EXPECT_TRUE(Utils::IsJsonValid(L"5"));
    EXPECT_FALSE(Utils::IsJsonValid(L"{\"a\": }"));
    // Empty text is reported as invalid, not thrown as an error.
    EXPECT_FALSE(Utils::IsJsonValid(L""));
}

TEST(JsonObject, WritesMembersInOrderWithOptions)
{
    Utils::JsonObject o;
    o.Add(L"id", Utils::JsonValue(std::int64_t(9007199254740993LL)));
    o.Add(L"name", L"Гость \"1\"\t\x01");
    o.Add(L"list", Utils::JsonValue::array({1, 2}));
    o.Add(L"id", Utils::JsonValue(true));   // repeated names are kept
    o.Add(L"r", Utils::JsonValue(1.5));

    // Options 0 gives the compact form, in which a double keeps its trailing zeros up to 17
    // significant digits.
    EXPECT_EQ(L"{\"id\":9007199254740993,\"name\":\"Гость \\\"1\\\"\\t\\u0001\",\"list\":[1,2],"
              L"\"id\":true,\"r\":1.5000000000000000}",
              o.ToText(0));
    // SingleLineArrays puts members on lines of their own even without PrettyPrint;
    // RemoveTrailingZeros shortens the double to 1.5.
    EXPECT_EQ(L"{\n    \"id\" : 9007199254740993,\n    \"name\" : \"Гость \\\"1\\\"\\t\\u0001\",\n"
              L"    \"list\" : [ 1, 2 ],\n    \"id\" : true,\n    \"r\" : 1.5\n}",
              o.ToText(Utils::JsonObject::SingleLineArrays | Utils::JsonObject::RemoveTrailingZeros));
    const std::wstring escaped = o.ToText(Utils::JsonObject::AlwaysEscapeNonAscii);
    EXPECT_NE(std::wstring::npos, escaped.find(L"\\u0413\\u043E\\u0441\\u0442\\u044C")) << escaped;

    Utils::JsonObject emoji;
    emoji.Add(L"e", L"\U0001F600");
    EXPECT_EQ(L"{\"e\":\"\\uD83D\\uDE00\"}", emoji.ToText(Utils::JsonObject::AlwaysEscapeNonAscii));

    // Every option gives JSON that reads back.
    for (unsigned opt = 0; opt < 0x20; ++opt) EXPECT_TRUE(Utils::IsJsonValid(o.ToText(opt))) << opt;
    // A JsonObject can only wrap an object value; an array is refused at construction.
    EXPECT_THROW((void)Utils::JsonObject(Utils::JsonValue::array()), Utils::JsonError);
}

// The three layouts of the one writer, each as its callers need it: the read tree's
// one-line text, and the writable object's compact and pretty forms (the engine's
// client information passes SingleLineArrays: members on lines of their own).
TEST(JsonText, EachLayoutAsItsCallersNeedIt)
{
    const std::wstring doc = L"{\"b\": {\"c\": true, \"n\": null}, \"a\": [1.5, 0.1, [], {\"x\": -2}], \"s\": \"\\u001f\"}";
    EXPECT_EQ(L"{ \"a\": [ 1.5, 0.10000000000000001, [ ], { \"x\": -2 } ], \"b\": { \"c\": true, \"n\": null }, "
              L"\"s\": \"\\u001F\" }",
              JsonNode(doc).ToJsonText());
    EXPECT_EQ(L"0.10000000000000001", JsonNode(doc)[L"a"][1].ValueToString());

    Utils::JsonObject o;
    o.Add(L"version", Utils::JsonValue(8));
    o.Add(L"os", L"Name: x\nVersion: 1.2");
    o.Add(L"list", Utils::JsonValue::array({1, 2}));
    o.Add(L"objs", Utils::JsonValue::array({Utils::JsonValue::object({{"k", 0.5}})}));
    Utils::JsonObject inner;
    inner.Add(L"e", Utils::JsonValue::array());
    o.Add(L"inner", inner);
    struct Case
    {
        unsigned options;
        const wchar_t* text;
    };
    // Under SingleLineArrays a list of numbers stays on one line, but an array holding an object
    // is still broken up. An empty array is "[ ]" there, while PrettyPrint puts its closing
    // bracket on a new line.
    const Case cases[] = {
        {0, L"{\"version\":8,\"os\":\"Name: x\\nVersion: 1.2\",\"list\":[1,2],\"objs\":[{\"k\":0.50000000000000000}],"
            L"\"inner\":{\"e\":[]}}"},
        {Utils::JsonObject::SingleLineArrays,
         L"{\n    \"version\" : 8,\n    \"os\" : \"Name: x\\nVersion: 1.2\",\n    \"list\" : [ 1, 2 ],\n"
         L"    \"objs\" : [\n        {\n            \"k\" : 0.50000000000000000\n        }\n    ],\n"
         L"    \"inner\" : {\n        \"e\" : [ ]\n    }\n}"},
        {Utils::JsonObject::PrettyPrint | Utils::JsonObject::RemoveTrailingZeros,
         L"{\n    \"version\" : 8,\n    \"os\" : \"Name: x\\nVersion: 1.2\",\n    \"list\" : [\n        1,\n        2\n    ],\n"
         L"    \"objs\" : [\n        {\n            \"k\" : 0.5\n        }\n    ],\n"
         L"    \"inner\" : {\n        \"e\" : [\n        ]\n    }\n}"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, o.ToText(c.options)) << c.options;
}
