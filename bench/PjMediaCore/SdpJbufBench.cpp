// SDP parse plus print of a typical offer next to GStreamer's SDP parser, and
// jitter-buffer put plus get per packet next to SpeexDSP's jitter buffer.
#include <benchmark/benchmark.h>
#include <gst/sdp/sdp.h>
#include <speex/speex_jitter.h>

#include <cstring>
#include <string>

#include "PjMediaCore/pjmedia.h"

namespace {

// Each iteration parses the same offer text, held once here, or pushes one packet into a jitter
// buffer and pulls one frame out. Objects that belong to a single message, such as a pool or a
// GstSDPMessage, are created and freed inside the timed loop, so their cost is part of the result.
// The jitter buffers are created before the loop and keep their state from packet to packet. Both
// jitter-buffer runs use the same arrival order and packet size, which keeps their times
// comparable.
const std::string kOffer =
    "v=0\r\no=- 3912345678901234567 2 IN IP4 192.168.1.10\r\ns=softphone\r\nc=IN IP4 192.168.1.10\r\n"
    "t=0 0\r\nm=audio 4000 RTP/AVP 106 105 104 9 0 8 3 101\r\na=rtpmap:106 opus/48000/2\r\n"
    "a=fmtp:106 useinbandfec=1; maxplaybackrate=48000; sprop-maxcapturerate=48000\r\n"
    "a=rtpmap:105 opus/48000\r\na=rtpmap:104 opus/16000\r\na=rtpmap:9 G722/8000\r\na=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\na=rtpmap:3 GSM/8000\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\n"
    "a=ptime:20\r\na=maxptime:60\r\na=sendrecv\r\na=rtcp:4001\r\na=ssrc:1234567 cname:host@example\r\n";

struct SdpCore {
    pj_caching_pool cp;
    SdpCore()
    {
        pj_init();
        pj_caching_pool_init(&cp, nullptr, 0);
    }
};

void BM_Ours_SdpParsePrint(benchmark::State& state)
{
    // Static because the library may call this function several times while it settles on an
    // iteration count; pj_init and the pool factory are then set up once.
    static SdpCore core;
    // The parser takes a writable char pointer, so it gets a private copy of the const offer.
    std::string text = kOffer;
    char out[4096];
    for (auto _ : state) {
        // The parsed session lives in this pool, so it must be printed before the release below.
        pj_pool_t* pool = pj_pool_create(&core.cp.factory, "sdp", 4096, 1024, nullptr);
        pjmedia_sdp_session* s = nullptr;
        pjmedia_sdp_parse(pool, text.data(), text.size(), &s);
        benchmark::DoNotOptimize(pjmedia_sdp_print(s, out, sizeof(out)));
        pj_pool_release(pool);
    }
}
BENCHMARK(BM_Ours_SdpParsePrint);

void BM_Gst_SdpParse(benchmark::State& state)
{
    for (auto _ : state) {
        GstSDPMessage* msg;
        gst_sdp_message_new(&msg);
        gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(kOffer.data()), guint(kOffer.size()), msg);
        benchmark::DoNotOptimize(msg);
        gst_sdp_message_free(msg);
    }
}
BENCHMARK(BM_Gst_SdpParse);

void BM_Gst_SdpParsePrint(benchmark::State& state)
{
    for (auto _ : state) {
        GstSDPMessage* msg;
        gst_sdp_message_new(&msg);
        gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(kOffer.data()), guint(kOffer.size()), msg);
        // Returns a newly allocated string that the caller must g_free, whereas our print fills a
        // stack buffer.
        gchar* text = gst_sdp_message_as_text(msg);
        benchmark::DoNotOptimize(text);
        g_free(text);
        gst_sdp_message_free(msg);
    }
}
BENCHMARK(BM_Gst_SdpParsePrint);

// One 20 ms packet of 160 bytes in, one frame out, with one packet in five
// arriving a frame late (reordered).
void BM_Ours_JbufPutGet(benchmark::State& state)
{
    pjmedia_jbuf* jb;
    pj_str_t name = pj_str(const_cast<char*>("bench"));
    pjmedia_jbuf_create(nullptr, &name, 160, 20, 25, &jb);
    char in[160] = {}, out[160];
    int seq = 0;
    for (auto _ : state) {
        // Swaps the last two packets of each group of five: seq 0 to 4 puts 0, 1, 2, 4, 3, and the
        // next five put 5, 6, 7, 9, 8.
        const int s = (seq % 5 == 3) ? seq + 1 : (seq % 5 == 4 ? seq - 1 : seq);
        pjmedia_jbuf_put_frame3(jb, in, sizeof(in), 0, s, uint32_t(s) * 160, nullptr);
        pj_size_t size;
        char type;
        pjmedia_jbuf_get_frame3(jb, out, &size, &type, nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(type);
        ++seq;
    }
    pjmedia_jbuf_destroy(jb);
}
BENCHMARK(BM_Ours_JbufPutGet);

void BM_SpeexDsp_JbufPutGet(benchmark::State& state)
{
    JitterBuffer* jb = jitter_buffer_init(160);
    char in[160] = {}, out[160];
    int seq = 0;
    for (auto _ : state) {
        const int s = (seq % 5 == 3) ? seq + 1 : (seq % 5 == 4 ? seq - 1 : seq);
        JitterBufferPacket p{};
        p.data = in;
        p.len = sizeof(in);
        // The cast comes before the multiplication so that a long run wraps as unsigned instead of
        // overflowing an int.
        p.timestamp = spx_uint32_t(s) * 160;
        p.span = 160;
        p.sequence = spx_uint16_t(s);
        jitter_buffer_put(jb, &p);
        JitterBufferPacket o{};
        o.data = out;
        // On input len is the room in out, and the get overwrites it with the packet's length, so
        // it is set anew each time.
        o.len = sizeof(out);
        benchmark::DoNotOptimize(jitter_buffer_get(jb, &o, 160, nullptr));
        // SpeexDSP needs one tick per playout interval, after the get, to move its clock on.
        jitter_buffer_tick(jb);
        ++seq;
    }
    jitter_buffer_destroy(jb);
}
BENCHMARK(BM_SpeexDsp_JbufPutGet);

}  // namespace
