// Feeds arbitrary packets from a peer to the Opus packet parser, the repacketizer and
// the decoder (normal and in-band FEC), then through the media core's Opus codec as a
// stream receives them: parse into entries, the jitter buffer, decode and concealment.
// The first byte picks the channel count and how many entries the parse may give.
#include <cstdint>
#include <memory>
#include <vector>

#include "KtLogV2/KtLogRootV2.h"
#include "Opus/OpusCpp.h"
#include "PjMediaCore/pjmedia.h"
#include "PjOpus/PjOpusCodec.h"

namespace {

// 120 ms at 48 kHz: the longest audio one packet may carry, per channel.
constexpr unsigned MaxPacketSamples = 5760;

struct MediaCore {
    KtLogV2::LogRoot logs{[](KtLogV2::LogDirections&) {}};
    std::unique_ptr<PjOpus::IOpusCodec> adapter;
    pj_caching_pool cp{};
    pjmedia_endpt* endpt = nullptr;
    pjmedia_codec* codec[2] = {};
    pjmedia_codec_param param[2] = {};
    pjmedia_jbuf* jb[2] = {};

    MediaCore()
    {
        pj_init();
        pj_caching_pool_init(&cp, &pj_pool_factory_default_policy, 0);
        adapter = PjOpus::CreateOpusCodec(PjOpus::OpusCodecInitParams{logs.RootLog(), nullptr, {}});
        pjmedia_endpt_create(&cp.factory, nullptr, 1, &endpt);
        pjmedia_codec_register_audio_codecs(endpt, nullptr);
        pjmedia_codec_mgr* mgr = pjmedia_endpt_get_codec_mgr(endpt);
        const char* ids[2] = {"opus/48000/1", "opus/48000/2"};
        for (int i = 0; i < 2; ++i) {
            const pjmedia_codec_info* info[1];
            unsigned n = 1;
            pj_str_t id = pj_str(const_cast<char*>(ids[i]));
            if (pjmedia_codec_mgr_find_codecs_by_id(mgr, &id, &n, info, nullptr) != PJ_SUCCESS ||
                pjmedia_codec_mgr_get_default_param(mgr, info[0], &param[i]) != PJ_SUCCESS ||
                pjmedia_codec_mgr_alloc_codec(mgr, info[0], &codec[i]) != PJ_SUCCESS)
                __builtin_trap();
            codec[i]->op->init(codec[i], nullptr);
            if (codec[i]->op->open(codec[i], &param[i]) != PJ_SUCCESS) __builtin_trap();
            pj_str_t name = pj_str(const_cast<char*>("jb"));
            if (pjmedia_jbuf_create(nullptr, &name, param[i].info.max_rx_frame_size, 20, 50, &jb[i]) != PJ_SUCCESS)
                __builtin_trap();
            pjmedia_jbuf_set_fixed(jb[i], 1);
        }
    }
};

void Trap(bool fault) { if (fault) __builtin_trap(); }

// The object layer alone: every frame the parser names lies inside the packet, every
// range of them repacketizes, and a decode never writes past the capacity it is given.
void FuzzObjectLayer(const uint8_t* pkt, unsigned len, unsigned channels)
{
    static Opus::ParseResult parsed;
    if (Opus::Parse(pkt, len, parsed).IsOk()) {
        Trap(parsed.m_parsedFrames.size() > 48);
        for (const Opus::ParsedFrame& f : parsed.m_parsedFrames)
            Trap(f.m_size < 0 || f.m_data < pkt || f.m_data + f.m_size > pkt + len);
        const int frames = int(parsed.m_parsedFrames.size());
        if (frames > 0) {
            Trap(Opus::SamplesPerFrame48k(pkt) < 120 || Opus::SamplesPerFrame48k(pkt) > 2880);
            static Opus::Repacketizer repacketizer;
            std::vector<unsigned char> out(len + 8);
            auto r = repacketizer.Extract(pkt, len, frames - 1, frames, out.data(), unsigned(out.size()));
            if (r.IsOk()) Trap(r.Val() > out.size());
        }
    }
    static Opus::Decoder decoders[2] = {Opus::Decoder(48000, 1), Opus::Decoder(48000, 2)};
    for (bool fec : {false, true}) {
        std::vector<short> pcm(MaxPacketSamples * channels);
        KtDsp::RawFrame<short> frame(pcm.data(), unsigned(pcm.size()));
        if (decoders[channels - 1].Decode(pkt, len, frame, fec).IsOk()) Trap(frame.m_count > pcm.size());
    }
}

// The stream's road: parse, jitter buffer, decode of each entry, then one concealment.
void FuzzCodec(MediaCore& m, int which, uint8_t* pkt, unsigned len, unsigned cap)
{
    pjmedia_codec* c = m.codec[which];
    pjmedia_jbuf* jb = m.jb[which];
    std::vector<pjmedia_frame> frames(cap);
    unsigned n = cap;
    pj_timestamp ts{};
    PjmediaCodecExtendedOp* ext = g_pjmediaCodecExtOpHook(c);
    Trap(!ext);
    static int seq = 0;
    pjmedia_jbuf_reset(jb);
    if (c->op->parse(c, pkt, len, &ts, &n, frames.data()) == PJ_SUCCESS) {
        Trap(n > cap);
        for (unsigned i = 0; i < n; ++i) {
            pj_bool_t discarded = 0;
            pjmedia_jbuf_put_frame3(jb, frames[i].buf, frames[i].size, frames[i].bit_info, seq++, 0, &discarded);
        }
    }
    const unsigned outSamples = MaxPacketSamples * m.param[which].info.channel_cnt;
    std::vector<unsigned char> entry(m.param[which].info.max_rx_frame_size);
    for (unsigned i = 0; i <= n; ++i) {
        CodecExtJbGet g{c, jb, entry.data(), 0, 0, 0, 0, 0};
        ext->jb_get(&g);
        std::vector<short> out(outSamples);
        pjmedia_frame o{PJMEDIA_FRAME_TYPE_AUDIO, out.data(), 0, {}, 0};
        if (g.m_frameType == PJMEDIA_JB_NORMAL_FRAME) {
            Trap(g.m_size > entry.size());
            pjmedia_frame in{PJMEDIA_FRAME_TYPE_AUDIO, entry.data(), g.m_size, {}, g.m_bitInfo};
            CodecExtDecode d{c, &in, unsigned(out.size() * 2), &o, g.m_seq, g.m_ts, jb};
            if (ext->decode(&d) == PJ_SUCCESS) Trap(o.size > out.size() * 2);
        } else {
            CodecExtRecover r{c, unsigned(out.size() * 2), &o, jb};
            if (ext->recover(&r) == PJ_SUCCESS) Trap(o.size > out.size() * 2);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Lives for the whole process: the codec factory must not go before the endpoint that
    // registered it, and libFuzzer ends with exit(), after which nothing is decoded.
    static MediaCore& g = *new MediaCore;
    if (size < 2 || size > 1500) return 0;
    const int which = data[0] & 1;
    const unsigned cap = 1 + ((data[0] >> 1) & 7);
    // An exact heap copy, so that any read past the packet is caught.
    std::vector<uint8_t> pkt(data + 1, data + size);
    FuzzObjectLayer(pkt.data(), unsigned(pkt.size()), unsigned(which + 1));
    FuzzCodec(g, which, pkt.data(), unsigned(pkt.size()), cap);
    return 0;
}
