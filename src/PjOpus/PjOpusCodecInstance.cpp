#include "PjOpus/PjOpusCodecInstance.h"

#include <opus.h>

#include <algorithm>
#include <cstring>

#include "Utils/Core/ExceptionInfo.h"
#include "Utils/Core/LexicalCastV2.h"
#include "Utils/Core/TimerTicks.h"

namespace PjOpus {

namespace {

using KtLogV2::StdTags::Error;
using KtLogV2::StdTags::Info;
using KtLogV2::StdTags::Warning;

RawConfigFn g_rawConfigForTest;

// The application's raw setting key as the caller handed it in with cfg (tests replace
// the look-up).
boost::optional<std::string> RawConfigValue(const OpusCodecConfig& cfg, const std::string& key)
{
    if (g_rawConfigForTest) return g_rawConfigForTest(key);
    if (key == "OpusDecodeCorruptFrameNum" && cfg.decodeCorruptFrameNum) return *cfg.decodeCorruptFrameNum;
    return boost::none;
}

const char* FrameTypeNote(int type, std::string& buf)
{
    switch (type) {
    case PJMEDIA_JB_MISSING_FRAME: return "MISSING";
    case PJMEDIA_JB_ZERO_EMPTY_FRAME: return "EMPTY";
    case PJMEDIA_JB_ZERO_PREFETCH_FRAME: return "PREFETCH";
    default: buf = "Bad " + std::to_string(type); return buf.c_str();
    }
}

const char* FecResultText(FecRecoverResult r)
{
    switch (r) {
    case FecRecoverResult::FecOk: return "OK";
    case FecRecoverResult::FecFailed: return "FecFailed";
    case FecRecoverResult::FecBadSeq: return "FecBadSeq";
    case FecRecoverResult::FecNoFrame: break;
    }
    ESS_HALT(L"No return!");
}

constexpr unsigned c_splitBufSize = 4096;
constexpr unsigned c_20ms48k = 960;       // samples of 20 ms at 48 kHz
constexpr unsigned c_maxFrame48k = 2880;  // the longest Opus frame: 60 ms
constexpr unsigned c_decodeBufSize = 1500;
constexpr unsigned c_maxParts = c_maxFrame48k / c_20ms48k;  // 20 ms entries of the longest frame
// Decodes after the last packet with FEC data during which the peer is taken to send it
// (speech pauses carry none): 10 s of 20 ms entries.
constexpr unsigned c_fecDataMemory = 500;

// Jitter-buffer entries from b to a (the numbers wrap).
int SeqDiff(int a, int b) { return int32_t(uint32_t(a) - uint32_t(b)); }

} // namespace

void SetRawConfigForTest(RawConfigFn fn) { g_rawConfigForTest = std::move(fn); }

std::string FmtpText(const pjmedia_codec_fmtp& f, const char* label);  // PjOpusCodec.cpp
bool InbandFecRequested(const OpusCodecConfig& cfg, const KtLogV2::Log& log, const pjmedia_codec_fmtp& f,
                        const char* label);                            // PjOpusCodec.cpp

Codec::Codec(const KtLogV2::Log& parent, pjmedia_codec_factory* factory, const OpusCodecConfig& cfg,
             LossCallback lossCallback)
    : m_config(cfg),
      m_log(parent, "Codec", KtLogV2::CtorMode::Generator),
      m_jbProxy(m_log, cfg),
      m_lossCallback(std::move(lossCallback)),
      m_splitBuf(c_splitBufSize),
      m_decodeBuf(c_decodeBufSize),
      m_fecTuner(m_log, cfg)
{
    m_pjCodec.codec_data = this;
    m_pjCodec.factory = factory;
    m_pjCodec.op = &m_op;
    m_op = pjmedia_codec_op{&Codec::OpInit, &Codec::OpOpen, &Codec::OpClose, &Codec::OpModify,
                            &Codec::OpParse, &Codec::OpEncode, &Codec::OpDecode, &Codec::OpRecover};
    m_extOp = PjmediaCodecExtendedOp{&Codec::OpExtDecode, &Codec::OpExtRecover, &Codec::OpExtJbGet};

    // A test facility: a value that is not an unsigned number leaves it off.
    if (auto text = RawConfigValue(m_config, "OpusDecodeCorruptFrameNum")) {
        try {
            m_corruptFrameNum = Utils::LexicalCastImpl<unsigned>(*text);
        } catch (const std::exception& e) {
            m_log.Put(Warning, L"OpusDecodeCorruptFrameNum ignored: " + Utils::ExceptionInfo(e).ToString(), true);
        }
    }
}

Codec::~Codec()
{
    if (!m_closed) Write(m_log, Error, "Destroy for open codec!");
    Write(m_log, Info, "Stats:\n" + m_stats.ToString());
    Write(m_log, Info, "Encoder stats:\n" + (m_encoder ? m_encoder->StatsText() : std::string("N/A\n")));
    Write(m_log, Info, "Decoder stats:\n" + (m_decoder ? m_decoder->StatsText() : std::string("N/A\n")));
    Write(m_log, Info, "Change FEC failures: " + std::to_string(m_fecChangeFailures));
}

Codec& Codec::Self(pjmedia_codec* codec, const char* label, bool checkOpen)
{
    ESS_ASSERT(codec != 0);
    ESS_ASSERT(codec->codec_data != 0);
    Codec* p = static_cast<Codec*>(codec->codec_data);
    p->AssertAlive("Codec.Self");
    if (checkOpen) ESS_ASSERT(!p->m_closed);
    if (label && *label && p->m_config.tracing) Write(p->m_log, Info, label);
    return *p;
}

PjmediaCodecExtendedOp* Codec::GetCodecExtendedOp(pjmedia_codec* pC)
{
    ESS_ASSERT(pC);
    if (!pC->op || pC->op->close != &Codec::OpClose) return nullptr;
    return &Self(pC, "", true).m_extOp;
}

void Codec::SetPendingBitrate(int bitrate)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pendingBitrate = bitrate;
}

