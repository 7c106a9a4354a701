// PCMU and PCMA (RFC 3551 payload types 0 and 8) and L16 in network byte order.
#include <arpa/inet.h>

#include <cstring>

#include "PjMediaCore/BuiltinCodec.h"
#include "Utils/Core/G711.h"

namespace PjMediaCore {
namespace {

// Each sample is one byte on the wire at 8000 Hz, so m_frame serves as sample count, byte count
// and RTP step at once: 160 for 20 ms.
class G711Codec final : public ICodecImpl
{
public:
    G711Codec(bool ulaw, unsigned ptime) : m_ulaw(ulaw), m_frame(8 * ptime), m_plc(1) {}
    unsigned FrameSamples() const override { return m_frame; }
    pj_status_t Parse(const uint8_t* pkt, size_t size, const pj_timestamp& ts, unsigned cap, unsigned& count,
                      pjmedia_frame* frames) override
    {
        // A short last chunk is allowed because each byte decodes by itself; Decode takes any size
        // that fits.
        return SplitFixed(pkt, size, ts, cap, count, frames, m_frame, m_frame, true);
    }
    pj_status_t Encode(const int16_t* pcm, size_t samples, uint8_t* out, size_t outCap, size_t& outSize) override
    {
        // LinearToG711 is given no output capacity, so this check is what keeps it within out.
        if (samples > outCap) return PJMEDIA_CODEC_EPCMTOOSHORT;
        Utils::LinearToG711(m_ulaw, pcm, samples, out);
        outSize = samples;
        return PJ_SUCCESS;
    }
    pj_status_t Decode(const uint8_t* data, size_t size, uint32_t, int16_t* pcm, size_t pcmCap,
                       size_t& samples) override
    {
        if (size > pcmCap) return PJMEDIA_CODEC_EFRMTOOSHORT;
        Utils::G711ToLinear(m_ulaw, data, size, pcm);
        samples = size;
        // Feeds the concealer the decoded audio that Recover continues from when a frame is lost.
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

// Accepts 5 to 200 ms when that gives a whole number of samples. At 44100 Hz, 20 ms is 882 samples
// and passes, but 5 ms would be 220.5 and is refused. The lower limit also keeps FrameSamples()
// above zero, which CEncode divides by.
bool PtimeFits(unsigned rate, unsigned ptime)
{
    return ptime >= 5 && ptime <= 200 && (uint64_t(rate) * ptime) % 1000 == 0;
}

// Returning null makes COpen answer PJMEDIA_CODEC_EUNSUP. The payload type in the table row picks
// the law: PCMU's selects u-law, any other A-law.
std::unique_ptr<ICodecImpl> MakeG711(const CodecDesc& d, const pjmedia_codec_param& p)
{
    if (!PtimeFits(8000, p.info.frm_ptime)) return nullptr;
    return std::make_unique<G711Codec>(d.pt == PJMEDIA_RTP_PT_PCMU, p.info.frm_ptime);
}

// L16: 16-bit samples, network byte order on the wire.
class L16Codec final : public ICodecImpl
{
public:
    // m_frame counts the samples of all channels. Multiplying before dividing keeps it exact:
    // 44100 * 2 * 20 / 1000 = 1764, that is 882 per channel.
    L16Codec(unsigned rate, unsigned channels, unsigned ptime)
        : m_channels(channels), m_frame(rate * channels * ptime / 1000), m_plc(channels)
    {
    }
    unsigned FrameSamples() const override { return m_frame; }
    pj_status_t Parse(const uint8_t* pkt, size_t size, const pj_timestamp& ts, unsigned cap, unsigned& count,
                      pjmedia_frame* frames) override
    {
        // A packet must hold whole channel groups, 4 bytes each in stereo. As m_frame is a
        // multiple of the channel count, a shorter last frame then also ends on a group boundary.
        if (size % (2 * m_channels)) return PJMEDIA_CODEC_EFRMINLEN;
        // Frame length is in bytes, but the RTP clock counts sample instants, not channels: 44.1
        // kHz stereo at 20 ms steps 3528 bytes and 882 ticks.
        return SplitFixed(pkt, size, ts, cap, count, frames, m_frame * 2, m_frame / m_channels, true);
    }
    pj_status_t Encode(const int16_t* pcm, size_t samples, uint8_t* out, size_t outCap, size_t& outSize) override
    {
        if (samples * 2 > outCap) return PJMEDIA_CODEC_EPCMTOOSHORT;
        for (size_t i = 0; i < samples; ++i) {
            const uint16_t v = htons(static_cast<uint16_t>(pcm[i]));
            // memcpy is used because the byte buffer need not be aligned for 16-bit access; Decode
            // reads the same way.
            std::memcpy(out + 2 * i, &v, 2);
        }
        outSize = samples * 2;
        return PJ_SUCCESS;
    }
    pj_status_t Decode(const uint8_t* data, size_t size, uint32_t, int16_t* pcm, size_t pcmCap,
                       size_t& samples) override
    {
        // Repeats the test in Parse because the size comes from the caller's frame, and a partial
        // group would shift the channels against each other.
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

// Rate and channels come from the table row, which COpen has already compared with param; only the
// frame time is the caller's choice.
std::unique_ptr<ICodecImpl> MakeL16(const CodecDesc& d, const pjmedia_codec_param& p)
{
    if (!PtimeFits(d.clockRate, p.info.frm_ptime)) return nullptr;
    return std::make_unique<L16Codec>(d.clockRate, d.channels, p.info.frm_ptime);
}

}  // namespace

}  // namespace PjMediaCore

using namespace PjMediaCore;

// The last number in each row is the byte size of a 20 ms frame: 8000 / 50 = 160 samples of one
// byte. The frame time itself stays at CodecDesc's default of 20.
extern "C" pj_status_t pjmedia_codec_g711_init(pjmedia_endpt* endpt)
{
    Utils::PrepareG711Tables();  // on the registering thread, not on the audio path
    return RegisterBuiltinFactory(endpt, "g711",
                                  {{"PCMU", PJMEDIA_RTP_PT_PCMU, 8000, 1, 64000, 160},
                                   {"PCMA", PJMEDIA_RTP_PT_PCMA, 8000, 1, 64000, 160}},
                                  &MakeG711);
}

// All rows share the name L16, so FindDesc tells them apart by rate and channel count; each pair
// may therefore occur only once.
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
        // Bytes of a 20 ms frame, as a second holds 50 of them: 44100 * 2 * 2 / 50 = 3528 for
        // stereo at 44.1 kHz. The bit rate for that row is 44100 * 2 * 16 = 1411200.
        const unsigned bytes20 = r.rate * r.ch * 2 / 50;
        d.push_back({"L16", r.pt, r.rate, r.ch, r.rate * r.ch * 16, bytes20});
    }
    return RegisterBuiltinFactory(endpt, "l16", std::move(d), &MakeL16);
}
