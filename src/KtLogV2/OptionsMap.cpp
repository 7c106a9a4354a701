/*
 * Splits a text such as "a=1; b = x=y ;" into a map, here a to "1" and b to "x=y", and throws on a
 * piece without '=' or on a repeated key.
 */
#include "KtLogV2/OptionsMap.h"

#include "ESS/Exception.h"
#include "Utils/StringUtils.h"

namespace KtLogV2 {

namespace {

std::string Trim(const std::string& s)
{
    const char* ws = " \t\r\n\v\f";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

[[noreturn]] void Fail(const std::string& msg)
{
    ESS::ThrowException(ESS_HERE, Utils::Utf8ToUnicode(msg));
}

} // namespace

std::map<std::string, std::string> ParseOptionsMapCont(const std::string& text)
{
    std::map<std::string, std::string> result;
    size_t start = 0;
    // At start == size() the piece is empty and skipped, so empty text gives an empty map and a
    // trailing ';' is allowed.
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        std::string piece = Trim(text.substr(start, end - start));
        start = end + 1;
        if (piece.empty()) continue;
        // The first '=' splits, so a value may contain more of them; key and value may be empty.
        size_t eq = piece.find('=');
        if (eq == std::string::npos) Fail("Can't find '=' in " + piece);
        std::string key = Trim(piece.substr(0, eq));
        std::string value = Trim(piece.substr(eq + 1));
        if (!result.emplace(key, value).second) Fail("Duplicate key '" + key + "'");
    }
    return result;
}

} // namespace KtLogV2
