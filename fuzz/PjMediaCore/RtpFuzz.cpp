// Arbitrary packets through RTP decoding with source validation, and through
// the RTCP parser; the first byte chooses which.
#include <cstdint>
#include <vector>

#include "PjMediaCore/pjmedia.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Both sessions outlive the call, so sequence and report state builds up from one input to the
    // next.
    static pjmedia_rtp_session rtp;
    static pjmedia_rtcp_session rtcp;
    // The initialiser of a static runs once, which keeps later inputs from resetting the sessions.
    static bool init = [] {
        pjmedia_rtp_session_init(&rtp, 0, 1);
        pjmedia_rtcp_init(&rtcp, "fuzz", 8000, 160, 1);
        return true;
    }();
    (void)init;
    if (size < 1) return 0;
    std::vector<uint8_t> pkt(data + 1, data + size);  // exact copy: overreads are caught
    if (data[0] & 1) {
        pjmedia_rtcp_rx_rtcp(&rtcp, pkt.data(), pkt.size());
        void* out;
        int len;
        // Building a report right after the parse makes it work from the state those bytes left
        // behind.
        pjmedia_rtcp_build_rtcp(&rtcp, &out, &len);
        return 0;
    }
    const pjmedia_rtp_hdr* hdr;
    const void* payload;
    unsigned plen;
    if (pjmedia_rtp_decode_rtp(&rtp, pkt.data(), int(pkt.size()), &hdr, &payload, &plen) == PJ_SUCCESS) {
        const uint8_t* p = static_cast<const uint8_t*>(payload);
        if (p < pkt.data() || p + plen > pkt.data() + pkt.size()) __builtin_trap();
        pjmedia_rtp_status st;
        // PJ_FALSE leaves the payload type unchecked, so a packet is not marked bad for that
        // alone.
        pjmedia_rtp_session_update2(&rtp, hdr, &st, PJ_FALSE);
        pjmedia_rtcp_rx_rtp(&rtcp, hdr->seq, hdr->ts, plen);
    }
    return 0;
}
