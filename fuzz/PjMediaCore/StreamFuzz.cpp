// Arbitrary packets into a started stream's receive path (RTP with the codec's
// parse, telephone events, RTCP), each followed by one playback read.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "PjMediaCore/StreamInternal.h"
#include "PjMediaCore/pjmedia.h"

namespace {
// Three streams set up once and reused, so their receive state carries over between inputs. A slot
// whose setup fails stays null, and inputs that pick it return early.
struct Setup {
    pj_caching_pool cp;
    pjmedia_endpt* endpt = nullptr;
    pjmedia_transport* tp = nullptr;
    pjmedia_stream* streams[3] = {};
    pjmedia_port* ports[3] = {};
    Setup()
    {
        pj_init();
        pj_caching_pool_init(&cp, nullptr, 0);
        pjmedia_endpt_create(&cp.factory, nullptr, 0, &endpt);
        pjmedia_codec_register_audio_codecs(endpt, nullptr);
        // Payload types and their attributes: two streams with telephone events beside the audio,
        // and one without.
        const char* media[3][2] = {{"0 101", "a=rtpmap:101 telephone-event/8000\r\n"},
                                   {"97 101", "a=rtpmap:97 speex/8000\r\na=rtpmap:101 telephone-event/8000\r\n"},
                                   {"3", ""}};
        for (int i = 0; i < 3; ++i) {
            pjmedia_transport* t = nullptr;
            pjmedia_transport_udp_create3(endpt, PJ_AF_INET, "fuzz", nullptr, 0, 0, &t);
            pj_pool_t* pool = pjmedia_endpt_create_pool(endpt, "fuzz", 4096, 4096);
            std::string text = std::string("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n") +
                               "m=audio 9 RTP/AVP " + media[i][0] + "\r\n" + media[i][1] + "a=ptime:40\r\n";
            pjmedia_sdp_session* s = nullptr;
            pjmedia_sdp_parse(pool, text.data(), text.size(), &s);
            pjmedia_stream_info si;
            // The same session serves as local and remote side, so both ends describe the same
            // formats.
            if (pjmedia_stream_info_from_sdp(&si, pool, endpt, s, s, 0) != PJ_SUCCESS) continue;
            if (pjmedia_stream_create(endpt, pool, &si, t, nullptr, &streams[i]) != PJ_SUCCESS) continue;
            pjmedia_stream_start(streams[i]);
            pjmedia_stream_get_port(streams[i], &ports[i]);
        }
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup g;
    if (size < 1) return 0;
    // The remainder and the top bit of one byte together reach every stream by both paths: 0x80 is
    // 128, giving stream 2 with RTCP, while 0x81 is 129, giving stream 0 with RTCP.
    const int which = data[0] % 3;
    if (!g.streams[which]) return 0;
    std::vector<uint8_t> pkt(data + 1, data + size);  // exact copy: overreads are caught
    // The bytes go straight to the receive functions, not through the socket, so the packet is
    // handled before the read below.
    if (data[0] & 0x80)
        PjMediaCore::StreamReceiveRtcp(g.streams[which], pkt.data(), pkt.size());
    else
        PjMediaCore::StreamReceiveRtp(g.streams[which], pkt.data(), pkt.size());
    // One frame of the port's own format: 8000 Hz mono at 40 ms would be 320 samples, hence 640
    // bytes in the frame below.
    std::vector<int16_t> out(PJMEDIA_PIA_SPF(&g.ports[which]->info));
    pjmedia_frame f{PJMEDIA_FRAME_TYPE_NONE, out.data(), out.size() * 2, {}, 0};
    pjmedia_port_get_frame(g.ports[which], &f);
    // The size went in as the capacity in bytes and comes back as the amount filled, which must
    // not be larger.
    if (f.size > out.size() * 2) __builtin_trap();
    return 0;
}
