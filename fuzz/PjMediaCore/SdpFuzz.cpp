// Arbitrary text through the SDP parser, the printer, the attribute helpers
// and stream information against a fixed local SDP.
#include <cstdint>
#include <cstring>
#include <vector>

#include "PjMediaCore/pjmedia.h"

namespace {
// Shared by all inputs. The pool in keep is not released, because local is allocated from it and
// is used in every run.
struct Core {
    pj_caching_pool cp;
    pjmedia_endpt* endpt = nullptr;
    pjmedia_sdp_session* local = nullptr;
    pj_pool_t* keep = nullptr;
    Core()
    {
        pj_init();
        pj_caching_pool_init(&cp, nullptr, 0);
        pjmedia_endpt_create(&cp.factory, nullptr, 0, &endpt);
        pjmedia_codec_register_audio_codecs(endpt, nullptr);
        keep = pjmedia_endpt_create_pool(endpt, "local", 4096, 4096);
        // Static storage keeps this text alive as long as the session parsed from it.
        static char text[] =
            "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
            "m=audio 4000 RTP/AVP 0 8 97 101\r\na=rtpmap:97 speex/16000\r\na=rtpmap:101 telephone-event/8000\r\n";
        pjmedia_sdp_parse(keep, text, std::strlen(text), &local);
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Core g;
    // No terminating zero is added, so the parser has to stop by the length alone.
    std::vector<char> text(data, data + size);  // exact copy: overreads are caught
    pj_pool_t* pool = pjmedia_endpt_create_pool(g.endpt, "fuzz", 4096, 4096);
    pjmedia_sdp_session* s = nullptr;
    if (pjmedia_sdp_parse(pool, text.data(), text.size(), &s) == PJ_SUCCESS) {
        std::vector<char> out(8192);
        const int n = pjmedia_sdp_print(s, out.data(), out.size());
        // A result of zero or less means there is no printed text to compare, and the round trip
        // is skipped.
        if (n > 0) {
            pjmedia_sdp_session* again = nullptr;
            if (pjmedia_sdp_parse(pool, out.data(), size_t(n), &again) != PJ_SUCCESS) __builtin_trap();
            std::vector<char> out2(8192);
            const int n2 = pjmedia_sdp_print(again, out2.data(), out2.size());
            // Printing must be stable: parsing the printed text and printing it again gives the
            // same bytes. The input itself may differ from the first print. A differing n2 traps
            // before memcmp, so the comparison stays within both results.
            if (n2 != n || std::memcmp(out.data(), out2.data(), size_t(n)) != 0) __builtin_trap();
        }
        for (unsigned i = 0; i < s->media_count; ++i) {
            const pjmedia_sdp_media* m = s->media[i];
            for (unsigned a = 0; a < m->attr_count; ++a) {
                pjmedia_sdp_rtpmap r;
                pjmedia_sdp_fmtp f;
                pjmedia_sdp_rtcp_attr rc;
                pjmedia_sdp_ssrc_attr ss;
                // Every helper gets every attribute, whatever its name, so each also meets
                // attributes of the other kinds.
                pjmedia_sdp_attr_get_rtpmap(m->attr[a], &r);
                pjmedia_sdp_attr_get_fmtp(m->attr[a], &f);
                pjmedia_sdp_attr_get_rtcp(m->attr[a], &rc);
                pjmedia_sdp_attr_get_ssrc(m->attr[a], &ss);
            }
            pjmedia_sdp_media_get_ptime(s, m);
            pjmedia_sdp_media_get_dir(s, m);
        }
        pjmedia_stream_info si;
        // The parsed session takes the remote side first and the local side next. Index 0 is asked
        // for even when it has no media.
        pjmedia_stream_info_from_sdp(&si, pool, g.endpt, g.local, s, 0);
        pjmedia_stream_info_from_sdp(&si, pool, g.endpt, s, g.local, 0);
    }
    // The pool holds what was parsed from this input, so it goes only after the last use of s and
    // again.
    pj_pool_release(pool);
    return 0;
}