pj_status_t Codec::OpInit(pjmedia_codec* codec, pj_pool_t*)
{
    Codec& c = Self(codec, "OpInit", true);
    (void)c;
    return PJ_SUCCESS;
}

pj_status_t Codec::OpOpen(pjmedia_codec* codec, pjmedia_codec_param* param)
{
    Codec& c = Self(codec, "OpOpen", true);
    ESS_ASSERT(param);
    return Guarded(&c.m_log, "OpOpen", [&] { return c.Open(*param) ? PJ_SUCCESS : PJMEDIA_CODEC_EUNSUP; });
}

pj_status_t Codec::OpClose(pjmedia_codec* codec)
{
    Codec& c = Self(codec, "OpClose", true);
    c.m_closed = true;
    return PJ_SUCCESS;
}

pj_status_t Codec::OpModify(pjmedia_codec* codec, const pjmedia_codec_param* param)
{
    Codec& c = Self(codec, "OpModify", true);
    ESS_ASSERT(param);
    return Guarded(&c.m_log, "OpModify", [&] {
        Write(c.m_log, Info, FmtpText(param->setting.dec_fmtp, "decoder") + FmtpText(param->setting.enc_fmtp, "encoder"));
        return PJMEDIA_CODEC_EUNSUP;
    });
}

pj_status_t Codec::OpParse(pjmedia_codec* codec, void* pkt, pj_size_t pkt_size, const pj_timestamp* ts,
                           unsigned* frame_cnt, pjmedia_frame frames[])
{
    Codec& p = Self(codec, "OpParse", true);
    ESS_ASSERT(p.m_clockRate);
    ESS_ASSERT(pkt && ts && frame_cnt && frames);
    return Guarded(&p.m_log, "OpParse", [&] { return p.Parse(pkt, pkt_size, *ts, *frame_cnt, frames); });
}

