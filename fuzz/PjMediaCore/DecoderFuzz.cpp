// Feeds arbitrary payloads to every codec's parse, decode and concealment with
// exactly sized buffers. The first byte picks the codec and the frame capacity.
#include <cstdint>
#include <cstring>
#include <vector>

#include "PjMediaCore/pjmedia.h"

namespace {

// Built once, on the first input, and kept for the whole process. codecs and frameSamples run in
// parallel: entry i of one belongs to entry i of the other.
struct Codecs {
    pj_caching_pool cp;
    pjmedia_endpt* endpt = nullptr;
    std::vector<pjmedia_codec*> codecs;
    std::vector<unsigned> frameSamples;

    Codecs()
    {
        pj_init();
        pj_caching_pool_init(&cp, nullptr, 0);
        pjmedia_endpt_create(&cp.factory, nullptr, 0, &endpt);
        pjmedia_codec_register_audio_codecs(endpt, nullptr);
        pjmedia_codec_mgr* mgr = pjmedia_endpt_get_codec_mgr(endpt);
        pjmedia_codec_info info[PJMEDIA_CODEC_MGR_MAX_CODECS];
        // n goes in as the room in info and comes back as the number of entries filled.
        unsigned n = PJMEDIA_CODEC_MGR_MAX_CODECS;
        pjmedia_codec_mgr_enum_codecs(mgr, &n, info, nullptr);
        for (unsigned i = 0; i < n; ++i) {
            pjmedia_codec_param p;
            pjmedia_codec* c = nullptr;
            if (pjmedia_codec_mgr_get_default_param(mgr, &info[i], &p) != PJ_SUCCESS) continue;
            if (pjmedia_codec_mgr_alloc_codec(mgr, &info[i], &c) != PJ_SUCCESS) continue;
            c->op->init(c, nullptr);
            // Both vectors grow only after this last check, so a codec that fails a step leaves no
            // gap between them.
            if (c->op->open(c, &p) != PJ_SUCCESS) continue;
            codecs.push_back(c);
            // Samples of one frame over all channels: 8000 Hz, 1 channel and 20 ms give 8000 * 1 *
            // 20 / 1000 = 160.
            frameSamples.push_back(p.info.clock_rate * p.info.channel_cnt * p.info.frm_ptime / 1000);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Codecs g;
    if (size < 1 || g.codecs.empty()) return 0;
    const size_t which = data[0] % g.codecs.size();
    // The top three bits give 1 to 8 entries: for 0xA3 the shift yields 5, so cap is 6.
    const unsigned cap = 1 + (data[0] >> 5);
    pjmedia_codec* c = g.codecs[which];
    // An exact heap copy, so that any read past the payload is caught.
    std::vector<uint8_t> pkt(data + 1, data + size);
    std::vector<pjmedia_frame> frames(cap);
    unsigned n = cap;
    pj_timestamp ts{};
    if (c->op->parse(c, pkt.data(), pkt.size(), &ts, &n, frames.data()) == PJ_SUCCESS) {
        if (n > cap) __builtin_trap();
        for (unsigned i = 0; i < n; ++i) {
            const uint8_t* b = static_cast<const uint8_t*>(frames[i].buf);
            // Each entry must point into the packet itself, with its end no further than the
            // packet's end.
            if (b < pkt.data() || b + frames[i].size > pkt.data() + pkt.size()) __builtin_trap();
            std::vector<int16_t> out(g.frameSamples[which]);
            pjmedia_frame o{PJMEDIA_FRAME_TYPE_NONE, out.data(), 0, {}, 0};
            // Sizes are in bytes and samples take two, so 160 samples allow 320.
            if (c->op->decode(c, &frames[i], unsigned(out.size() * 2), &o) == PJ_SUCCESS && o.size > out.size() * 2)
                __builtin_trap();
        }
    }
    // Deliberately short of a full frame: 160 samples become 81, or 162 bytes. The added one keeps
    // the buffer from being empty. Concealment runs even when the parse failed.
    std::vector<int16_t> lost(g.frameSamples[which] / 2 + 1);
    pjmedia_frame o{PJMEDIA_FRAME_TYPE_NONE, lost.data(), 0, {}, 0};
    c->op->recover(c, unsigned(lost.size() * 2), &o);
    return 0;
}
