#pragma once
// Internal frame of the built-in codecs: one factory type serving a table of
// codec descriptions, one C++ object per codec instance behind pjmedia's
// operation table. The C callbacks check every pointer and size, then call the
// object; the objects only see checked arguments.
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "PjMediaCore/pjmedia_codec.h"

namespace PjMediaCore {

struct CodecDesc {
    std::string name;       // encoding name as in rtpmap
    unsigned pt;            // static or our dynamic payload type
    unsigned clockRate;     // audio sample rate
    unsigned channels;
    unsigned avgBps;
    unsigned maxRxFrameSize;  // bytes of one encoded frame at most
    unsigned ptime = 20;      // ms per codec frame
    int quality = 8;          // Speex encoder settings
    int complexity = 2;
};

// One open codec. Thread: the stream's (encode on the sending side; parse,
// decode and recover on the receiving side under the stream's lock).
class ICodecImpl
{
public:
    virtual ~ICodecImpl() = default;
    // Samples (all channels) of one codec frame.
    virtual unsigned FrameSamples() const = 0;
    // Splits a packet. pkt/size are the peer's bytes; cap >= 1 frames may be written.
    virtual pj_status_t Parse(const uint8_t* pkt, size_t size, const pj_timestamp& ts, unsigned cap,
                              unsigned& count, pjmedia_frame* frames) = 0;
    // PCM (samples, a multiple of FrameSamples) into at most outCap bytes.
    virtual pj_status_t Encode(const int16_t* pcm, size_t samples, uint8_t* out, size_t outCap,
                               size_t& outSize) = 0;
    // One parsed frame into at most pcmCap samples.
    virtual pj_status_t Decode(const uint8_t* data, size_t size, uint32_t bitInfo, int16_t* pcm, size_t pcmCap,
                               size_t& samples) = 0;
    // Audio for one lost frame into at most pcmCap samples.
    virtual pj_status_t Recover(int16_t* pcm, size_t pcmCap, size_t& samples) = 0;
};

// Splits a packet into chunks of frameBytes (the last may be shorter when
// allowPartial, else the packet is refused). tsStep: RTP clock units per frame.
pj_status_t SplitFixed(const uint8_t* pkt, size_t size, const pj_timestamp& ts, unsigned cap, unsigned& count,
                       pjmedia_frame* frames, size_t frameBytes, uint32_t tsStep, bool allowPartial);

// Concealment for codecs without their own: spandsp's PLC per channel.
class Concealer
{
public:
    explicit Concealer(unsigned channels);
    ~Concealer();
    void Good(int16_t* pcm, size_t samples);   // after every decoded frame
    void Fill(int16_t* pcm, size_t samples);   // for a lost frame
    // ICodecImpl::Recover for a codec of frameSamples a frame: one lost frame (cut to
    // pcmCap, whole channel groups) filled.
    pj_status_t Recover(int16_t* pcm, size_t pcmCap, size_t frameSamples, size_t& samples);
private:
    unsigned m_channels;
    std::vector<void*> m_states;
    std::vector<int16_t> m_tmp;
};

using MakeCodec = std::unique_ptr<ICodecImpl> (*)(const CodecDesc& desc, const pjmedia_codec_param& param);

// Registers a factory for descs with the endpoint's manager (once per endpoint:
// PJ_EEXISTS after). Codecs are made by make at open.
pj_status_t RegisterBuiltinFactory(pjmedia_endpt* endpt, const char* family, std::vector<CodecDesc> descs,
                                   MakeCodec make);

}  // namespace PjMediaCore
