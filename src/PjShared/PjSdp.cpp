/*
 * Parses SDP text into a session, prints a session back to text and describes a stream for the
 * log. ParsedSdp keeps the text and the pool beside the session, so what Session() returns stays
 * valid as long as the object does.
 */
#include "PjShared/PjSdp.h"

#include <vector>

#include <fmt/format.h>

#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "HalvoxControl/DataTypes.h"
#include "PjShared/PjHelpers.h"
#include "Utils/Core/StringUtils.h"

namespace PjShared {

namespace {

// Local to this source file, so callers elsewhere catch it as ESS::Exception.
class SdpError : public ESS::Exception
{
public:
    using ESS::Exception::Exception;
};

} // namespace

ParsedSdp::ParsedSdp(pjmedia_endpt* endpt, const std::string& sdp)
    : m_sdpStr(sdp), m_pool(endpt, "parsedSdp", 4096, 1024)
{
    // Parses the member copy, not the argument, because strings in the session can point into the
    // parsed text.
    const pj_status_t status = pjmedia_sdp_parse(m_pool.Get(), m_sdpStr.data(), m_sdpStr.size(), &m_pSdp);
    if (status != PJ_SUCCESS)
    {
        // The text may carry SRTP keys and the message is logged.
        ESS_THROW_MSG(SdpError, fmt::format(L"Can't parse SDP, error '{}': {}", Helpers::ResolveErrorDesc(status),
                                            Utils::Utf8ToUnicode(HalvoxControl::MaskSdpCrypto(sdp))));
    }
    ESS_ASSERT(m_pSdp);
    ESS_ASSERT(m_sdpStr == sdp);
}

std::string SdpToString(const pjmedia_sdp_session& sdp)
{
    // The usual session fits the first buffer; a peer's long one gets a larger one.
    for (size_t size = 4096; size <= c_sdpPrintLimit; size *= 2)
    {
        std::vector<char> buf(size);
        const int count = pjmedia_sdp_print(&sdp, buf.data(), buf.size());
        // A count of zero or less is taken as too small a buffer: sizes double from 4096 to
        // 16777216, thirteen tries, before the placeholder text is returned.
        if (count > 0) return std::string(buf.data(), size_t(count));
    }
    return fmt::format("<SDP of more than {} bytes not printed>", c_sdpPrintLimit);
}

std::string StreamInfoText(const pjmedia_stream_info& si)
{
    const pjmedia_codec_info& f = si.fmt;
    // encoding_name carries its own length and need not end in a zero, hence the explicit size.
    const std::string codec =
        fmt::format("{}/{} (ch = {}; pt = {}; {})", std::string(f.encoding_name.ptr, size_t(f.encoding_name.slen)),
                    f.clock_rate, f.channel_cnt, f.pt, f.type == PJMEDIA_TYPE_AUDIO ? "AUDIO" : "UNKNOWN");
    return fmt::format("Remote RTP {}; Codec {}; PT out {}; PT in {}; PT event out {}; PT event in {}; SSRC {:#x}; "
                       "RTP TS {}; RTP seq {}",
                       Helpers::AddrText(si.rem_addr), codec, si.tx_pt, si.rx_pt, si.tx_event_pt, si.rx_event_pt, si.ssrc,
                       si.rtp_ts, si.rtp_seq);
}

} // namespace PjShared
