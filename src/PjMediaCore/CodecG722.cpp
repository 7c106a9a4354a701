// G.722 at 64 kbit/s through spandsp; 16 kHz audio, RTP clock 8000 (RFC 3551).
#include <spandsp.h>

#include "PjMediaCore/BuiltinCodec.h"

namespace PjMediaCore {
namespace {

// Encoder and decoder are adaptive and carry state from frame to frame, so an object belongs to
// one stream and frames must reach it in order.
class G722Codec final : public ICodecImpl
{
public:
    // 16 samples per millisecond: 20 ms gives 320 samples, which Parse halves to 160 bytes and 160
    // RTP ticks.
    explicit G722Codec(unsigned ptime) : m_frame(16 * ptime), m_plc(1)
    {
        // Passing null makes spandsp allocate the state, which the destructor must free. Either
        // call may return null, which Ok() reports.
        m_enc = g722_encode_init(nullptr, 64000, 0);
        m_dec = g722_decode_init(nullptr, 64000, 0);
    }
    ~G722Codec() override
    {
        if (m_enc) g722_encode_free(m_enc);
        if (m_dec) g722_decode_free(m_dec);
    }
    bool Ok() const { return m_enc && m_dec; }
    unsigned FrameSamples() const override { return m_frame; }
    pj_status_t Parse(const uint8_t* pkt, size_t size, const pj_timestamp& ts, unsigned cap, unsigned& count,
                      pjmedia_frame* frames) override
    {
        // One byte per two samples; the RTP clock runs at half the sample rate.
        return SplitFixed(pkt, size, ts, cap, count, frames, m_frame / 2, m_frame / 2, true);
    }
    pj_status_t Encode(const int16_t* pcm, size_t samples, uint8_t* out, size_t outCap, size_t& outSize) override
    {
        // g722_encode takes no output capacity, so the room is checked beforehand: 320 samples
        // need 160 bytes.
        if (samples / 2 > outCap) return PJMEDIA_CODEC_EPCMTOOSHORT;
        const int n = g722_encode(m_enc, out, pcm, static_cast<int>(samples));
        if (n < 0 || static_cast<size_t>(n) > outCap) return PJMEDIA_CODEC_EFAILED;
        outSize = static_cast<size_t>(n);
        return PJ_SUCCESS;
    }
    pj_status_t Decode(const uint8_t* data, size_t size, uint32_t, int16_t* pcm, size_t pcmCap,
                       size_t& samples) override
    {
        // Each byte becomes two samples, so a 160-byte frame needs room for 320; g722_decode is
        // not told the capacity either.
        if (size * 2 > pcmCap) return PJMEDIA_CODEC_EFRMTOOSHORT;
        const int n = g722_decode(m_dec, pcm, data, static_cast<int>(size));
        if (n < 0 || static_cast<size_t>(n) > pcmCap) return PJMEDIA_CODEC_EFAILED;
        samples = static_cast<size_t>(n);
        m_plc.Good(pcm, samples);
        return PJ_SUCCESS;
    }
    pj_status_t Recover(int16_t* pcm, size_t pcmCap, size_t& samples) override
    {
        // Concealment comes from the PLC alone; the decoder state is not advanced for a lost
        // frame.
        return m_plc.Recover(pcm, pcmCap, m_frame, samples);
    }

private:
    unsigned m_frame;
    g722_encode_state_t* m_enc = nullptr;
    g722_decode_state_t* m_dec = nullptr;
    Concealer m_plc;
};

// A range check is enough here, since at 16 samples per millisecond any whole frame time gives a
// whole, even sample count.
std::unique_ptr<ICodecImpl> MakeG722(const CodecDesc&, const pjmedia_codec_param& p)
{
    const unsigned ptime = p.info.frm_ptime;
    if (ptime < 5 || ptime > 200) return nullptr;
    auto c = std::make_unique<G722Codec>(ptime);
    if (!c->Ok()) return nullptr;
    return c;
}

}  // namespace
}  // namespace PjMediaCore

// 16000 is the audio rate, which FindDesc and COpen compare; the 8000 Hz RTP clock shows up only
// in the timestamp step used by Parse.
extern "C" pj_status_t pjmedia_codec_g722_init(pjmedia_endpt* endpt)
{
    using namespace PjMediaCore;
    return RegisterBuiltinFactory(endpt, "g722", {{"G722", PJMEDIA_RTP_PT_G722, 16000, 1, 64000, 160}}, &MakeG722);
}