pj_status_t Codec::OpEncode(pjmedia_codec* codec, const pjmedia_frame* input, unsigned out_size,
                            pjmedia_frame* output)
{
    Codec& c = Self(codec, "OpEncode", true);
    ESS_ASSERT(input && input->buf);
    ESS_ASSERT(output && output->buf);
    return Guarded(&c.m_log, "OpEncode", [&] { return c.Encode(*input, out_size, *output); });
}

pj_status_t Codec::OpDecode(pjmedia_codec*, const pjmedia_frame*, unsigned, pjmedia_frame*)
{
    ESS_HALT(L"Unimplemented!");
}

pj_status_t Codec::OpRecover(pjmedia_codec*, unsigned, pjmedia_frame*)
{
    ESS_HALT(L"Unimplemented!");
}

pj_status_t Codec::OpExtDecode(CodecExtDecode* params)
{
    ESS_ASSERT(params);
    Codec& c = Self(params->m_codec, "", true);
    return Guarded(&c.m_log, "OpExtDecode", [&] { return c.Decode(*params); });
}

pj_status_t Codec::OpExtJbGet(CodecExtJbGet* params)
{
    ESS_ASSERT(params);
    Codec& c = Self(params->m_codec, "", true);
    return Guarded(&c.m_log, "OpExtJbGet", [&] {
        c.JbGet(*params);
        return PJ_SUCCESS;
    });
}

void Codec::JbGet(CodecExtJbGet& params)
{
    m_jbProxy.Get(params);
    // A lost entry whose turn the recovery of a read that found nothing already played
    // (a packet lost while its turn came) is not played again: the entry after it comes
    // in its place, so no turn is heard twice and the delay does not grow by it.
    auto played = [&] {
        if (params.m_frameType != PJMEDIA_JB_MISSING_FRAME || !m_expectedSeq) return false;
        const int back = SeqDiff(*m_expectedSeq, params.m_seq);
        return back >= 1 && back <= int(std::min(m_dryTurns, c_maxParts));
    };
    for (unsigned n = 0; n < c_maxParts && played(); ++n) {
        if (m_config.tracing) Write(m_log, Info, Fmt("seq %s already played", params.m_seq));
        --m_dryTurns;
        m_jbProxy.Get(params);
    }
    m_missingSeq.reset();
    if (params.m_frameType == PJMEDIA_JB_MISSING_FRAME) m_missingSeq = params.m_seq;
    if (params.m_frameType == PJMEDIA_JB_NORMAL_FRAME || m_missingSeq) m_dryTurns = 0;
}

pj_status_t Codec::OpExtRecover(CodecExtRecover* params)
{
    ESS_ASSERT(params);
    Codec& c = Self(params->m_codec, "", true);
    return Guarded(&c.m_log, "OpExtRecover", [&] { return c.Recover(*params); });
}

bool Codec::Open(const pjmedia_codec_param& param)
{
    m_clockRate = param.info.clock_rate;
    Write(m_log, Info, FmtpText(param.setting.dec_fmtp, "decoder") + FmtpText(param.setting.enc_fmtp, "encoder"));
    m_encoderFec = InbandFecRequested(m_config, m_log, param.setting.enc_fmtp, "encoder");
    try {
        Opus::EncoderParams ep;
        ep.m_sampleRate = param.info.clock_rate;
        ep.m_chCount = param.info.channel_cnt;
        ep.m_fec = m_encoderFec;
        ep.m_complexity = 5;
        ep.m_lossPerc = m_encoderFec ? m_config.FecLoss : 0;
        ep.m_dtx = false;
        ep.m_predictionDisabled = false;
        ep.m_bitrate = m_config.EncBitrate;
        ep.m_vbr = !m_config.CBR;
        m_encoder = std::make_unique<Opus::Encoder>(ep);
        m_log.Add(Info, "Opus Encoder({}/{}): {}", param.info.clock_rate, param.info.channel_cnt,
                  m_encoder->GetCtlDump().Val());
        m_decoder = std::make_unique<Opus::Decoder>(param.info.clock_rate, param.info.channel_cnt);
        m_waitDecoder = std::make_unique<Opus::Decoder>(*m_decoder);
        m_channels = param.info.channel_cnt;
        m_longPcm.assign(std::size_t(c_maxFrame48k) * param.info.clock_rate / 48000 * m_channels, 0);
        m_longValid = false;
        m_fecPcm.assign(m_longPcm.size(), 0);
        m_fecValid = false;
        // Room for the largest frame the jitter buffer may hold, so decoding never allocates.
        if (m_decodeBuf.size() < param.info.max_rx_frame_size) m_decodeBuf.resize(param.info.max_rx_frame_size);
        return true;
    } catch (const std::exception& e) {
        m_log.Put(Error, Utils::ExceptionInfo(e).ToString(), true);
        return false;
    }
}

