#pragma once
// The adapter's codec factory in the media core's codec manager. Exactly one
// exists while it is installed. Callbacks run on the engine thread under the
// factory mutex; the IOpusCodec operations may come from any thread.
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "KtLogV2/KtLogNodeV2.h"
#include "PjOpus/PjOpusCodec.h"
#include "PjOpus/PjOpusCodecInstance.h"
#include "PjShared/EndptPool.h"
#include "Utils/Core/ZombieDetector.h"

namespace PjOpus {

// "decoder: name = value; ...\n" ("(no params)" for an empty list).
std::string FmtpText(const pjmedia_codec_fmtp& f, const char* label);
// "useinbandfec" = "1" in f and the option fec; logs "FEC for <label> is ON/OFF".
bool InbandFecRequested(const OpusCodecConfig& cfg, const KtLogV2::Log& log, const pjmedia_codec_fmtp& f,
                        const char* label);

class OpusCodecFactory : public IOpusCodec, public Utils::ZombieDetector
{
public:
    OpusCodecFactory(const KtLogV2::Log& parent, const OpusCodecConfig& cfg);
    ~OpusCodecFactory() override;

    // The factory now installed, or null.
    static OpusCodecFactory* Instance();
    static std::string CodecInfoToString(const pjmedia_codec_info* info);

    pj_status_t Register(pjmedia_endpt* endpt);
    pjmedia_codec_factory* PjFactory() { return &m_factory; }
    std::size_t CacheSize() const { return m_cache.size(); }
    const RtcpEventsQueue& Queue() const { return m_queue; }

    void PutRtcpLoss(void* codec, int lossPercent) override;
    boost::optional<OpusCodecInfo> GetCodecInfo(void* codec) override;
    const OpusCodecConfig& GetConfig() const override { return m_config; }
    bool SetEncoderBitrate(void* codec, int bitrate) override;

    // fn(live codec or null) under the factory mutex.
    template<class R>
    R ForCodec(void* codec, const std::function<R(Codec*)>& fn)
    {
        ESS_ASSERT(fn);
        std::lock_guard<std::mutex> lock(m_mutex);
        return fn(FindLive(codec));
    }

private:
    static OpusCodecFactory& Self(pjmedia_codec_factory* factory, const std::string& label);
    static OpusCodecFactory& Self(OpusCodecFactory* p, const std::string& label);

    static pj_status_t OpTestAlloc(pjmedia_codec_factory* factory, const pjmedia_codec_info* id);
    static pj_status_t OpDefaultAttr(pjmedia_codec_factory* factory, const pjmedia_codec_info* id,
                                     pjmedia_codec_param* attr);
    static pj_status_t OpEnumCodecs(pjmedia_codec_factory* factory, unsigned* count, pjmedia_codec_info codecs[]);
    static pj_status_t OpAllocCodec(pjmedia_codec_factory* factory, const pjmedia_codec_info* id,
                                    pjmedia_codec** p_codec);
    static pj_status_t OpDeallocCodec(pjmedia_codec_factory* factory, pjmedia_codec* codec);
    static pj_status_t CodecDestroy();

    void FillSdpAttr(pjmedia_codec_param& p);
    Codec* FindLive(void* codec);

    OpusCodecConfig m_config;
    KtLogV2::Log m_log;
    pjmedia_codec_factory_op m_op{};
    pjmedia_codec_factory m_factory{};
    std::mutex m_mutex;
    PjShared::PjstrPool m_strPool;
    std::list<Codec> m_codecs;  // live codecs, in allocation order
    std::map<std::string, pjmedia_codec_param> m_cache;
    RtcpEventsQueue m_queue;
};

} // namespace PjOpus
