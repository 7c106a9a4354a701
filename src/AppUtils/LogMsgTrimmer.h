#pragma once
#include <cstdint>
#include <string>

namespace AppUtils {

// Lengths in UTF-16 code units, as the log's text limits are counted.
struct TrimmLogMsgParam
{
    std::uint32_t head = 0;
    std::uint32_t tail = 0;   // 0: keep no tail
};

// Keeps the head and the tail of a long message with "\n<-Cut N symbols->\n" between
// them (N in UTF-16 code units). The text stays whole when head + tail covers it or the
// marker would not be shorter than what it replaces. Never splits a surrogate pair.
// `in` and `out` may be the same string. Pure; any thread.
void TrimmLogMsg(const std::wstring& in, std::wstring& out, const TrimmLogMsgParam& param);

} // namespace AppUtils