pj_status_t Codec::Parse(void* pkt, pj_size_t size, const pj_timestamp& ts, unsigned& frameCnt,
                         pjmedia_frame* frames)
{
    const auto* data = static_cast<const unsigned char*>(pkt);
    if (!Opus::Parse(data, unsigned(size), m_parse).IsOk()) return PJMEDIA_CODEC_EUNSUP;
    const unsigned n = unsigned(m_parse.m_parsedFrames.size());
    if (n > 1) ++m_stats.multiFramePackets;

    auto drop = [&](const char* why) {
        if (m_stats.droppedPackets++ == 0)
            Write(m_log, Warning, Fmt("Packet dropped (%s): %s frames of %s samples at 48 kHz", why, n,
                                      Opus::SamplesPerFrame48k(data)));
        return PJMEDIA_CODEC_EUNSUP;
    };

    // The sender chooses the packet's duration (2.5 to 120 ms). The stream plays
    // up to 20 ms per jitter-buffer entry: frames of 20 ms or less are grouped
    // into 20 ms packets of their own (a shorter packet, or its rest, is one
    // shorter entry); a 40 or 60 ms frame gives one entry per 20 ms part, each
    // holding the frame, the part's number in the bit info.
    const unsigned spf = Opus::SamplesPerFrame48k(data);
    if (n == 0 || spf == 0) return drop("no frames");
    const bool longFrames = spf > c_20ms48k;
    const unsigned group = longFrames ? 1 : c_20ms48k / spf;  // frames per packet handed on
    const unsigned parts = longFrames ? spf / c_20ms48k : 1;   // entries per frame
    const unsigned packets = (n + group - 1) / group;
    const unsigned entries = packets * parts;
    if (entries > frameCnt) return drop("more frames than the stream takes");

    const unsigned step = m_clockRate * 20 / 1000;
    unsigned used = 0;
    for (unsigned k = 0; k < packets; ++k) {
        const unsigned char* buf = data;
        pj_size_t len = size;
        if (packets > 1) {
            auto r = m_repacketizer.Extract(data, unsigned(size), int(k * group), int(std::min((k + 1) * group, n)),
                                            m_splitBuf.data() + used, unsigned(m_splitBuf.size() - used));
            if (!r.IsOk()) return drop("cannot split");
            buf = m_splitBuf.data() + used;
            len = r.Val();
            used += r.Val();
        }
        for (unsigned part = 0; part < parts; ++part) {
            const unsigned i = k * parts + part;
            pjmedia_frame& f = frames[i];
            f.type = PJMEDIA_FRAME_TYPE_AUDIO;
            f.buf = const_cast<unsigned char*>(buf);
            f.size = len;
            f.timestamp.u64 = ts.u64 + pj_uint64_t(i) * step;
            f.bit_info = longFrames ? part : (i & 0xFF);
        }
    }
    frameCnt = entries;
    return PJ_SUCCESS;
}

