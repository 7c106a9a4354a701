/*
 * Shortens a long log message by replacing its middle with a marker that tells how much went.
 * TrimmLogMsg converts the text to UTF-16, cuts it there and converts the result back, while
 * AlignUTF16 keeps pairs whole. SetLogTrimming hands that function to a log root.
 */
#include "AppUtils/LogMsgTrimmer.h"

#include <cstdio>
#include <cwchar>

#include "ESS/Assert.h"
#include "Utils/StringUtils.h"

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

} // namespace

void TrimmLogMsg(const std::wstring& in, std::wstring& out, const TrimmLogMsgParam& param)
{
    const std::u16string units = Utils::ToUtf16(in);
    const std::uint64_t len = units.size();
    // Summed in 64 bits, since two large 32-bit lengths could wrap to a small value.
    if (std::uint64_t(param.head) + param.tail >= len) {
        if (&in != &out) out = in;
        return;
    }
    const std::size_t start = AlignUTF16(units, param.head);
    const std::size_t end = param.tail == 0 ? len : AlignUTF16(units, len - param.tail);
    const std::size_t cut = end > start ? end - start : 0;

    wchar_t marker[128];
    std::swprintf(marker, 128, L"\n<-Cut %zu symbols->\n", cut);
    const std::u16string markerUnits = Utils::ToUtf16(marker);
    // With head 10, tail 5 and 30 units, 15 would be cut but the marker takes 20, so the text
    // stays whole.
    if (markerUnits.size() >= cut) {
        if (&in != &out) out = in;
        return;
    }
    std::u16string result = units.substr(0, start);
    result += markerUnits;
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
