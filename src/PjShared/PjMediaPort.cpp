/*
 * Wraps two frame functions in a pjmedia_port so that the media core can pull and push 16-bit
 * audio through them. The core calls the static GetFrame or PutFrame, which finds the object
 * through port_data.pdata and forwards to the member overload. That one turns the buffer into a
 * RawFrame and the function's bool into a status. The destructor raises m_inDeletion, which the
 * member overloads check before and after the function runs.
 */
#include "PjShared/PjMediaPort.h"

#include <cstring>

#include <boost/format.hpp>

#include "ESS/Assert.h"
#include "KtLogV2/KtLogTagV2.h"
#include "PjShared/PjHelpers.h"
#include "Utils/Core/StringUtils.h"

namespace PjShared {

namespace {

constexpr unsigned c_portSignature = 0x1500;

} // namespace

PjMediaParams::PjMediaParams(const KtLogV2::Log& log, const PjAudioParams& audio, const FrameFn& getFrame,
                             const FrameFn& putFrame)
    : m_log(log), m_audio(audio), m_getFrame(getFrame), m_putFrame(putFrame)
{
    m_log.Add(KtLogV2::StdTags::Info, "Created media params for: {}",
              (boost::format("ch count %1%, rate %2%, bits per sample %3%, samples per frame %4%") %
               audio.m_channelCount % audio.m_clockRate % audio.m_bitsPerSample % audio.m_samplesPerFrame)
                  .str());
}

PjMediaPort::PjMediaPort(const PjMediaParams& params, const std::string& name) : m_params(params), m_name(name)
{
    std::memset(&m_port, 0, sizeof(m_port));
    // portName borrows the characters of m_name, so the name is kept in a member that lives as
    // long as the port.
    pj_str_t portName = pj_str(const_cast<char*>(m_name.c_str()));
    const PjAudioParams& a = m_params.m_audio;
    Helpers::PjsExecApi(
        m_params.m_log,
        [&] {
            return pjmedia_port_info_init(&m_port.info, &portName, c_portSignature, a.m_clockRate, a.m_channelCount,
                                          a.m_bitsPerSample, a.m_samplesPerFrame);
        },
        L"pjmedia_port_info_init", true);
    m_port.port_data.pdata = this;
    m_port.get_frame = &PjMediaPort::GetFrame;
    m_port.put_frame = &PjMediaPort::PutFrame;
}

PjMediaPort::~PjMediaPort()
{
    // Set before the destroy call, so that a callback still running trips its second check and one
    // arriving meanwhile its first.
    m_inDeletion.store(1);
    Helpers::PjsExecApi(m_params.m_log, [this] { return pjmedia_port_destroy(&m_port); }, L"pjmedia_port_destroy",
                        true);
}

pj_status_t PjMediaPort::GetFrame(pjmedia_port* port, pjmedia_frame* frame)
{
    ESS_ASSERT(port != 0);
    ESS_ASSERT(frame != 0);
    // With no buffer or a zero size there is nothing to fill: the frame is marked as carrying no
    // audio and the call still succeeds.
    if (port->port_data.pdata && frame->buf && frame->size)
        return static_cast<PjMediaPort*>(port->port_data.pdata)->GetFrame(*frame);
    frame->type = PJMEDIA_FRAME_TYPE_NONE;
    return PJ_SUCCESS;
}

pj_status_t PjMediaPort::PutFrame(pjmedia_port* port, pjmedia_frame* frame)
{
    ESS_ASSERT(port != 0);
    ESS_ASSERT(frame != 0);
    if (port->port_data.pdata && frame->buf && frame->size)
        return static_cast<PjMediaPort*>(port->port_data.pdata)->PutFrame(*frame);
    return PJ_SUCCESS;
}

pj_status_t PjMediaPort::GetFrame(pjmedia_frame& frame)
{
    ESS_ASSERT(!m_inDeletion.load());
    bool ok = false;
    // frame.size is in bytes and a sample takes two, so 320 bytes make a RawFrame of 160 samples.
    // An empty function leaves ok false, and the pull ends as PJ_EINVALIDOP without audio.
    if (m_params.m_getFrame)
        ok = m_params.m_getFrame(KtDsp::RawFrame<short>(static_cast<short*>(frame.buf), unsigned(frame.size / 2)));
    frame.type = ok ? PJMEDIA_FRAME_TYPE_AUDIO : PJMEDIA_FRAME_TYPE_NONE;
    ESS_ASSERT(!m_inDeletion.load());
    return ok ? PJ_SUCCESS : PJ_EINVALIDOP;
}

pj_status_t PjMediaPort::PutFrame(pjmedia_frame& frame)
{
    ESS_ASSERT(!m_inDeletion.load());
    bool ok = false;
    if (m_params.m_putFrame)
        ok = m_params.m_putFrame(KtDsp::RawFrame<short>(static_cast<short*>(frame.buf), unsigned(frame.size / 2)));
    ESS_ASSERT(!m_inDeletion.load());
    return ok ? PJ_SUCCESS : PJ_EINVALIDOP;
}

void ZeroAudioFrameEnd(const KtDsp::RawFrame<short>& f, unsigned usedInBegin)
{
    ESS_ASSERT(usedInBegin <= f.m_count);
    // With 160 samples and 100 used, the last 60 samples (120 bytes) are cleared; a full frame is
    // left alone.
    if (usedInBegin < f.m_count) std::memset(f.m_pFrame + usedInBegin, 0, (f.m_count - usedInBegin) * sizeof(short));
}

} // namespace PjShared