void Codec::ApplyPendingBitrate()
{
    boost::optional<int> bitrate;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        bitrate.swap(m_pendingBitrate);
    }
    if (!bitrate) return;
    const bool ok = m_encoder->CtlResult(OPUS_SET_BITRATE_REQUEST, *bitrate).IsOk();
    m_log.Add(Info, "Set encoder bitrate '{}' {}", *bitrate, ok ? "OK" : "Failed");
}

void Codec::TuneFec()
{
    const boost::optional<int> loss = m_lossCallback(*this);
    if (!loss) return;
    const boost::optional<int> target = m_fecTuner.AddLoss(*loss);
    if (!target) return;
    const Opus::Result r = m_encoder->CtlResult(OPUS_SET_PACKET_LOSS_PERC_REQUEST, *target);
    if (!r.IsOk()) {
        if (m_fecChangeFailures == 0)
            m_log.Put(Info, Utils::LocaleStringToUnicode(Fmt("Failed to change FEC, value %s; ", *target)) + r.Err().Text(),
                      true);
        ++m_fecChangeFailures;
    } else if (m_config.tracing) {
        Write(m_log, Info, "Set Encoder FEC loss to " + std::to_string(*target) + "%");
    }
}

pj_status_t Codec::Encode(const pjmedia_frame& input, unsigned outSize, pjmedia_frame& output)
{
    ESS_ASSERT(m_encoder);
    ApplyPendingBitrate();
    TuneFec();
    output.size = 0;
    if (input.size < 2 || outSize == 0) return PJMEDIA_CODEC_EUNSUP;
    const KtDsp::RawFrame<short> in(static_cast<short*>(input.buf), unsigned(input.size / 2));
    auto r = m_encoder->Encode(in, static_cast<unsigned char*>(output.buf), outSize);
    if (!r.IsOk()) return PJMEDIA_CODEC_EUNSUP;
    output.size = r.Val();
    output.type = PJMEDIA_FRAME_TYPE_AUDIO;
    output.timestamp = input.timestamp;
    return PJ_SUCCESS;
}

void Codec::LossSeriesStep()
{
    if (m_stats.inLossSeries) {
        ++m_stats.runLength;
    } else {
        m_stats.inLossSeries = true;
        m_stats.runLength = 1;
    }
}

pj_status_t Codec::Decode(const CodecExtDecode& params)
{
    ESS_ASSERT(params.m_input && params.m_input->buf);
    ESS_ASSERT(params.m_output && params.m_output->buf);
    ESS_ASSERT(m_decoder);
    if (m_config.tracing) Write(m_log, Info, Fmt("OpExtDecode, ts %s, seq %s", params.m_ts, params.m_seq));

    const std::size_t size = params.m_input->size;
    if (m_decodeBuf.size() < size) m_decodeBuf.resize(size);  // only beyond the opened frame size
    if (size) std::memcpy(m_decodeBuf.data(), params.m_input->buf, size);
    if (m_corruptFrameNum && *m_corruptFrameNum == m_stats.decodeCalls) {
        m_log.Add(Warning, "Frame {} was corrupted in Decode()", *m_corruptFrameNum);
        std::memset(m_decodeBuf.data(), 0xFF, size);
    }

    m_fecValid = false;  // a packet arrived: what FEC recovered before it is played
    m_dueReads = 0;
    if (size) m_lastParts = std::max(1u, Opus::SamplesPerFrame48k(m_decodeBuf.data()) / c_20ms48k);
    // The peer's FEC is decoded whatever it asked us to send: its packets say what they carry.
    if (Opus::HasFecData(m_decodeBuf.data(), unsigned(size))) m_fecDataAt = m_stats.decodeCalls + 1;
    bool ok = false;
    KtDsp::RawFrame<short> out;
    if (params.m_outSize >= 2) {
        out = KtDsp::RawFrame<short>(static_cast<short*>(params.m_output->buf), params.m_outSize / 2);
        if (size && Opus::SamplesPerFrame48k(m_decodeBuf.data()) > c_20ms48k)
            ok = DecodeLongFramePart(size, params.m_input->bit_info & 0xFF, params.m_ts, out);
        else
            ok = m_decoder->Decode(m_decodeBuf.data(), unsigned(size), out, false).IsOk();
    }
    bool badSeq = false;
    if (m_expectedSeq && *m_expectedSeq != params.m_seq) {
        badSeq = true;
        if (m_config.tracing) Write(m_log, Info, Fmt("decode bad seq: has %s expected %s", params.m_seq, *m_expectedSeq));
    }
    if (m_stats.inLossSeries) {
        m_stats.lostSeries.Add(m_stats.runLength);
        m_stats.runLength = 1;
        m_stats.inLossSeries = false;
    } else {
        ++m_stats.runLength;
    }
    ++m_stats.decodeCalls;
    if (ok && !badSeq) ++m_stats.decodedOk;
    if (badSeq) ++m_stats.badSeq;
    m_expectedSeq = params.m_seq + 1;

    if (!ok) return PJMEDIA_CODEC_EUNSUP;
    params.m_output->size = 2 * out.m_count;
    params.m_output->type = PJMEDIA_FRAME_TYPE_AUDIO;
    params.m_output->timestamp = params.m_input->timestamp;
    return PJ_SUCCESS;
}

