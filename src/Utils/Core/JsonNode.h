#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ESS/Exception.h"

namespace Utils {

// Read-only JSON tree of named nodes. The root is "_ROOT_"; a member is named after
// its key, an array element "<array name>[<index>]". Immutable after construction,
// so any number of threads may read it. Every node shares the one parsed document
// (a node found in the tree may outlive the root); children are searched linearly.
// Nesting deeper than MaxDepth arrays and objects is refused before anything is built.
// Every failure is JsonNode::Error with a readable message.
class JsonNode
{
public:
    class Error : public ESS::Exception
    {
    public:
        using ESS::Exception::Exception;
    };

    static constexpr unsigned MaxDepth = 512;

    // The root must be an object or an array.
    explicit JsonNode(const std::wstring& text);
    ~JsonNode();

    // Dotted path of member names ("a.b", "items.items[0]").
    const JsonNode& operator[](const std::wstring& path) const;
    const JsonNode& operator[](unsigned index) const;
    // Null when absent.
    std::shared_ptr<const JsonNode> Find(const std::wstring& path) const;

    unsigned Size() const { return unsigned(m_children.size()); }
    const std::wstring& Name() const { return m_name; }

    // Integers only; a value outside the result's range fails instead of wrapping.
    std::int64_t AsInt() const;
    std::uint64_t AsUInt() const;
    std::wstring AsString() const { return ValueToString(); }
    // bool, integer, real (17 significant digits) or string; others fail.
    std::wstring ValueToString() const;

    // The node written back as JSON text ("{ "a": 1, "b": [ 1, 2 ] }").
    std::wstring ToJsonText() const;

private:
    JsonNode(const std::wstring& name, std::shared_ptr<const nlohmann::json> doc, const nlohmann::json& value);
    void BuildChildren();
    [[noreturn]] void ThrowConvert(const char* typeName) const;

    std::wstring m_name;
    std::shared_ptr<const nlohmann::json> m_doc;  // the whole document, shared by every node
    const nlohmann::json* m_value;                // this node's part of m_doc
    std::vector<std::shared_ptr<JsonNode>> m_children;
};

// True when the text is JSON; never throws.
bool IsJsonValid(const std::wstring& text);

} // namespace Utils
