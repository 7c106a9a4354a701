#pragma once
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace Utils {

// How JSON values become text: the one writer behind JsonNode::ToJsonText and
// JsonObject::ToText, in the layouts those outputs keep.
struct JsonTextFormat
{
    enum class Layout
    {
        Spaced,   // one line with blanks: { "a": 1, "b": [ 1, 2 ] }; empty { } and [ ]
        Compact,  // {"a":1,"b":[1,2]}
        Pretty,   // members and elements on lines of their own, 4 blanks a level, "a" : 1
    };
    enum class Reals
    {
        Shortest,      // 17 significant digits without trailing zeros: 1.5, 0.10000000000000001
        AllDigits,     // 17 significant digits and the point: 1.5000000000000000
        TrimmedZeros,  // 16 significant digits, trailing zeros cut down to one: 1.5, 2.0
    };

    Layout layout = Layout::Compact;
    bool singleLineArrays = false;  // Pretty only: an array without arrays or objects in it
                                    // on one line, [ 1, 2 ]
    Reals reals = Reals::AllDigits;
    bool escapeNonAscii = false;    // every non-ASCII character as \uXXXX (pairs past U+FFFF)
};

// Pure functions; any thread. Strings always escape quotation marks, backslashes and
// control characters (\uXXXX with upper-case digits); a real that is not finite is
// written as null, since JSON has neither.
std::wstring JsonToText(const nlohmann::json& value, const JsonTextFormat& format);
std::wstring JsonToText(const nlohmann::ordered_json& value, const JsonTextFormat& format);
// An object of these members in this order; a repeated name is written twice.
std::wstring JsonMembersToText(const std::vector<std::pair<std::wstring, nlohmann::ordered_json>>& members,
                               const JsonTextFormat& format);
// A real as the format writes it.
std::wstring JsonRealText(double value, JsonTextFormat::Reals reals);

} // namespace Utils
