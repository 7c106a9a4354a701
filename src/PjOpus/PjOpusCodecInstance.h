#pragma once
// One Opus codec instance of the adapter: the media core's codec operations over the
// Opus encoder and decoder, with the jitter-buffer proxy and FEC tuning of
// PjOpusCodecHelpers.h. Exposed for the adapter's own tests.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "KtDsp/RawFrame.h"
#include "PjOpus/PjOpusCodecHelpers.h"

namespace PjOpus {

enum class FecRecoverResult { FecOk = 0, FecFailed = 1, FecNoFrame = 2, FecBadSeq = 3 };

// One Opus codec instance of the adapter (the codec_data of its pjmedia_codec).
// Receiving side (parse, extended read/decode/recover): under the stream's
// jitter-buffer mutex. Encoding: the sending thread. Created and deleted by the
// factory on the engine thread.
class Codec : public Utils::ZombieDetector
{
public:
    using LossCallback = std::function<boost::optional<int>(const Codec&)>;

    Codec(const KtLogV2::Log& parent, pjmedia_codec_factory* factory, const OpusCodecConfig& cfg,
          LossCallback lossCallback);
    ~Codec();
    Codec(const Codec&) = delete;
    Codec& operator=(const Codec&) = delete;

    pjmedia_codec* PjCodec() { return &m_pjCodec; }
    bool Closed() const { return m_closed; }
    const DecodeStats& Stats() const { return m_stats; }
    bool EncoderFec() const { return m_encoderFec; }
    const FecTuner& Tuner() const { return m_fecTuner; }
    const OpusCodecConfig& Config() const { return m_config; }
    JbProxy& Jb() { return m_jbProxy; }
    int FecChangeFailures() const { return m_fecChangeFailures; }
    void SetPendingBitrate(int bitrate);
    // Tests: the encoder (null before open).
    Opus::Encoder* EncoderForTest() { return m_encoder.get(); }

    // The extended-operation hook: the table of one of our codecs, else null.
    static PjmediaCodecExtendedOp* GetCodecExtendedOp(pjmedia_codec* pC);

private:
    static Codec& Self(pjmedia_codec* codec, const char* label, bool checkOpen);

    static pj_status_t OpInit(pjmedia_codec* codec, pj_pool_t* pool);
    static pj_status_t OpOpen(pjmedia_codec* codec, pjmedia_codec_param* param);
    static pj_status_t OpClose(pjmedia_codec* codec);
    static pj_status_t OpModify(pjmedia_codec* codec, const pjmedia_codec_param* param);
    static pj_status_t OpParse(pjmedia_codec* codec, void* pkt, pj_size_t pkt_size, const pj_timestamp* ts,
                               unsigned* frame_cnt, pjmedia_frame frames[]);
    static pj_status_t OpEncode(pjmedia_codec* codec, const pjmedia_frame* input, unsigned out_size,
                                pjmedia_frame* output);
    static pj_status_t OpDecode(pjmedia_codec* codec, const pjmedia_frame* input, unsigned out_size,
                                pjmedia_frame* output);
    static pj_status_t OpRecover(pjmedia_codec* codec, unsigned out_size, pjmedia_frame* output);
    static pj_status_t OpExtDecode(CodecExtDecode* params);
    static pj_status_t OpExtRecover(CodecExtRecover* params);
    static pj_status_t OpExtJbGet(CodecExtJbGet* params);

    bool Open(const pjmedia_codec_param& param);
    pj_status_t Parse(void* pkt, pj_size_t size, const pj_timestamp& ts, unsigned& frameCnt, pjmedia_frame* frames);
    pj_status_t Encode(const pjmedia_frame& input, unsigned outSize, pjmedia_frame& output);
    pj_status_t Decode(const CodecExtDecode& params);
    pj_status_t Recover(const CodecExtRecover& params);
    void JbGet(CodecExtJbGet& params);
    // The decoder conceals and recovers whole 2.5 ms steps only: of outBytes asked (the
    // rest of a port frame), the samples (all channels) of the whole steps that fit.
    unsigned WholeSteps(unsigned outBytes) const;
    bool Conceal(pjmedia_frame& output, unsigned outSize, Opus::Decoder* decoder = nullptr);
    // FEC of the lost entry from the next normal one, distance entries ahead.
    FecRecoverResult RecoverFromNext(const CodecExtRecover& p, const JbPeekResult& next, unsigned distance);
    // FEC of the entry whose turn this recovery plays (turn; none: the first entry ahead).
    FecRecoverResult RecoverTurn(const CodecExtRecover& p, boost::optional<int> turn, std::string& note,
                                 bool& nothingAhead);
    // The 20 ms piece for the lost entry seq of a longer frame recovered before; false if none.
    bool HandOutFecPiece(const CodecExtRecover& p, int seq);
    bool DecodeLongFramePart(std::size_t size, unsigned part, pj_uint32_t ts, KtDsp::RawFrame<short>& out);
    void LossSeriesStep();
    void ApplyPendingBitrate();
    void TuneFec();

    OpusCodecConfig m_config;
    KtLogV2::Log m_log;
    JbProxy m_jbProxy;
    LossCallback m_lossCallback;
    pjmedia_codec m_pjCodec{};
    pjmedia_codec_op m_op{};
    PjmediaCodecExtendedOp m_extOp{};
    std::unique_ptr<Opus::Encoder> m_encoder;
    std::unique_ptr<Opus::Decoder> m_decoder;
    std::unique_ptr<Opus::Decoder> m_waitDecoder;  // conceals reads whose turn stays due
    Opus::ParseResult m_parse;
    Opus::Repacketizer m_repacketizer;
    std::vector<unsigned char> m_splitBuf;   // single-frame packets made by parse
    std::vector<unsigned char> m_decodeBuf;  // the packet being decoded (reused)
    // A 40 or 60 ms frame decoded whole, handed out in 20 ms parts.
    std::vector<short> m_longPcm;
    std::size_t m_longSamples = 0;
    pj_uint32_t m_longTs = 0;  // timestamp of its first part
    bool m_longValid = false;
    // A lost 40 or 60 ms frame recovered from the next packet's FEC, handed out in
    // 20 ms pieces to the entries m_fecFirstSeq .. + m_fecParts - 1.
    std::vector<short> m_fecPcm;
    int m_fecFirstSeq = 0;
    unsigned m_fecParts = 0;
    bool m_fecValid = false;
    unsigned m_channels = 1;
    bool m_closed = false;
    DecodeStats m_stats;
    boost::optional<int> m_expectedSeq;  // the entry whose turn comes next
    boost::optional<int> m_missingSeq;   // the lost entry the last read handed out
    unsigned m_dryTurns = 0;             // turns played by recoveries since the last entry read
    unsigned m_dueReads = 0;             // reads that found nothing and kept the turn due, in a row
    unsigned m_lastParts = 1;            // 20 ms entries of the last packet decoded
    unsigned m_fecDataAt = 0;            // decode calls when a packet last carried FEC data (+ 1)
    bool m_encoderFec = false;
    FecTuner m_fecTuner;
    int m_fecChangeFailures = 0;
    std::mutex m_mutex;                       // guards m_pendingBitrate
    boost::optional<int> m_pendingBitrate;
    boost::optional<unsigned> m_corruptFrameNum;
    unsigned m_clockRate = 0;
};

} // namespace PjOpus
