#pragma once
// The port adapter: two plain frame functions presented to the media core as a
// pjmedia_port. Created and destroyed on the engine thread; the frame functions run on
// the thread that clocks the conference bridge.
#include <atomic>
#include <cstdint>
#include <string>

#include <boost/function.hpp>

#include "KtDsp/RawFrame.h"
#include "KtLogV2/KtLogNodeV2.h"
#include "PjMediaCore/pjmedia_base.h"
#include "Utils/Core/SafeRef.h"

namespace PjShared {

// Format of a port or source. Samples per frame count all channels.
struct PjAudioParams
{
    uint32_t m_channelCount = 1;
    uint32_t m_clockRate = 8000;
    uint32_t m_bitsPerSample = 16;
    uint32_t m_samplesPerFrame = 160;
};

// Fills (get) or consumes (put) one frame in place; true when it produced or took audio.
using FrameFn = boost::function<bool(const KtDsp::RawFrame<short>&)>;

// What a port is built from. Building it logs "Created media params for: ..." at Info.
struct PjMediaParams
{
    PjMediaParams(const KtLogV2::Log& log, const PjAudioParams& audio, const FrameFn& getFrame,
                  const FrameFn& putFrame);

    const KtLogV2::Log& m_log;
    PjAudioParams m_audio;
    FrameFn m_getFrame;
    FrameFn m_putFrame;
};

// The port must leave the conference before it is destroyed: a frame callback that meets
// a port in destruction is fatal ("!m_inDeletion.Get()"). A failing port-info set-up or
// port destroy is fatal too (the parameters are the program's own).
class PjMediaPort : public virtual Utils::SafeRefServer
{
public:
    PjMediaPort(const PjMediaParams& params, const std::string& name);
    virtual ~PjMediaPort();
    PjMediaPort(const PjMediaPort&) = delete;
    PjMediaPort& operator=(const PjMediaPort&) = delete;

    // The record handed to the conference (its info names the port).
    pjmedia_port& Port() { return m_port; }
    const std::string& Name() const { return m_name; }

    static pj_status_t GetFrame(pjmedia_port* port, pjmedia_frame* frame);
    static pj_status_t PutFrame(pjmedia_port* port, pjmedia_frame* frame);

private:
    pj_status_t GetFrame(pjmedia_frame& frame);
    pj_status_t PutFrame(pjmedia_frame& frame);

    PjMediaParams m_params;
    pjmedia_port m_port;
    std::string m_name;
    std::atomic<int> m_inDeletion{0};
};

// Zeroes the samples of f from usedInBegin to its end (fatal "usedInBegin <= f.m_count").
void ZeroAudioFrameEnd(const KtDsp::RawFrame<short>& f, unsigned usedInBegin);

} // namespace PjShared
