/*
 * Splits an option text at each ";" and every piece at its first "=", failing on the first bad
 * piece without returning a partial map.
 */
#include "Utils/Core/OptionsMap.h"

#include "ESS/Exception.h"
#include "Utils/Core/StringUtils.h"

namespace Utils {

namespace {

[[noreturn]] void Fail(const std::string& msg)
{
    ESS::ThrowException(ESS_HERE, Utf8ToUnicode(msg));
}

} // namespace

std::map<std::string, std::string> ParseOptionsMapCont(const std::string& text)
{
    std::map<std::string, std::string> result;
    size_t start = 0;
    // At start == size the last piece is empty and skipped, so "a=1;" is accepted; the next start,
    // size + 1, ends the loop.
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        std::string piece = Trim(text.substr(start, end - start));
        start = end + 1;
        if (piece.empty()) continue;
        size_t eq = piece.find('=');
        if (eq == std::string::npos) Fail("Can't find '=' in " + piece);
        std::string key = Trim(piece.substr(0, eq));
        std::string value = Trim(piece.substr(eq + 1));
        if (!result.emplace(key, value).second) Fail("Duplicate key '" + key + "'");
    }
    return result;
}

} // namespace Utils
