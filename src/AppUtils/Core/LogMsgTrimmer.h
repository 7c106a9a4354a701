#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "KtLogV2/KtLogRootV2.h"

namespace AppUtils {

// Lengths in UTF-16 code units, as the log's text limits are counted: head, then tail
// (0: keep no tail). The log root's own type, so that the root can call TrimmLogMsg
// without linking this component.
using TrimmLogMsgParam = KtLogV2::TrimmLogMsgParam;

// Keeps the head and the tail of a long message with "\n<-Cut N symbols->\n" between
// them (N in UTF-16 code units). The text stays whole when head + tail covers it or the
// marker would not be shorter than what it replaces. Never splits a surrogate pair.
// `in` and `out` may be the same string. Pure; any thread.
void TrimmLogMsg(const std::wstring& in, std::wstring& out, const TrimmLogMsgParam& param);

// Switches the message trimming of a log root (the process root by default) with
// TrimmLogMsg; on without parameters is fatal ("this->is_initialized()").
void SetLogTrimming(KtLogV2::LogRoot& root, bool enabled, const std::optional<TrimmLogMsgParam>& param);
void SetLogTrimming(bool enabled, const std::optional<TrimmLogMsgParam>& param);

} // namespace AppUtils
