#pragma once
// SDP texts as the media core sees them: parsing one text, printing a parsed session
// and describing stream information for the log. Owner's thread; nothing is shared.
#include <string>

#include <boost/noncopyable.hpp>

#include "PjMediaCore/pjmedia_sdp.h"
#include "PjMediaCore/pjmedia_stream.h"
#include "PjShared/EndptPool.h"

namespace PjShared {

// One parsed SDP, alive with its pool. Text that does not parse throws ESS::Exception
// "Can't parse SDP, error '<description>': <text>" with the text's crypto keys masked
// (the message reaches the log).
class ParsedSdp : boost::noncopyable
{
public:
    ParsedSdp(pjmedia_endpt* endpt, const std::string& sdp);

    const pjmedia_sdp_session& Session() const { return *m_pSdp; }
    const std::string& Text() const { return m_sdpStr; }

private:
    std::string m_sdpStr;
    EndptPool m_pool;
    pjmedia_sdp_session* m_pSdp = nullptr;
};

// The media core's printed form of a session. A peer's session may be larger than the
// usual 4096-byte buffer: the buffer grows as needed; a session that does not fit
// c_sdpPrintLimit bytes gives the text "<SDP of more than N bytes not printed>".
std::string SdpToString(const pjmedia_sdp_session& sdp);
inline constexpr size_t c_sdpPrintLimit = 16 * 1024 * 1024;

// "Remote RTP <addr:port>; Codec <name>/<rate> (ch = n; pt = n; AUDIO); PT out n;
// PT in n; PT event out n; PT event in n; SSRC 0x...; RTP TS n; RTP seq n"
std::string StreamInfoText(const pjmedia_stream_info& si);

} // namespace PjShared
