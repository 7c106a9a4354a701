#include "AppUtils/Core/LogMsgTrimmer.h"

#include <cstdio>
#include <cwchar>

#include "ESS/Assert.h"
#include "Utils/Core/StringUtils.h"

namespace AppUtils {

namespace {

// Moves a cut position off the second half of a surrogate pair.
std::size_t AlignUTF16(const std::u16string& s, std::size_t pos)
{
    const std::size_t sz = s.size();
    ESS_ASSERT(pos < sz);
    if (pos == 0) return 0;
    const char16_t c = s[pos];
    if (c >= 0xDC00 && c <= 0xDFFF && pos + 1 < sz) return pos + 1;
    return pos;
}

// Only characters of the basic plane, none of them a surrogate: then a UTF-16 position
// is the index of the wide character.
bool OneUnitPerCharacter(const std::wstring& s)
{
    for (wchar_t c : s)
        if (std::uint32_t(c) > 0xFFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    return true;
}

// The marker for cut units; its length in UTF-16 units (ASCII only).
std::size_t FormatMarker(wchar_t (&marker)[128], std::size_t cut)
{
    const int n = std::swprintf(marker, 128, L"\n<-Cut %zu symbols->\n", cut);
    return n < 0 ? 0 : std::size_t(n);
}

} // namespace

void TrimmLogMsg(const std::wstring& in, std::wstring& out, const TrimmLogMsgParam& param)
{
    auto keep = [&] {
        if (&in != &out) out = in;
    };
    if (OneUnitPerCharacter(in)) {
        // The common case, without converting the text to UTF-16 and back.
        const std::size_t len = in.size();
        if (std::uint64_t(param.head) + param.tail >= len) return keep();
        const std::size_t start = param.head;
        const std::size_t end = param.tail == 0 ? len : len - param.tail;
        wchar_t marker[128];
        const std::size_t markerLen = FormatMarker(marker, end - start);
        if (markerLen >= end - start) return keep();
        std::wstring result;
        result.reserve(start + markerLen + (len - end));
        result.append(in, 0, start).append(marker, markerLen).append(in, end, std::wstring::npos);
        out = std::move(result);
        return;
    }

    const std::u16string units = Utils::ToUtf16(in);
    const std::uint64_t len = units.size();
    if (std::uint64_t(param.head) + param.tail >= len) return keep();
    const std::size_t start = AlignUTF16(units, param.head);
    const std::size_t end = param.tail == 0 ? len : AlignUTF16(units, len - param.tail);
    const std::size_t cut = end > start ? end - start : 0;

    wchar_t marker[128];
    const std::size_t markerLen = FormatMarker(marker, cut);
    if (markerLen >= cut) return keep();
    std::u16string result = units.substr(0, start);
    result += Utils::ToUtf16(std::wstring(marker, markerLen));
    result += units.substr(end);
    out = Utils::FromUtf16(result);
}

void SetLogTrimming(KtLogV2::LogRoot& root, bool enabled, const std::optional<TrimmLogMsgParam>& param)
{
    root.SetTrimming(enabled, param, &TrimmLogMsg);
}

void SetLogTrimming(bool enabled, const std::optional<TrimmLogMsgParam>& param)
{
    SetLogTrimming(KtLogV2::GetLogRoot(), enabled, param);
}

} // namespace AppUtils
