/*
 * Wraps the C interface of libopus: encoder, decoder, packet parser and repacketizer. The codec
 * states live in byte buffers owned by the objects and are cast to the library's types for each
 * call. Negative library codes become an Error with the name of the call; constructors and Ctl
 * throw it, the other operations return it in a Result. Frames here count the samples of all
 * channels together, while libopus counts per channel, so Encode and Decode convert. Successful
 * calls feed the statistics that StatsText prints.
 */
#include "Opus/OpusCpp.h"

#include <opus.h>

#include <algorithm>

#include <boost/format.hpp>

#include "ESS/Exception.h"

namespace Opus {

namespace {

std::string CodeText(int code)
{
    switch (code) {
    case OPUS_BAD_ARG: return "OPUS_BAD_ARG";
    case OPUS_BUFFER_TOO_SMALL: return "OPUS_BUFFER_TOO_SMALL";
    case OPUS_INTERNAL_ERROR: return "OPUS_INTERNAL_ERROR";
    case OPUS_INVALID_PACKET: return "OPUS_INVALID_PACKET";
    case OPUS_UNIMPLEMENTED: return "OPUS_UNIMPLEMENTED";
    case OPUS_INVALID_STATE: return "OPUS_INVALID_STATE";
    case OPUS_ALLOC_FAIL: return "OPUS_ALLOC_FAIL";
    // Keeps the number, so a code missing from the list can still be looked up.
    default: return "Unknown Opus error (" + std::to_string(code) + ")";
    }
}

// Throws the failure of code (negative) as Result::Exception.
[[noreturn]] void ThrowCode(int code, const std::string& operation, const ESS::CppLocation& where)
{
    Result r(Error(code, operation), where, std::wstring());
    r.Err().Throw(where, std::wstring(), r.ErrorPtr());
    __builtin_unreachable();  // Throw never returns
}

// Whole numbers enter boost::format as finished text, so no locale can add digit grouping.
std::string Num(long long v) { return std::to_string(v); }

// "avg/min/max a/b/c bytes"
std::string ByteText(const Statistic& s)
{
    if (s.Empty()) return "-//-";
    return (boost::format("avg/min/max %s/%s/%s bytes") % Num(s.Average()) % Num(s.Min()) % Num(s.Max())).str();
}

// "n frames x avg. a (min/max) samples"
std::string SampleText(const Statistic& s)
{
    if (s.Empty()) return "-//-";
    return (boost::format("%s frames x avg. %s (%s/%s) samples") % Num(s.Count()) % Num(s.Average()) %
            Num(s.Min()) % Num(s.Max()))
        .str();
}

// Bytes of 16-bit PCM per coded byte.
std::string RatioText(const Statistic& samples, const Statistic& bytes)
{
    // The sum is tested as well, because recorded sizes of 0 would lead to a division by zero.
    // Example: 320 samples in 40 bytes give 2 * 320 / 40 = 16.
    if (samples.Empty() || bytes.Empty() || bytes.Sum() == 0) return "-//-";
    const double r = 2.0 * double(samples.Sum()) / double(bytes.Sum());
    return (boost::format("ration %s") % r).str();
}

} // namespace

Error::Error(int code, const std::string& operation) : m_code(code)
{
    // Zero and positive codes mean success in libopus and must not get here; ToResult sorts them
    // out first.
    ESS_ASSERT(code < 0);
    m_text = CodeText(code);
    if (!operation.empty()) m_text += " for method '" + operation + "'";
}

Result ToResult(int code, const std::string& operation)
{
    if (code >= 0) return Result();
    return Result(Error(code, operation), ESS_HERE, std::wstring());
}

// ---------------------------------------------------------------- encoder

Encoder::Encoder(const EncoderParams& params)
{
    // A channel count other than 2 gets the mono size, so the buffer has a valid size in any case.
    // opus_encoder_init then refuses a count that is neither 1 nor 2, and that is thrown before
    // the assertion below.
    m_handle.assign(opus_encoder_get_size(int(params.m_chCount == 2 ? 2 : 1)), 0);
    auto* st = reinterpret_cast<OpusEncoder*>(m_handle.data());
    const int rc = opus_encoder_init(st, opus_int32(params.m_sampleRate), int(params.m_chCount),
                                     OPUS_APPLICATION_VOIP);
    if (rc < 0) ThrowCode(rc, "opus_encoder_init", ESS_HERE);
    m_chCount = params.m_chCount;
    ESS_ASSERT(params.m_chCount == 1 || params.m_chCount == 2);

    // Settings need an initialised state, so they follow opus_encoder_init. The first one refused
    // throws out of the constructor, and no half-configured encoder is left.
    Ctl(OPUS_SET_SIGNAL_REQUEST, OPUS_SIGNAL_VOICE);
    Ctl(OPUS_SET_FORCE_CHANNELS_REQUEST, 1);  // mono on the wire, also for a 2-channel stream
    Ctl(OPUS_SET_COMPLEXITY_REQUEST, params.m_complexity);
    Ctl(OPUS_SET_INBAND_FEC_REQUEST, params.m_fec ? 1 : 0);
    // libopus adds FEC data just when the expected loss is above 0, so m_fec has no effect with a
    // loss of 0.
    Ctl(OPUS_SET_PACKET_LOSS_PERC_REQUEST, params.m_lossPerc);
    Ctl(OPUS_SET_DTX_REQUEST, params.m_dtx ? 1 : 0);
    Ctl(OPUS_SET_PREDICTION_DISABLED_REQUEST, params.m_predictionDisabled ? 1 : 0);
    // Without a value libopus chooses the bitrate itself.
    if (params.m_bitrate) Ctl(OPUS_SET_BITRATE_REQUEST, *params.m_bitrate);
    Ctl(OPUS_SET_VBR_REQUEST, params.m_vbr ? 1 : 0);
}

void Encoder::Ctl(int request, int value)
{
    // opus_encoder_ctl is variadic and reads an opus_int32, so the argument must have exactly that
    // type; no prototype would convert it.
    const int rc = opus_encoder_ctl(reinterpret_cast<OpusEncoder*>(m_handle.data()), request, opus_int32(value));
    if (rc < 0) ThrowCode(rc, "opus_encoder_ctl", ESS_HERE);
}

void Encoder::Ctl(int request, int* answer)
{
    ESS_ASSERT(answer != nullptr);
    // The library writes through an opus_int32 pointer, so a local of that type takes the answer.
    // The caller's variable stays unchanged when the request fails.
    opus_int32 v = 0;
    const int rc = opus_encoder_ctl(reinterpret_cast<OpusEncoder*>(m_handle.data()), request, &v);
    if (rc < 0) ThrowCode(rc, "opus_encoder_ctl", ESS_HERE);
    *answer = int(v);
}

// The counterpart of Ctl that returns a refused setting instead of throwing, so the caller can go
// on with the encoder.
Result Encoder::CtlResult(int request, int value)
{
    const int rc = opus_encoder_ctl(reinterpret_cast<OpusEncoder*>(m_handle.data()), request, opus_int32(value));
    return ToResult(rc, "opus_encoder_ctl");
}

ResultUInt Encoder::Encode(const KtDsp::RawFrame<short>& frameIn, unsigned char* out, unsigned outSize)
{
    ESS_ASSERT(frameIn.IsValid() && (outSize > 0));
    // A 20 ms stereo frame at 48000 Hz has m_count 1920, and libopus is told 1920 / 2 = 960. m_in
    // still records 1920, so the ratio covers the PCM of both channels.
    const int n = opus_encode(reinterpret_cast<OpusEncoder*>(m_handle.data()), frameIn.m_pFrame,
                              int(frameIn.m_count / m_chCount), out, opus_int32(outSize));
    if (n < 0) return ResultUInt(Error(n, "opus_encode"), ESS_HERE, std::wstring());
    m_in.Add(int(frameIn.m_count));
    m_out.Add(n);
    return ResultUInt(unsigned(n));
}

ResultText Encoder::GetCtlDump()
{
    static const struct { int request; const char* name; } c_items[] = {
        {OPUS_GET_INBAND_FEC_REQUEST, "INBAND_FEC"},
        {OPUS_GET_PACKET_LOSS_PERC_REQUEST, "PACKET_LOSS_PERC"},
        {OPUS_GET_COMPLEXITY_REQUEST, "COMPLEXITY"},
        {OPUS_GET_DTX_REQUEST, "DTX"},
        {OPUS_GET_BITRATE_REQUEST, "BITRATE"},
        {OPUS_GET_VBR_REQUEST, "VBR"},
        {OPUS_GET_VBR_CONSTRAINT_REQUEST, "VBR_CONSTRAINT"},
        {OPUS_GET_MAX_BANDWIDTH_REQUEST, "MAX_BANDWIDTH"},
        {OPUS_GET_PREDICTION_DISABLED_REQUEST, "PREDICTION_DISABLED"},
    };
    // Ctl throws on the first request that fails; the text gathered so far is dropped and the
    // caller gets the error instead.
    try {
        std::string s;
        for (const auto& item : c_items) {
            int v = 0;
            Ctl(item.request, &v);
            s += item.name;
            s += ": " + std::to_string(v) + "; ";
        }
        return ResultText(s);
    } catch (const Result::Exception& e) {
        return ResultText(e);
    }
}

std::string Encoder::StatsText() const
{
    return "in: " + SampleText(m_in) + "\nout: " + ByteText(m_out) + "\nratio " + RatioText(m_in, m_out) + "\n";
}

// ---------------------------------------------------------------- decoder

Decoder::Decoder(unsigned sampleRate, unsigned chCount)
{
    // As in the encoder, a wrong channel count is refused by the init call and thrown before the
    // assertion.
    m_handle.assign(opus_decoder_get_size(int(chCount == 2 ? 2 : 1)), 0);
    const int rc = opus_decoder_init(reinterpret_cast<OpusDecoder*>(m_handle.data()), opus_int32(sampleRate),
                                     int(chCount));
    if (rc < 0) ThrowCode(rc, "opus_decoder_init", ESS_HERE);
    m_chCount = chCount;
    ESS_ASSERT(chCount == 1 || chCount == 2);
}

Result Decoder::Decode(const unsigned char* data, unsigned len, KtDsp::RawFrame<short>& frameOut, bool fec)
{
    ESS_ASSERT(frameOut.IsValid());
    // Null data asks libopus to conceal a lost packet, and the length must then be 0. For
    // concealment and for fec the room in frameOut must match the missing duration exactly. On
    // entry m_count is the room for all channels: 1920 in stereo is passed as 960.
    const int samples = opus_decode(reinterpret_cast<OpusDecoder*>(m_handle.data()), data,
                                    data ? opus_int32(len) : 0, frameOut.m_pFrame,
                                    int(frameOut.m_count / m_chCount), fec ? 1 : 0);
    if (samples < 0) return Result(Error(samples, "opus_decode"), ESS_HERE, std::wstring());
    ESS_ASSERT((int)frameOut.m_count >= samples);
    // From here on m_count is the decoded length over all channels: 960 samples of stereo give
    // 1920. After a failed decode it keeps the old value.
    frameOut.m_count = unsigned(samples) * m_chCount;
    m_in.Add(int(len));
    m_out.Add(samples);
    return Result();
}

std::string Decoder::StatsText() const
{
    return "in: " + ByteText(m_in) + "\nout: " + SampleText(m_out) + "\nratio " + RatioText(m_out, m_in) + "\n";
}

// ---------------------------------------------------------------- parse

Result Parse(const unsigned char* data, unsigned len, ParseResult& out)
{
    unsigned char toc = 0;
    // 48 is the most a packet can hold: 120 ms in frames of 2.5 ms.
    const unsigned char* frames[48];
    opus_int16 sizes[48];
    int offset = 0;
    const int count = opus_packet_parse(data, opus_int32(len), &toc, frames, sizes, &offset);
    if (count < 0) return Result(Error(count, "opus_packet_parse"), ESS_HERE, std::wstring());
    // The result is filled after the check, so a bad packet leaves it untouched. The frame
    // pointers from libopus lie inside data, so the packet buffer must outlive their use.
    out.m_toc = toc;
    out.m_payloadOffset = offset;
    out.m_parsedFrames.resize(unsigned(count));
    for (int i = 0; i < count; ++i) out.m_parsedFrames[unsigned(i)] = ParsedFrame{frames[i], sizes[i]};
    return Result();
}

unsigned SamplesPerFrame48k(const unsigned char* data)
{
    ESS_ASSERT(data != nullptr);
    // Reads just the first byte of the packet. The rate is fixed, so the answer measures duration:
    // 960 is 20 ms.
    return unsigned(opus_packet_get_samples_per_frame(data, 48000));
}

bool HasFecData(const unsigned char* data, unsigned len)
{
    // A packet of one byte has no frame data that could hold the flags.
    if (!data || len < 2) return false;
    const unsigned config = data[0] >> 3;
    if (config >= 16) return false;  // CELT only: no SILK layer
    unsigned char toc = 0;
    const unsigned char* frames[48];
    opus_int16 sizes[48];
    // The parser finds where the first frame starts, whatever length fields come before it. An
    // empty first frame is refused here because its first byte is read below.
    if (opus_packet_parse(data, opus_int32(len), &toc, frames, sizes, nullptr) < 1 || sizes[0] < 1) return false;
    // The SILK header's first symbols are equiprobable bits, so they are the leading
    // bits of the frame: per channel a VAD flag for each 20 ms SILK frame (one for
    // 10 and 20 ms, two for 40, three for 60), then the LBRR flag.
    const unsigned silkFrames = std::max(1u, SamplesPerFrame48k(data) / 960);
    const unsigned b = frames[0][0];
    // One SILK frame puts the flag at bit 6, after one VAD bit; three put it at bit 4. A 10 ms
    // packet gives 480 / 960 = 0 and is raised to 1.
    const bool mid = (b >> (7 - silkFrames)) & 1;
    // Looked at just when the stereo bit of the first byte is set. The side channel's bits follow
    // the mid channel's: with one SILK frame its flag is bit 4, with three it is bit 0, so the
    // first byte suffices.
    const bool side = (data[0] & 0x4) && ((b >> (6 - 2 * silkFrames)) & 1);
    return mid || side;
}

Repacketizer::Repacketizer() : m_state(opus_repacketizer_get_size(), 0) {}

ResultUInt Repacketizer::Extract(const unsigned char* data, unsigned len, int begin, int end,
                                 unsigned char* out, unsigned outSize)
{
    // Starting afresh forgets the packet of the previous call, so one object can serve many
    // packets. The repacketizer keeps pointers into data, not copies, so data must stay intact
    // until the output is written.
    auto* rp = opus_repacketizer_init(reinterpret_cast<OpusRepacketizer*>(m_state.data()));
    const int rc = opus_repacketizer_cat(rp, data, opus_int32(len));
    if (rc < 0) return ResultUInt(Error(rc, "opus_repacketizer_cat"), ESS_HERE, std::wstring());
    // Writes a packet of the frames from begin up to but not including end: 1 and 2 give the
    // second frame alone. A range outside the packet or too small an output comes back as an
    // error.
    const opus_int32 n = opus_repacketizer_out_range(rp, begin, end, out, opus_int32(outSize));
    if (n < 0) return ResultUInt(Error(int(n), "opus_repacketizer_out_range"), ESS_HERE, std::wstring());
    return ResultUInt(unsigned(n));
}

} // namespace Opus
