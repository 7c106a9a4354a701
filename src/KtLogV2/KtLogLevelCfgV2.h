#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace KtLogV2 {

class Path;

// The configuration the application installs when its own one is empty.
inline constexpr const char* c_defaultLogLevels =
    "R = 3; R.App = 4; R.App.SipUA.AudioDrvCtrl.ProxyDrv = 3; R.App.ResRouter = 2; "
    "R.App.SipUA.RemoteMedia = 4; R.KtWebSock = 4";

// Configured level masks by node path: exact paths, and patterns where "*" stands for
// any run of characters (whole-path match). Built on one thread, then immutable and
// shared read-only.
class LevelMapper
{
public:
    LevelMapper();
    // Throws ESS::Exception "Duplicate node <node>" for an exact path added twice.
    void Add(const std::string& node, std::uint32_t mask);
    // An exact entry wins; else the first matching pattern in the order added.
    std::optional<std::uint32_t> Lookup(const Path& path) const;
    std::optional<std::uint32_t> Lookup(const std::string& fullPath) const;

private:
    std::map<std::string, std::uint32_t> m_nodes;
    std::vector<std::pair<std::string, std::uint32_t>> m_patterns;
};

// Whether text matches pattern as a whole, "*" standing for any run of characters (also
// none) and every other character for itself. At most pattern x text steps, no
// recursion, never throws.
bool GlobMatch(std::string_view pattern, std::string_view text);

struct LevelParseResult
{
    std::function<std::optional<std::uint32_t>(const Path&)> levelFn;
    std::string report;   // "<node> = <mask text>" lines joined by "\n"
};

// The level of a public row with this legacy mode number (0 Off, 1 Error, 2 Warning,
// 3 Info, 4 User).
std::optional<std::int16_t> LegacyLevelToNewLevel(std::int16_t legacyMode);

// One mode value: "0x1f" (hex mask), "7]" (levels 1..7), "3" (legacy mode). Nothing
// for an empty or malformed value; throws ESS::Exception for a number that does not
// parse and for "Can't map legacy level <n>".
std::optional<std::uint32_t> ParseLevelMask(const std::string& value);

// Parses "R = 3; R.App = 4". Throws ESS::Exception on any bad entry; nothing of a
// string with a bad entry is used. Any thread, no lock.
LevelParseResult ParseLogLevelOptions(const std::string& text);

} // namespace KtLogV2
