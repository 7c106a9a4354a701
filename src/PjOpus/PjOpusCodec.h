#pragma once
// Installation of the program's Opus codec in the media core. The engine calls
// CreateOpusCodec on its thread before it registers the endpoint's audio codecs,
// and deletes the returned object after the endpoint.
#include <map>
#include <memory>
#include <string>

#include <boost/optional.hpp>

#include "PjOpus/OpusCodecConfig.h"

namespace KtLogV2 { class Log; }
namespace iCore { class MsgThread; }

namespace PjOpus {

struct OpusCodecInitParams
{
    const KtLogV2::Log& log;            // parent of the node "Opus"
    iCore::MsgThread* thread = nullptr; // carried, not used
    std::map<std::string, std::string> options;
};

struct OpusCodecInfo
{
    std::string text;  // "EncFec=15%" or "NoFEC"
};

// The adapter as its owner sees it. "codec" is the codec object (the codec_data of
// its pjmedia_codec); one that is not live is ignored. Any thread.
class IOpusCodec
{
public:
    virtual ~IOpusCodec() = default;
    // Queues a receiver-report loss (0..100) for the codec's FEC tuner.
    virtual void PutRtcpLoss(void* codec, int lossPercent) = 0;
    virtual boost::optional<OpusCodecInfo> GetCodecInfo(void* codec) = 0;
    virtual const OpusCodecConfig& GetConfig() const = 0;
    // Applied before the codec's next encoded frame; false for a codec not live.
    virtual bool SetEncoderBitrate(void* codec, int bitrate) = 0;
};

// Sets both media-core hooks (always), parses the options (a bad value ends the
// process) and creates the one factory; null with "legacy". Fatal while another
// factory exists.
std::unique_ptr<IOpusCodec> CreateOpusCodec(const OpusCodecInitParams& params);

} // namespace PjOpus
