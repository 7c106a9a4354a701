#include "PjShared/PjDtmfDetector.h"

#include "iCore/MsgTemplates.h"
#include "iCore/MsgThread.h"

namespace PjShared {

namespace {

constexpr unsigned c_rate = 8000;

PjAudioParams DetectorParams()
{
    PjAudioParams p;
    p.m_channelCount = 1;
    p.m_clockRate = c_rate;
    p.m_bitsPerSample = 16;
    p.m_samplesPerFrame = 160;
    return p;
}

} // namespace

PjDtmfDetector::PjDtmfDetector(const KtLogV2::Log& log, const DigitFn& onDigits)
    : iCore::MsgObject(iCore::CurrentMsgThread()), m_log(log), m_onDigits(onDigits),
      m_standard(new KtDsp::RealTimeDtmfDetector(getMsgThread(), c_rate, false)),
      m_special(new KtDsp::RealTimeDtmfDetector(getMsgThread(), c_rate, true))
{
    m_standardSub = m_standard->Digits().CreateHandle([this](std::string d) { OnDigits("D", d); });
    m_specialSub = m_special->Digits().CreateHandle([this](std::string d) { OnDigits("M", d); });
    m_putFn = m_host.DoMake<bool(const KtDsp::RawFrame<short>&)>(
        [this](const KtDsp::RawFrame<short>& f) { return PutFrame(f); });
    m_port.reset(new PjMediaPort(PjMediaParams(m_log, DetectorParams(), FrameFn(), m_putFn), "DtmfListenerPort"));
}

PjDtmfDetector::~PjDtmfDetector() = default;

bool PjDtmfDetector::PutFrame(const KtDsp::RawFrame<short>& f)
{
    // Detection runs on the engine thread: the bridge's thread only copies and posts.
    const Utils::ByteArray copy(f.m_pFrame, f.m_count * 2);
    m_standard->PostData(copy);
    m_special->PostData(copy);
    return true;
}

void PjDtmfDetector::OnDigits(const std::string& prefix, const std::string& digits)
{
    // Delivered later, outside the detector's broadcast.
    PutMsg(iCore::MakeMsgParam(this, &PjDtmfDetector::Deliver, prefix + digits, false));
}

void PjDtmfDetector::Deliver(std::string text)
{
    if (m_onDigits) m_onDigits(text);
}

} // namespace PjShared
