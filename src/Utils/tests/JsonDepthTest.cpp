#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Utils/Core/JsonNode.h"
#include "Utils/Core/StringUtils.h"

namespace {

std::wstring Nested(unsigned depth, const std::wstring& open = L"[", const std::wstring& close = L"]")
{
    std::wstring s;
    for (unsigned i = 0; i < depth; ++i) s += open;
    s += L"1";
    for (unsigned i = 0; i < depth; ++i) s += close;
    return s;
}

std::string DepthError(const std::wstring& text)
{
    try {
        Utils::JsonNode node(text);
    } catch (const Utils::JsonNode::Error& e) {
        return Utils::UnicodeToUtf8(e.Message());
    }
    return "<no error>";
}

// Deep nesting is refused with the reader's error before a node is built, however deep
// (without the limit 10 000 levels took gigabytes and 100 000 overflowed the stack);
// brackets inside strings do not count; the limit itself is accepted.
TEST(JsonDepth, DeepNestingIsRefusedBeforeBuilding)
{
    const unsigned max = Utils::JsonNode::MaxDepth;
    EXPECT_EQ("JSON format is incorrect: nesting deeper than 512 levels; Line = 1; Column = 513",
              DepthError(Nested(max + 1)));
    for (unsigned depth : {10000u, 100000u, 1000000u})
        EXPECT_EQ(0u, DepthError(Nested(depth)).rfind("JSON format is incorrect: nesting deeper than", 0)) << depth;
    std::wstring objects;
    for (unsigned i = 0; i < 20000; ++i) objects += L"{\"a\":";
    EXPECT_EQ(0u, DepthError(objects + L"1").rfind("JSON format is incorrect: nesting deeper than", 0));

    Utils::JsonNode deepest(Nested(max));
    const Utils::JsonNode* n = &deepest;
    for (unsigned i = 1; i < max; ++i) n = &(*n)[0u];
    EXPECT_EQ(L"1", (*n)[0u].AsString());
    Utils::JsonNode quoted(L"{\"s\": \"" + std::wstring(2 * max, L'[') + L"\\\"{{\"}");
    EXPECT_EQ(std::wstring(2 * max, L'[') + L"\"{{", quoted[L"s"].AsString());
}

// Nodes share the parsed document: a node found in the tree stays usable after the
// root is gone.
TEST(JsonDepth, AFoundNodeOutlivesItsRoot)
{
    std::shared_ptr<const Utils::JsonNode> items;
    {
        Utils::JsonNode root(L"{\"a\": {\"items\": [1, \"two\", {\"x\": 3}]}}");
        items = root.Find(L"a.items");
    }
    ASSERT_TRUE(items);
    EXPECT_EQ(3u, items->Size());
    EXPECT_EQ(L"two", (*items)[1u].AsString());
    EXPECT_EQ(3, (*items)[2u][L"x"].AsInt());
    EXPECT_EQ(L"[ 1, \"two\", { \"x\": 3 } ]", items->ToJsonText());
}

} // namespace