bool Codec::DecodeLongFramePart(std::size_t size, unsigned part, pj_uint32_t ts, KtDsp::RawFrame<short>& out)
{
    // The frame is decoded once, at the first of its parts read; its parts are
    // 20 ms slices of that audio. A part whose first part was lost decodes it then.
    const unsigned perPart = m_clockRate / 50 * m_channels;
    const pj_uint32_t first = ts - part * (m_clockRate * 20 / 1000);
    if (!m_longValid || m_longTs != first) {
        m_longValid = false;
        KtDsp::RawFrame<short> all(m_longPcm.data(), unsigned(m_longPcm.size()));
        if (!m_decoder->Decode(m_decodeBuf.data(), unsigned(size), all, false).IsOk()) return false;
        m_longValid = true;
        m_longTs = first;
        m_longSamples = all.m_count;
    }
    const std::size_t from = std::size_t(part) * perPart;
    if (from >= m_longSamples || out.m_count < perPart) return false;
    const unsigned n = unsigned(std::min<std::size_t>(perPart, m_longSamples - from));
    std::memcpy(out.m_pFrame, m_longPcm.data() + from, n * sizeof(short));
    out.m_count = n;
    return true;
}

unsigned Codec::WholeSteps(unsigned outBytes) const
{
    const unsigned step = m_clockRate / 400 * m_channels;
    return step ? outBytes / 2 / step * step : 0;
}

FecRecoverResult Codec::RecoverFromNext(const CodecExtRecover& p, const JbPeekResult& next, unsigned distance)
{
    const auto* data = static_cast<const unsigned char*>(next.m_data);
    if (!data || next.m_size == 0) return FecRecoverResult::FecFailed;
    // Entries (20 ms each for longer frames) the next packet's FEC covers.
    const unsigned spf = Opus::SamplesPerFrame48k(data);
    const unsigned parts = spf > c_20ms48k ? spf / c_20ms48k : 1;
    if (distance > parts) return FecRecoverResult::FecNoFrame;  // before what it covers
    // Without FEC data libopus would conceal and still succeed: that is no recovery.
    if (!Opus::HasFecData(data, unsigned(next.m_size))) return FecRecoverResult::FecFailed;
    if (parts == 1) {
        const unsigned samples = WholeSteps(p.m_outSize);
        if (samples == 0) return FecRecoverResult::FecFailed;
        KtDsp::RawFrame<short> out(static_cast<short*>(p.m_output->buf), samples);
        if (!m_decoder->Decode(data, unsigned(next.m_size), out, true).IsOk()) return FecRecoverResult::FecFailed;
        p.m_output->size = 2 * out.m_count;
        p.m_output->type = PJMEDIA_FRAME_TYPE_AUDIO;
        return FecRecoverResult::FecOk;
    }
    // libopus recovers a frame only when asked for its whole duration (a shorter
    // request conceals): decode it all and hand out its 20 ms pieces in turn.
    const unsigned perPart = m_clockRate / 50 * m_channels;
    KtDsp::RawFrame<short> all(m_fecPcm.data(), std::min(unsigned(m_fecPcm.size()), parts * perPart));
    if (!m_decoder->Decode(data, unsigned(next.m_size), all, true).IsOk() || all.m_count < parts * perPart)
        return FecRecoverResult::FecFailed;
    m_fecValid = true;
    m_fecFirstSeq = next.m_seq - int(parts);
    m_fecParts = parts;
    return HandOutFecPiece(p, next.m_seq - int(distance)) ? FecRecoverResult::FecOk : FecRecoverResult::FecFailed;
}

