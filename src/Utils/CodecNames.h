#pragma once

namespace Utils {

// Qt codec names used by the system's text conversions.
inline constexpr const char* g_codecCp1251 = "Windows-1251";

} // namespace Utils
