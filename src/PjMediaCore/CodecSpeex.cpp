// Speex narrow, wide and ultra-wide band through libspeex (RFC 5574 payloads:
// frames bit-packed one after the other, padded to a byte).
#include <speex/speex.h>

#include <cstring>
#include <vector>

#include "PjMediaCore/BuiltinCodec.h"

namespace PjMediaCore {
namespace {

constexpr size_t kMaxPacket = 65535;

size_t BitPos(const SpeexBits& b) { return size_t(b.charPtr) * 8 + size_t(b.bitPtr); }

class SpeexCodec final : public ICodecImpl
{
public:
    SpeexCodec(int modeId, int quality, int complexity)
    {
        const SpeexMode* mode = speex_lib_get_mode(modeId);
        m_enc = speex_encoder_init(mode);
        m_dec = speex_decoder_init(mode);
        m_parseDec = speex_decoder_init(mode);
        if (!Ok()) return;
        int v = quality;
        speex_encoder_ctl(m_enc, SPEEX_SET_QUALITY, &v);
        v = complexity;
        speex_encoder_ctl(m_enc, SPEEX_SET_COMPLEXITY, &v);
        v = 0;  // continuous sending: no VBR, VAD or DTX
        speex_encoder_ctl(m_enc, SPEEX_SET_VBR, &v);
        speex_encoder_ctl(m_enc, SPEEX_SET_VAD, &v);
        speex_encoder_ctl(m_enc, SPEEX_SET_DTX, &v);
        int fs = 0;
        speex_encoder_ctl(m_enc, SPEEX_GET_FRAME_SIZE, &fs);
        m_frame = static_cast<unsigned>(fs);
        speex_bits_init(&m_encBits);
        speex_bits_init(&m_decBits);
        speex_bits_init(&m_parseBits);
        m_bitsInit = true;
        // Encoding (device thread), parsing (reception) and decoding (playback)
        // run at the same time: each has its own libspeex state, bits and scratch
        // room (libspeex itself keeps nothing outside its states).
        m_encTmp.resize(m_frame);
        m_parseTmp.resize(m_frame);
        m_decTmp.resize(m_frame);
    }
    ~SpeexCodec() override
    {
        if (m_enc) speex_encoder_destroy(m_enc);
        if (m_dec) speex_decoder_destroy(m_dec);
        if (m_parseDec) speex_decoder_destroy(m_parseDec);
        if (m_bitsInit) {
            speex_bits_destroy(&m_encBits);
            speex_bits_destroy(&m_decBits);
            speex_bits_destroy(&m_parseBits);
        }
    }
    bool Ok() const { return m_enc && m_dec && m_parseDec; }
    unsigned FrameSamples() const override { return m_frame; }

    // Frame boundaries come from a decoder of our own that walks the packet:
    // only the decoder knows every layer's size (wide-band layers, in-band data).
    pj_status_t Parse(const uint8_t* pkt, size_t size, const pj_timestamp& ts, unsigned cap, unsigned& count,
                      pjmedia_frame* frames) override
    {
        count = 0;
        if (size > kMaxPacket) return PJMEDIA_CODEC_EFRMINLEN;
        speex_bits_read_from(&m_parseBits, reinterpret_cast<const char*>(pkt), static_cast<int>(size));
        const size_t total = size * 8;
        unsigned n = 0;
        for (;;) {
            const size_t start = BitPos(m_parseBits);
            if (start + 8 > total) break;  // what is left is padding
            const int r = speex_decode_int(m_parseDec, &m_parseBits, m_parseTmp.data());
            if (r == -1) break;  // terminator
            const size_t end = BitPos(m_parseBits);
            if (r != 0 || m_parseBits.overflow || end > total || end <= start) return PJMEDIA_CODEC_EBADBITSTREAM;
            if (n >= cap) return PJMEDIA_CODEC_ETOOMANYFRAMES;
            pjmedia_frame& f = frames[n];
            f.type = PJMEDIA_FRAME_TYPE_AUDIO;
            f.buf = const_cast<uint8_t*>(pkt + start / 8);
            f.size = (end + 7) / 8 - start / 8;
            f.bit_info = static_cast<uint32_t>(start % 8);
            f.timestamp.u64 = ts.u64 + uint64_t(n) * m_frame;
            ++n;
        }
        if (n == 0) return PJMEDIA_CODEC_EBADBITSTREAM;
        count = n;
        return PJ_SUCCESS;
    }