bool Codec::HandOutFecPiece(const CodecExtRecover& p, int seq)
{
    if (!m_fecValid) return false;
    const int piece = seq - m_fecFirstSeq;
    if (piece < 0 || piece >= int(m_fecParts)) {
        m_fecValid = false;
        return false;
    }
    const unsigned perPart = m_clockRate / 50 * m_channels;
    const unsigned n = std::min(perPart, WholeSteps(p.m_outSize));
    if (n == 0) return false;
    std::memcpy(p.m_output->buf, m_fecPcm.data() + std::size_t(piece) * perPart, n * sizeof(short));
    p.m_output->size = 2 * n;
    p.m_output->type = PJMEDIA_FRAME_TYPE_AUDIO;
    if (piece + 1 == int(m_fecParts)) m_fecValid = false;
    return true;
}

FecRecoverResult Codec::RecoverTurn(const CodecExtRecover& p, boost::optional<int> turn, std::string& note,
                                     bool& nothingAhead)
{
    nothingAhead = false;
    if (turn && HandOutFecPiece(p, *turn)) {
        if (m_config.tracing) note = Fmt("FEC OK (piece of seq %s)", *turn);
        return FecRecoverResult::FecOk;
    }
    // The next entry that is not missing: a packet's FEC covers the audio just before it
    // for its own frame's duration, so a lost 40 or 60 ms frame (two or three missing
    // entries) is recovered from the packet after all of them.
    JbPeekResult next;
    unsigned distance = 0;
    do {
        next = m_jbProxy.Peek(p.m_jb, distance++);
    } while (next.m_frameType == PJMEDIA_JB_MISSING_FRAME && distance < c_maxParts);
    std::string buf;
    if (next.m_frameType != PJMEDIA_JB_NORMAL_FRAME) {
        if (m_config.tracing) note = FrameTypeNote(next.m_frameType, buf);
        nothingAhead = true;
        return FecRecoverResult::FecNoFrame;
    }
    // Entries from the turn to that packet: the missing ones looked at and the one after
    // the last read (or, for a read that found nothing, the turn's entry is among them).
    FecRecoverResult result = FecRecoverResult::FecBadSeq;
    if (!turn) {
        result = RecoverFromNext(p, next, distance);
    } else if (const int ahead = SeqDiff(next.m_seq, *turn); ahead >= 1 && ahead <= int(distance)) {
        result = RecoverFromNext(p, next, unsigned(ahead));
    }
    if (m_config.tracing && result == FecRecoverResult::FecNoFrame)
        note = FrameTypeNote(PJMEDIA_JB_MISSING_FRAME, buf);  // the entry after is lost too
    else if (m_config.tracing)
        note = Fmt("FEC %s (seq %s expected %s)", FecResultText(result), next.m_seq,
                   turn ? std::to_string(*turn) : std::string("N/A"));
    return result;
}

