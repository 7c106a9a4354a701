// PCMU and PCMA (RFC 3551 payload types 0 and 8) and L16 in network byte order.
#include <arpa/inet.h>

#include <cstring>

#include "PjMediaCore/BuiltinCodec.h"
#include "PjMediaCore/G711.h"

namespace PjMediaCore {
namespace {

// Companding by the segment rule: mu-law on the 14-bit magnitude with bias 33
// and clip 8159; A-law on the 13-bit magnitude.
uint8_t UlawOf(int pcm)
{
    int v = pcm >> 2;  // 14-bit
    uint8_t mask = 0xFF;
    if (v < 0) {
        v = -v;
        mask = 0x7F;
    }
    if (v > 8159) v = 8159;
    v += 33;
    int seg = 0;
    for (int end = 0x3F; seg < 8 && v > end; ++seg) end = (end << 1) | 1;
    if (seg >= 8) return 0x7F ^ mask;  // beyond the last segment: the largest code
    const uint8_t code = static_cast<uint8_t>((seg << 4) | ((v >> (seg + 1)) & 0x0F));
    return code ^ mask;
}

int LinearOfUlaw(uint8_t code)
{
    const int u = ~code & 0xFF;
    int t = ((u & 0x0F) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    return (u & 0x80) ? (0x84 - t) : (t - 0x84);
}

uint8_t AlawOf(int pcm)
{
    int v = pcm >> 3;  // 13-bit
    uint8_t mask;
    if (v >= 0) {
        mask = 0xD5;
    } else {
        mask = 0x55;
        v = -v - 1;
    }
    int seg = 0;
    for (int end = 0x1F; seg < 8 && v > end; ++seg) end = (end << 1) | 1;
    uint8_t code;
    if (seg >= 8) {
        code = 0x7F;
    } else {
        code = static_cast<uint8_t>(seg << 4);
        code |= (seg < 2) ? ((v >> 1) & 0x0F) : ((v >> seg) & 0x0F);
    }
    return code ^ mask;
}

int LinearOfAlaw(uint8_t code)
{
    const int a = code ^ 0x55;
    int t = (a & 0x0F) << 4;
    const int seg = (a & 0x70) >> 4;
    if (seg == 0) t += 8;
    else if (seg == 1) t += 0x108;
    else t = (t + 0x108) << (seg - 1);
    return (a & 0x80) ? t : -t;
}

struct Tables {
    uint8_t toU[65536];
    uint8_t toA[65536];
    int16_t fromU[256];
    int16_t fromA[256];
    Tables()
    {
        for (int i = 0; i < 65536; ++i) {
            const int pcm = i - 32768;
            toU[i] = UlawOf(pcm);
            toA[i] = AlawOf(pcm);
        }
        for (int i = 0; i < 256; ++i) {
            fromU[i] = static_cast<int16_t>(LinearOfUlaw(static_cast<uint8_t>(i)));
            fromA[i] = static_cast<int16_t>(LinearOfAlaw(static_cast<uint8_t>(i)));
        }
    }
};
const Tables& T()
{
    static const Tables t;
    return t;
}

class G711Codec final : public ICodecImpl
{
public:
    G711Codec(bool ulaw, unsigned ptime) : m_ulaw(ulaw), m_frame(8 * ptime), m_plc(1) {}
    unsigned FrameSamples() const override { return m_frame; }
    pj_status_t Parse(const uint8_t* pkt, size_t size, const pj_timestamp& ts, unsigned cap, unsigned& count,
                      pjmedia_frame* frames) override
    {
        return SplitFixed(pkt, size, ts, cap, count, frames, m_frame, m_frame, true);
    }
    pj_status_t Encode(const int16_t* pcm, size_t samples, uint8_t* out, size_t outCap, size_t& outSize) override
    {
        if (samples > outCap) return PJMEDIA_CODEC_EPCMTOOSHORT;
        const uint8_t* table = m_ulaw ? T().toU : T().toA;
        for (size_t i = 0; i < samples; ++i) out[i] = table[static_cast<uint16_t>(pcm[i]) ^ 0x8000];
        outSize = samples;
        return PJ_SUCCESS;
    }
    pj_status_t Decode(const uint8_t* data, size_t size, uint32_t, int16_t* pcm, size_t pcmCap,
                       size_t& samples) override
    {
        if (size > pcmCap) return PJMEDIA_CODEC_EFRMTOOSHORT;
        const int16_t* table = m_ulaw ? T().fromU : T().fromA;
        for (size_t i = 0; i < size; ++i) pcm[i] = table[data[i]];
        samples = size;
        m_plc.Good(pcm, samples);
        return PJ_SUCCESS;
    }
    pj_status_t Recover(int16_t* pcm, size_t pcmCap, size_t& samples) override
    {
        return m_plc.Recover(pcm, pcmCap, m_frame, samples);
    }

private:
    bool m_ulaw;
    unsigned m_frame;
    Concealer m_plc;
};

bool PtimeFits(unsigned rate, unsigned ptime)
{
    return ptime >= 5 && ptime <= 200 && (uint64_t(rate) * ptime) % 1000 == 0;
}

std::unique_ptr<ICodecImpl> MakeG711(const CodecDesc& d, const pjmedia_codec_param& p)
{
    if (!PtimeFits(8000, p.info.frm_ptime)) return nullptr;
    return std::make_unique<G711Codec>(d.pt == PJMEDIA_RTP_PT_PCMU, p.info.frm_ptime);
}

// L16: 16-bit samples, network byte order on the wire.
class L16Codec final : public ICodecImpl
{
public:
    L16Codec(unsigned rate, unsigned channels, unsigned ptime)
        : m_channels(channels), m_frame(rate * channels * ptime / 1000), m_plc(channels)
    {
    }
    unsigned FrameSamples() const override { return m_frame; }
    pj_status_t Parse(const uint8_t* pkt, size_t size, const pj_timestamp& ts, unsigned cap, unsigned& count,
                      pjmedia_frame* frames) override
    {
        if (size % (2 * m_channels)) return PJMEDIA_CODEC_EFRMINLEN;
        return SplitFixed(pkt, size, ts, cap, count, frames, m_frame * 2, m_frame / m_channels, true);
    }
    pj_status_t Encode(const int16_t* pcm, size_t samples, uint8_t* out, size_t outCap, size_t& outSize) override
    {
        if (samples * 2 > outCap) return PJMEDIA_CODEC_EPCMTOOSHORT;
        for (size_t i = 0; i < samples; ++i) {
            const uint16_t v = htons(static_cast<uint16_t>(pcm[i]));
            std::memcpy(out + 2 * i, &v, 2);
        }
        outSize = samples * 2;
        return PJ_SUCCESS;
    }
    pj_status_t Decode(const uint8_t* data, size_t size, uint32_t, int16_t* pcm, size_t pcmCap,
                       size_t& samples) override
    {
        if (size % (2 * m_channels)) return PJMEDIA_CODEC_EFRMINLEN;
        if (size / 2 > pcmCap) return PJMEDIA_CODEC_EFRMTOOSHORT;
        samples = size / 2;
        for (size_t i = 0; i < samples; ++i) {
            uint16_t v;
            std::memcpy(&v, data + 2 * i, 2);
            pcm[i] = static_cast<int16_t>(ntohs(v));
        }
        m_plc.Good(pcm, samples);
        return PJ_SUCCESS;
    }
    pj_status_t Recover(int16_t* pcm, size_t pcmCap, size_t& samples) override
    {
        return m_plc.Recover(pcm, pcmCap, m_frame, samples);
    }

private:
    unsigned m_channels;
    unsigned m_frame;
    Concealer m_plc;
};

std::unique_ptr<ICodecImpl> MakeL16(const CodecDesc& d, const pjmedia_codec_param& p)
{
    if (!PtimeFits(d.clockRate, p.info.frm_ptime)) return nullptr;
    return std::make_unique<L16Codec>(d.clockRate, d.channels, p.info.frm_ptime);
}

}  // namespace

uint8_t LinearToUlaw(int16_t pcm) { return T().toU[static_cast<uint16_t>(pcm) ^ 0x8000]; }
int16_t UlawToLinear(uint8_t code) { return T().fromU[code]; }
uint8_t LinearToAlaw(int16_t pcm) { return T().toA[static_cast<uint16_t>(pcm) ^ 0x8000]; }
int16_t AlawToLinear(uint8_t code) { return T().fromA[code]; }

}  // namespace PjMediaCore

using namespace PjMediaCore;

extern "C" pj_status_t pjmedia_codec_g711_init(pjmedia_endpt* endpt)
{
    T();  // build the tables on the registering thread, not on the audio path
    return RegisterBuiltinFactory(endpt, "g711",
                                  {{"PCMU", PJMEDIA_RTP_PT_PCMU, 8000, 1, 64000, 160},
                                   {"PCMA", PJMEDIA_RTP_PT_PCMA, 8000, 1, 64000, 160}},
                                  &MakeG711);
}

extern "C" pj_status_t pjmedia_codec_l16_init(pjmedia_endpt* endpt, unsigned options)
{
    (void)options;
    std::vector<CodecDesc> d;
    struct Row {
        unsigned rate, ch, pt;
    };
    const Row rows[] = {{44100, 2, PJMEDIA_RTP_PT_L16_2},           {44100, 1, PJMEDIA_RTP_PT_L16_1},
                        {8000, 1, PJMEDIA_RTP_PT_L16_8KHZ_MONO},    {8000, 2, PJMEDIA_RTP_PT_L16_8KHZ_STEREO},
                        {16000, 1, PJMEDIA_RTP_PT_L16_16KHZ_MONO},  {16000, 2, PJMEDIA_RTP_PT_L16_16KHZ_STEREO},
                        {32000, 1, PJMEDIA_RTP_PT_L16_32KHZ_MONO},  {32000, 2, PJMEDIA_RTP_PT_L16_32KHZ_STEREO},
                        {48000, 1, PJMEDIA_RTP_PT_L16_48KHZ_MONO},  {48000, 2, PJMEDIA_RTP_PT_L16_48KHZ_STEREO}};
    for (const Row& r : rows) {
        const unsigned bytes20 = r.rate * r.ch * 2 / 50;
        d.push_back({"L16", r.pt, r.rate, r.ch, r.rate * r.ch * 16, bytes20});
    }
    return RegisterBuiltinFactory(endpt, "l16", std::move(d), &MakeL16);
}