    pj_status_t Encode(const int16_t* pcm, size_t samples, uint8_t* out, size_t outCap, size_t& outSize) override
    {
        speex_bits_reset(&m_encBits);
        for (size_t off = 0; off < samples; off += m_frame) {
            std::memcpy(m_encTmp.data(), pcm + off, m_frame * 2);
            speex_encode_int(m_enc, m_encTmp.data(), &m_encBits);
        }
        const int need = speex_bits_nbytes(&m_encBits);
        if (need < 0 || static_cast<size_t>(need) > outCap) return PJMEDIA_CODEC_EPCMTOOSHORT;
        outSize = static_cast<size_t>(speex_bits_write(&m_encBits, reinterpret_cast<char*>(out), need));
        return PJ_SUCCESS;
    }

    pj_status_t Decode(const uint8_t* data, size_t size, uint32_t bitInfo, int16_t* pcm, size_t pcmCap,
                       size_t& samples) override
    {
        if (size > kMaxPacket || bitInfo > 7 || size * 8 <= bitInfo) return PJMEDIA_CODEC_EFRMINLEN;
        if (pcmCap < m_frame) return PJMEDIA_CODEC_EFRMTOOSHORT;
        speex_bits_read_from(&m_decBits, reinterpret_cast<const char*>(data), static_cast<int>(size));
        if (bitInfo) speex_bits_advance(&m_decBits, static_cast<int>(bitInfo));
        const int r = speex_decode_int(m_dec, &m_decBits, pcm);
        if (r != 0 || m_decBits.overflow) return PJMEDIA_CODEC_EBADBITSTREAM;
        samples = m_frame;
        m_decoded = true;
        return PJ_SUCCESS;
    }

    pj_status_t Recover(int16_t* pcm, size_t pcmCap, size_t& samples) override
    {
        // Concealing on a decoder that has decoded nothing puts it out of step
        // with the far encoder, and on a steady sound libspeex never falls back
        // in step (loud noise from then on): the first frames of a stream are
        // concealed with silence instead.
        if (!m_decoded) {
            samples = pcmCap < m_frame ? pcmCap : m_frame;
            std::memset(pcm, 0, samples * 2);
            return PJ_SUCCESS;
        }
        // The decoder's own concealment: decode without bits.
        if (pcmCap < m_frame) {
            speex_decode_int(m_dec, nullptr, m_decTmp.data());
            std::memcpy(pcm, m_decTmp.data(), pcmCap * 2);
            samples = pcmCap;
        } else {
            speex_decode_int(m_dec, nullptr, pcm);
            samples = m_frame;
        }
        return PJ_SUCCESS;
    }

private:
    void* m_enc = nullptr;
    void* m_dec = nullptr;
    void* m_parseDec = nullptr;
    SpeexBits m_encBits{};
    SpeexBits m_decBits{};
    SpeexBits m_parseBits{};
    bool m_bitsInit = false;
    bool m_decoded = false;  // the decoder has decoded a frame
    unsigned m_frame = 0;
    std::vector<int16_t> m_encTmp, m_parseTmp, m_decTmp;
};

std::unique_ptr<ICodecImpl> MakeSpeex(const CodecDesc& d, const pjmedia_codec_param& p)
{
    if (p.info.frm_ptime != 20) return nullptr;
    const int mode = d.clockRate == 8000 ? SPEEX_MODEID_NB : (d.clockRate == 16000 ? SPEEX_MODEID_WB : SPEEX_MODEID_UWB);
    auto c = std::make_unique<SpeexCodec>(mode, d.quality, d.complexity);
    if (!c->Ok() || c->FrameSamples() != d.clockRate / 50) return nullptr;
    return c;
}

}  // namespace
}  // namespace PjMediaCore

extern "C" pj_status_t pjmedia_codec_speex_init(pjmedia_endpt* endpt, unsigned options, int quality, int complexity)
{
    using namespace PjMediaCore;
    (void)options;
    if (quality < 0 || quality > 10 || complexity < 1 || complexity > 10) return PJ_EINVAL;
    std::vector<CodecDesc> d = {{"speex", PJMEDIA_RTP_PT_SPEEX_NB, 8000, 1, 15000, 200},
                                {"speex", PJMEDIA_RTP_PT_SPEEX_WB, 16000, 1, 27800, 200},
                                {"speex", PJMEDIA_RTP_PT_SPEEX_UWB, 32000, 1, 29600, 200}};
    for (CodecDesc& c : d) {
        c.quality = quality;
        c.complexity = complexity;
    }
    return RegisterBuiltinFactory(endpt, "speex", std::move(d), &MakeSpeex);
}