bool Codec::Conceal(pjmedia_frame& output, unsigned outSize, Opus::Decoder* decoder)
{
    ESS_ASSERT(m_decoder);
    if (!decoder) decoder = m_decoder.get();
    const unsigned samples = WholeSteps(outSize);
    if (samples == 0) return false;
    KtDsp::RawFrame<short> out(static_cast<short*>(output.buf), samples);
    if (!decoder->Decode(nullptr, 0, out, false).IsOk()) return false;
    output.size = 2 * out.m_count;
    output.type = PJMEDIA_FRAME_TYPE_AUDIO;
    return true;
}

pj_status_t Codec::Recover(const CodecExtRecover& p)
{
    ESS_ASSERT(p.m_output && p.m_output->buf);
    if (!m_encoderFec && !m_fecDataAt) {  // no FEC data seen from the peer yet
        const bool ok = Conceal(*p.m_output, p.m_outSize);
        LossSeriesStep();
        ++m_stats.concealCalls;
        if (ok) ++m_stats.concealOk;
        return ok ? PJ_SUCCESS : PJMEDIA_CODEC_EUNSUP;
    }

    // The turn this recovery plays: the lost entry the read handed out, else (a read that
    // found nothing) the entry whose turn comes next, which a later read then passes over.
    // Less than half an entry (the rest of a port frame) is no turn: it is concealed.
    const bool partial = !m_missingSeq && m_expectedSeq && p.m_outSize / 2 < m_clockRate / 100 * m_channels;
    const boost::optional<int> turn = m_missingSeq ? m_missingSeq : partial ? boost::none : m_expectedSeq;
    const bool dry = !m_missingSeq;
    if (dry && turn) ++m_dryTurns;
    m_missingSeq.reset();
    std::string note;
    bool nothingAhead = false;
    const FecRecoverResult result = partial ? FecRecoverResult::FecNoFrame : RecoverTurn(p, turn, note, nothingAhead);
    const bool fecPeer = m_fecDataAt && m_stats.decodeCalls + 1 - m_fecDataAt < c_fecDataMemory;
    // A read that found nothing while the packet after the turn's has not come: the turn
    // stays due for up to a packet's time, so its FEC is still used when that packet comes
    // (the delay grows by what is played meanwhile: the hold for the next packet begins).
    const bool due = dry && turn && nothingAhead && fecPeer && m_dueReads < m_lastParts;
    if (due) {
        --m_dryTurns;
        // The wait is concealed on a copy of the decoder: the turn's FEC, when it comes,
        // decodes from the state the last packet left, as with the next packet in hand.
        if (m_dueReads++ == 0) *m_waitDecoder = *m_decoder;
    } else if (result == FecRecoverResult::FecOk) {
        m_dueReads = 0;  // (a packet decoded also ends the wait)
    }

    LossSeriesStep();
    if (result == FecRecoverResult::FecOk) {
        ++m_stats.fecOkRun;
    } else {
        if (m_stats.fecOkRun > 0) m_stats.fecOkSeries.Add(m_stats.fecOkRun);
        m_stats.fecOkRun = 0;
    }
    ++m_stats.fecAttempts;
    switch (result) {
    case FecRecoverResult::FecOk: ++m_stats.fecOk; break;
    case FecRecoverResult::FecFailed: ++m_stats.fecFailed; break;
    case FecRecoverResult::FecNoFrame: ++m_stats.fecNoFrame; break;
    case FecRecoverResult::FecBadSeq: ++m_stats.fecBadSeq; break;
    }
    if (m_expectedSeq && turn && !due) m_expectedSeq = *turn + 1;
    if (result != FecRecoverResult::FecOk) Conceal(*p.m_output, p.m_outSize, due ? m_waitDecoder.get() : nullptr);
    if (fecPeer) p.m_output->bit_info |= PJMEDIA_CODEC_RECOVER_FROM_NEXT;
    if (due) p.m_output->bit_info |= PJMEDIA_CODEC_RECOVER_DUE;
    if (m_config.tracing) Write(m_log, Info, "ExtRecover: " + note);
    return PJ_SUCCESS;
}

} // namespace PjOpus
