/*
 * Turns a level configuration text into a function that gives a node path its level mask.
 * ParseLogLevelOptions splits the text, ParseLevelMask reads each value and a LevelMapper collects
 * the pairs; the returned function then asks that mapper. The mapper is filled before the function
 * is made and only read afterwards, so lookups take no lock.
 */
#include "KtLogV2/KtLogLevelCfgV2.h"

#include <memory>

#include <fmt/format.h>

#include "ESS/Exception.h"
#include "KtLogV2/KtLogPathV2.h"
#include "KtLogV2/KtLogTagV2.h"
#include "Utils/Core/IntToString.h"
#include "Utils/Core/LexicalCastV2.h"
#include "Utils/Core/OptionsMap.h"
#include "Utils/Core/StringUtils.h"

namespace KtLogV2 {

namespace {

[[noreturn]] void Fail(const std::string& msg)
{
    ESS::ThrowException(ESS_HERE, Utils::Utf8ToUnicode(msg));
}

} // namespace

LevelMapper::LevelMapper() = default;

void LevelMapper::Add(const std::string& node, std::uint32_t mask)
{
    if (node.find('*') != std::string::npos) {
        m_patterns.emplace_back(node, mask);
        return;
    }
    if (!m_nodes.emplace(node, mask).second) Fail("Duplicate node " + node);
}

std::optional<std::uint32_t> LevelMapper::Lookup(const std::string& fullPath) const
{
    auto it = m_nodes.find(fullPath);
    if (it != m_nodes.end()) return it->second;
    for (const auto& [pattern, mask] : m_patterns)
        if (GlobMatch(pattern, fullPath)) return mask;
    return std::nullopt;
}

// Greedy, with one point to come back to: the last '*' seen and where its run would end.
// A later '*' replaces the point, as the part before it has matched already.
bool GlobMatch(std::string_view pattern, std::string_view text)
{
    const std::size_t none = std::string_view::npos;
    std::size_t p = 0, t = 0, star = none, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != none) {
            // Retry with the star taking one more character. "*ab" on "aab": the star first takes
            // nothing and 'b' meets the second 'a', so p and t both go back to 1, where "ab"
            // matches.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Pattern left over means the text ended too soon: "R.App" fails on "R", while "R*" matches
    // it.
    return p == pattern.size();
}

std::optional<std::uint32_t> LevelMapper::Lookup(const Path& path) const
{
    return Lookup(path.FullName());
}

std::optional<std::uint32_t> ParseLevelMask(const std::string& value)
{
    if (value.empty()) return std::nullopt;
    if (value.compare(0, 2, "0x") == 0) {
        int mask = 0;
        if (value.find('\0') != std::string::npos || !Utils::HexStringToInt(value, &mask, true)) return std::nullopt;
        return static_cast<std::uint32_t>(mask);
    }
    if (value.back() == ']') {
        std::int16_t n = LexicalCastImpl<short>(value.substr(0, value.size() - 1));
        // The unsigned view tests both bounds at once: -1 becomes 65535 and is refused, 0 to 32
        // pass.
        if (static_cast<std::uint16_t>(n) > 32) return std::nullopt;
        return LevelMaskFromLevel(n);
    }
    std::int16_t mode = LexicalCastImpl<short>(value);
    std::optional<std::int16_t> level = LegacyLevelToNewLevel(mode);
    if (!level) Fail(fmt::format("Can't map legacy level {}", mode));
    return LevelMaskFromLevel(*level);
}

LevelParseResult ParseLogLevelOptions(const std::string& text)
{
    std::map<std::string, std::string> entries = Utils::ParseOptionsMapCont(text);
    auto mapper = std::make_shared<LevelMapper>();
    std::string report;
    // The map yields nodes in key order, not text order, which fixes the order of the patterns:
    // "R.*" comes before "R.App*", as '*' sorts before 'A', and so decides for "R.App".
    for (const auto& [node, value] : entries) {
        std::optional<std::uint32_t> mask = ParseLevelMask(value);
        if (!mask) Fail(fmt::format("Unable to parse mode '{}' for node '{}'", value, node));
        mapper->Add(node, *mask);
        if (!report.empty()) report += "\n";
        report += fmt::format("{} = {}", node, LevelMaskAsHighestLevel(*mask));
    }
    LevelParseResult result;
    // The captured pointer keeps the mapper alive as long as a copy of the function exists.
    result.levelFn = [mapper](const Path& path) { return mapper->Lookup(path); };
    result.report = std::move(report);
    return result;
}

} // namespace KtLogV2
