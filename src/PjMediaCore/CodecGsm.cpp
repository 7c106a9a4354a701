// GSM 06.10 full rate through libgsm: 160 samples in 33 bytes per 20 ms.
extern "C" {
#include <gsm.h>
}

#include "PjMediaCore/BuiltinCodec.h"

namespace PjMediaCore {
namespace {

constexpr unsigned kSamples = 160;
constexpr unsigned kBytes = 33;

// Works in fixed frames, with separate libgsm states for the two directions because each carries
// history from one frame to the next.
class GsmCodec final : public ICodecImpl
{
public:
    GsmCodec() : m_enc(gsm_create()), m_dec(gsm_create()), m_plc(1) {}
    ~GsmCodec() override
    {
        if (m_enc) gsm_destroy(m_enc);
        if (m_dec) gsm_destroy(m_dec);
    }
    // gsm_create may return null; a constructor cannot return that, so MakeGsm asks here before
    // handing the object out.
    bool Ok() const { return m_enc && m_dec; }
    unsigned FrameSamples() const override { return kSamples; }
    pj_status_t Parse(const uint8_t* pkt, size_t size, const pj_timestamp& ts, unsigned cap, unsigned& count,
                      pjmedia_frame* frames) override
    {
        // Partial frames are refused: 66 bytes give two frames 160 ticks apart, while 40 bytes
        // fail with PJMEDIA_CODEC_EFRMINLEN.
        return SplitFixed(pkt, size, ts, cap, count, frames, kBytes, kSamples, false);
    }
    pj_status_t Encode(const int16_t* pcm, size_t samples, uint8_t* out, size_t outCap, size_t& outSize) override
    {
        // The input may hold several frames: 480 samples give n = 3 and 99 bytes. The room for all
        // of them is checked first, because gsm_encode takes no capacity.
        const size_t n = samples / kSamples;
        if (n * kBytes > outCap) return PJMEDIA_CODEC_EPCMTOOSHORT;
        for (size_t i = 0; i < n; ++i)
            gsm_encode(m_enc, const_cast<gsm_signal*>(pcm + i * kSamples), out + i * kBytes);
        outSize = n * kBytes;
        return PJ_SUCCESS;
    }
    pj_status_t Decode(const uint8_t* data, size_t size, uint32_t, int16_t* pcm, size_t pcmCap,
                       size_t& samples) override
    {
        // gsm_decode is given neither input length nor output capacity; it reads 33 bytes and
        // writes 160 samples, so both must be checked here.
        if (size != kBytes) return PJMEDIA_CODEC_EFRMINLEN;
        if (pcmCap < kSamples) return PJMEDIA_CODEC_EFRMTOOSHORT;
        // libgsm refuses a frame without its 0xD signature nibble.
        if (gsm_decode(m_dec, const_cast<gsm_byte*>(data), pcm) < 0) return PJMEDIA_CODEC_EBADBITSTREAM;
        samples = kSamples;
        // Reached only after a successful decode, so a rejected frame never enters the concealment
        // history.
        m_plc.Good(pcm, samples);
        return PJ_SUCCESS;
    }
    pj_status_t Recover(int16_t* pcm, size_t pcmCap, size_t& samples) override
    {
        return m_plc.Recover(pcm, pcmCap, kSamples, samples);
    }

private:
    gsm m_enc;
    gsm m_dec;
    Concealer m_plc;
};

std::unique_ptr<ICodecImpl> MakeGsm(const CodecDesc&, const pjmedia_codec_param& p)
{
    // The frame length is fixed by the codec, so only 20 ms is accepted. COpen has already turned
    // a zero into the table's default of 20.
    if (p.info.frm_ptime != 20) return nullptr;
    auto c = std::make_unique<GsmCodec>();
    if (!c->Ok()) return nullptr;
    return c;
}

}  // namespace
}  // namespace PjMediaCore

extern "C" pj_status_t pjmedia_codec_gsm_init(pjmedia_endpt* endpt)
{
    using namespace PjMediaCore;
    // The bit rate follows from the frame size: 33 bytes * 8 bits * 50 frames per second = 13200.
    return RegisterBuiltinFactory(endpt, "gsm", {{"GSM", PJMEDIA_RTP_PT_GSM, 8000, 1, 13200, 33}}, &MakeGsm);
}
