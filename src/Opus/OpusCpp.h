#pragma once
// Object layer over libopus: every Opus call of the program goes through here.
// Encoder and decoder own their libopus state in a buffer of their own (libopus's
// allocating constructors are not used) and keep two running statistics each.
// Threads: no lock inside; the owner decides which thread uses an object.
#include <optional>
#include <string>
#include <vector>

#include "KtDsp/RawFrame.h"
#include "Utils/Core/Result.h"
#include "Utils/Core/StatisticElement.h"

namespace Opus {

// A negative libopus return code with the operation that gave it.
class Error
{
public:
    // Fatal "code < 0" for a code that is not an error.
    Error(int code, const std::string& operation);

    int Code() const { return m_code; }
    // "OPUS_BAD_ARG" .. "OPUS_ALLOC_FAIL" or "Unknown Opus error (<code>)", then
    // " for method '<operation>'" when the operation is named.
    const std::string& Text() const { return m_text; }

private:
    int m_code;
    std::string m_text;
};

using Result = Utils::Result<Error, 0>;
using ResultUInt = Utils::ResultTx<unsigned int, Error, 0>;
using ResultText = Utils::ResultTx<std::string, Error, 0>;

// code >= 0: success; else a failure at the place of this conversion.
Result ToResult(int code, const std::string& operation);

using Statistic = Utils::StatisticElement<int, long long, unsigned int>;

struct EncoderParams
{
    unsigned m_sampleRate = 48000;
    unsigned m_chCount = 1;   // 1 or 2
    bool m_fec = false;
    int m_complexity = 5;
    int m_lossPerc = 0;
    bool m_dtx = false;
    bool m_predictionDisabled = false;
    std::optional<int> m_bitrate;  // empty: the bitrate request is not sent
    bool m_vbr = true;
};

class Encoder
{
public:
    using Handle = std::vector<unsigned char>;

    // Voice signal, always coded mono, then the params' settings. Throws
    // Result::Exception when libopus refuses a rate, channel count or setting.
    explicit Encoder(const EncoderParams& params);

    // One opus_encoder_ctl; a refusal throws Result::Exception naming "opus_encoder_ctl".
    void Ctl(int request, int value);
    void Ctl(int request, int* answer);
    // The same, answering a failure instead of throwing (used between frames).
    Result CtlResult(int request, int value);

    // Encodes frameIn (frameIn.m_count / channels samples per channel) into out, at
    // most outSize bytes. A failure leaves the statistics unchanged. No allocation.
    ResultUInt Encode(const KtDsp::RawFrame<short>& frameIn, unsigned char* out, unsigned outSize);

    // "INBAND_FEC: 1; PACKET_LOSS_PERC: 15; ... PREDICTION_DISABLED: 0; "
    ResultText GetCtlDump();

    // "in: <samples>\nout: <bytes>\nratio <ratio>\n" ("-//-" for parts without data).
    std::string StatsText() const;

    unsigned Channels() const { return m_chCount; }

private:
    Handle m_handle;
    Statistic m_in;    // samples (all channels) per encoded frame
    Statistic m_out;   // bytes per packet
    unsigned m_chCount;
};

class Decoder
{
public:
    using Handle = std::vector<unsigned char>;

    // Throws Result::Exception when libopus refuses; chCount must be 1 or 2.
    Decoder(unsigned sampleRate, unsigned chCount);

    // Decodes one packet (fec: its in-band redundancy), or with a null data conceals
    // one lost frame. The whole capacity of frameOut is offered; on success its m_count
    // becomes the samples decoded (all channels). A failure leaves frame and
    // statistics unchanged. No allocation.
    Result Decode(const unsigned char* data, unsigned len, KtDsp::RawFrame<short>& frameOut, bool fec);

    // "in: <bytes>\nout: <samples>\nratio <ratio>\n".
    std::string StatsText() const;

    unsigned Channels() const { return m_chCount; }

private:
    Handle m_handle;
    Statistic m_in;    // bytes per decoded packet
    Statistic m_out;   // samples per channel per decoded frame
    unsigned m_chCount;
};

struct ParsedFrame
{
    const unsigned char* m_data = nullptr;  // inside the caller's packet
    short m_size = 0;
};

// Reused by every parse: capacity for 48 frames is reserved up front.
struct ParseResult
{
    ParseResult() { m_parsedFrames.reserve(48); }

    unsigned char m_toc = 0;
    int m_payloadOffset = 0;
    std::vector<ParsedFrame> m_parsedFrames;
};

// Splits a packet into its frames (at most 48). A failure names "opus_packet_parse"
// and leaves out unchanged. No allocation after the first use of out.
Result Parse(const unsigned char* data, unsigned len, ParseResult& out);

// Audio of one frame of the packet in 48 kHz samples (120 = 2.5 ms .. 2880 = 60 ms);
// the packet must hold at least its TOC byte.
unsigned SamplesPerFrame48k(const unsigned char* data);

// Whether the packet's first frame carries in-band FEC (the SILK layer's LBRR flag
// of either channel, RFC 6716 4.2.3): what a decode with FEC of this packet
// recovers; without it libopus conceals instead. False for CELT-only and for
// packets that do not parse.
bool HasFecData(const unsigned char* data, unsigned len);

// Builds packets from ranges of the frames of one packet (libopus repacketizer);
// its state lives inside the object, so use allocates nothing.
class Repacketizer
{
public:
    Repacketizer();

    // Frames [begin, end) of the packet into out (at most outSize bytes); the
    // packet size on success.
    ResultUInt Extract(const unsigned char* data, unsigned len, int begin, int end,
                       unsigned char* out, unsigned outSize);

private:
    std::vector<unsigned char> m_state;
};

} // namespace Opus
