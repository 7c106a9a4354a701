/*
 * Wraps a parsed JSON document in a tree of named nodes. The constructor from text converts it to
 * UTF-8, checks the nesting and parses; BuildChildren then makes a node for each member or
 * element, recursing through the other constructor. The nodes share ownership of one document and
 * point at their own values inside it. Lookups go by dotted path or array index, conversions read
 * the value on demand, and failures throw JsonNode::Error.
 */
#include "Utils/Core/JsonNode.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Utils/Core/JsonText.h"
#include "Utils/Core/StringUtils.h"

namespace Utils {

namespace {

const wchar_t* const CRootName = L"_ROOT_";
const char* const CWStringTypeName =
    "class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class std::allocator<wchar_t> >";

[[noreturn]] void ThrowError(const std::string& utf8Message, const ESS::CppLocation& where)
{
    ESS::Throw(JsonNode::Error(Utf8ToUnicode(utf8Message), where));
}

// 1-based line and column of a byte offset, as a text editor counts them.
std::pair<size_t, size_t> LineAndColumn(const std::string& text, size_t offset)
{
    if (offset > text.size()) offset = text.size();
    size_t line = 1, lineStart = 0;
    for (size_t i = 0; i < offset; ++i)
        if (text[i] == '\n') { ++line; lineStart = i + 1; }
    return {line, offset - lineStart + 1};
}

// The reason part of a parse error: the text after "column N: " (or the whole text).
std::string ParseReason(const std::string& what)
{
    const std::string marker = "parse error";
    size_t pos = what.find(marker);
    if (pos == std::string::npos) return what;
    size_t colon = what.find(": ", pos);
    return colon == std::string::npos ? what : what.substr(colon + 2);
}

// The offset of the first bracket that opens more than maxDepth arrays and objects,
// or npos. Brackets inside strings do not count.
size_t TooDeepAt(const std::string& text, unsigned maxDepth)
{
    // Backslash escapes are tracked so that an escaped quote does not end a string. Bracket kinds
    // are not matched against each other; that is left to the parser. With maxDepth 2 the text [[[
    // gives offset 2.
    unsigned depth = 0;
    bool inString = false, escaped = false;
    for (size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (inString)
        {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        }
        else if (c == '"') inString = true;
        else if (c == '[' || c == '{')
        {
            if (++depth > maxDepth) return i;
        }
        else if ((c == ']' || c == '}') && depth > 0) --depth;
    }
    return std::string::npos;
}

} // namespace

JsonNode::JsonNode(const std::wstring& text) : m_name(CRootName), m_value(nullptr)
{
    const std::string utf8 = UnicodeToUtf8(text);
    // Refused before parsing: a deep document costs the parser and the tree memory and
    // stack in proportion to its depth.
    const size_t deep = TooDeepAt(utf8, MaxDepth);
    if (deep != std::string::npos)
    {
        auto [line, column] = LineAndColumn(utf8, deep);
        ThrowError(fmt::format("JSON format is incorrect: nesting deeper than {} levels; Line = {}; Column = {}",
                               MaxDepth, line, column), ESS_HERE);
    }
    auto doc = std::make_shared<nlohmann::json>();
    try
    {
        *doc = nlohmann::json::parse(utf8);
    }
    catch (const nlohmann::json::parse_error& e)
    {
        // The byte offset points one past the offending character.
        auto [line, column] = LineAndColumn(utf8, e.byte > 0 ? e.byte - 1 : 0);
        ThrowError(fmt::format("JSON format is incorrect: {}; Line = {}; Column = {}",
                               ParseReason(e.what()), line, column), ESS_HERE);
    }
    catch (const std::exception& e)
    {
        ThrowError(std::string("JSON format is incorrect: ") + e.what(), ESS_HERE);
    }
    // The parser also accepts a bare number, string or null as a document, so the root is checked
    // separately.
    if (!doc->is_object() && !doc->is_array())
        ThrowError("JSON data is incorrect: root element is not an object and is not an array.",
                   ESS_HERE);
    m_doc = std::move(doc);
    // m_value points into the document that m_doc owns, and BuildChildren hands m_doc on to the
    // children, so both must be set before it runs.
    m_value = m_doc.get();
    BuildChildren();
}

JsonNode::JsonNode(const std::wstring& name, std::shared_ptr<const nlohmann::json> doc, const nlohmann::json& value)
    : m_name(name), m_doc(std::move(doc)), m_value(&value)
{
    BuildChildren();
}

JsonNode::~JsonNode() = default;

// The recursion is as deep as the document, which the MaxDepth check has limited beforehand.
// Object children come in the library's sorted key order, not in text order.
void JsonNode::BuildChildren()
{
    if (m_value->is_object())
    {
        for (auto it = m_value->begin(); it != m_value->end(); ++it)
            m_children.push_back(std::shared_ptr<JsonNode>(new JsonNode(Utf8ToUnicode(it.key()), m_doc, it.value())));
    }
    else if (m_value->is_array())
    {
        // Element names extend the array's name: element 1 of list is list[1], and the first
        // element inside that is list[1][0].
        for (size_t i = 0; i < m_value->size(); ++i)
            m_children.push_back(std::shared_ptr<JsonNode>(
                new JsonNode(m_name + L"[" + std::to_wstring(i) + L"]", m_doc, (*m_value)[i])));
    }
}

// Splits the path at the first dot and lets the matching child look up the rest. An array element
// is a child of the array, so its path names both, as in list.list[2]. A key that contains a dot
// cannot be reached, since head never holds one.
std::shared_ptr<const JsonNode> JsonNode::Find(const std::wstring& path) const
{
    const size_t dot = path.find(L'.');
    const std::wstring head = path.substr(0, dot);
    for (const auto& child : m_children)
    {
        if (child->m_name != head) continue;
        if (dot == std::wstring::npos) return child;
        return child->Find(path.substr(dot + 1));
    }
    return nullptr;
}

const JsonNode& JsonNode::operator[](const std::wstring& path) const
{
    auto node = Find(path);
    if (!node)
        ThrowError("Node \"" + UnicodeToUtf8(path) + "\" does not exist.\nParent node: " +
                   UnicodeToUtf8(ToJsonText()), ESS_HERE);
    // The tree still owns the node after the local pointer goes, so the reference is good as long
    // as the tree lives.
    return *node;
}

const JsonNode& JsonNode::operator[](unsigned index) const
{
    if (!m_value->is_array())
        ThrowError("Node \"" + UnicodeToUtf8(m_name) + "\" is not array.", ESS_HERE);
    if (index >= m_children.size())
        ThrowError(fmt::format("Bad index {} for node \"{}\", size: {}", index,
                               UnicodeToUtf8(m_name), m_children.size()), ESS_HERE);
    return *m_children[index];
}

void JsonNode::ThrowConvert(const char* typeName) const
{
    ThrowError("Could not convert value of node '" + UnicodeToUtf8(m_name) + "' to " + typeName + ".\n",
               ESS_HERE);
}

std::int64_t JsonNode::AsInt() const
{
    // is_number_integer is true for unsigned values as well, so the unsigned case goes first;
    // there 9223372036854775808 is refused instead of turning negative. Reals throw, even 1.0.
    if (m_value->is_number_unsigned())
    {
        auto v = m_value->get<std::uint64_t>();
        if (v > std::uint64_t(std::numeric_limits<std::int64_t>::max())) ThrowConvert("__int64");
        return std::int64_t(v);
    }
    if (m_value->is_number_integer()) return m_value->get<std::int64_t>();
    ThrowConvert("__int64");
}

std::uint64_t JsonNode::AsUInt() const
{
    if (m_value->is_number_unsigned()) return m_value->get<std::uint64_t>();
    if (m_value->is_number_integer())
    {
        auto v = m_value->get<std::int64_t>();
        if (v < 0) ThrowConvert("unsigned __int64");
        return std::uint64_t(v);
    }
    ThrowConvert("unsigned __int64");
}

std::wstring JsonNode::ValueToString() const
{
    // Null, objects and arrays match none of the cases and end in the throw.
    const nlohmann::json& v = *m_value;
    if (v.is_boolean()) return v.get<bool>() ? L"true" : L"false";
    if (v.is_number_unsigned()) return std::to_wstring(v.get<std::uint64_t>());
    if (v.is_number_integer()) return std::to_wstring(v.get<std::int64_t>());
    if (v.is_number_float()) return JsonRealText(v.get<double>(), JsonTextFormat::Reals::Shortest);
    if (v.is_string()) return Utf8ToUnicode(v.get<std::string>());
    ThrowConvert(CWStringTypeName);
}

std::wstring JsonNode::ToJsonText() const
{
    JsonTextFormat f;
    f.layout = JsonTextFormat::Layout::Spaced;
    f.reals = JsonTextFormat::Reals::Shortest;
    return JsonToText(*m_value, f);
}

bool IsJsonValid(const std::wstring& text)
{
    // Looser than the JsonNode constructor: a bare 5, or a text nested deeper than MaxDepth, is
    // valid here, yet the constructor throws for it.
    return nlohmann::json::accept(UnicodeToUtf8(text));
}

} // namespace Utils
