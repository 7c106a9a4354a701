#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ESS/Exception.h"

namespace Utils {

// A JSON value for the writer; strings are UTF-8, objects keep insertion order.
using JsonValue = nlohmann::ordered_json;

class JsonError : public ESS::Exception
{
public:
    using ESS::Exception::Exception;
};

// A writable JSON object: named members in insertion order (a repeated name is kept
// twice), written out as JSON text. Owned and used by one thread.
class JsonObject
{
public:
    enum Options : unsigned
    {
        PrettyPrint = 0x01,
        RawUtf8 = 0x02,            // non-ASCII characters are never escaped
        RemoveTrailingZeros = 0x04, // reals with 16 significant digits, trailing zeros cut
        SingleLineArrays = 0x08,   // also turns pretty printing on
        AlwaysEscapeNonAscii = 0x10,
    };

    JsonObject() = default;
    // Throws JsonError "Not an object." for any other kind of value.
    explicit JsonObject(const JsonValue& value);

    void Add(const std::wstring& name, const JsonValue& value);
    void Add(const std::wstring& name, const std::wstring& value);
    void Add(const std::wstring& name, const wchar_t* value) { Add(name, std::wstring(value)); }
    void Add(const std::wstring& name, const JsonObject& value);

    std::wstring ToText(unsigned options = 0) const;

    virtual void CheckType(const JsonValue& value) const;
    virtual ~JsonObject() = default;

private:
    std::vector<std::pair<std::wstring, JsonValue>> m_members;
};

} // namespace Utils
