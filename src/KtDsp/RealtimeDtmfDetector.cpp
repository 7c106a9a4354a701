/*
 * Moves raw audio bytes from the posting thread to the detector's own thread and decodes them
 * there. PostData just queues a message; Process later rebuilds the samples and polls the detector
 * after each one, so digits go out in the order they were heard.
 */
#include "KtDsp/RealtimeDtmfDetector.h"

#include "ESS/Assert.h"
#include "iCore/MsgTemplates.h"

namespace KtDsp {

RealTimeDtmfDetector::RealTimeDtmfDetector(iCore::MsgThread& thread, unsigned sampleRate, bool special)
    : iCore::MsgObject(thread), m_detector(new DtmfDetector(MakeDtmfDetectorProfile(sampleRate, special)))
{
}

RealTimeDtmfDetector::~RealTimeDtmfDetector() = default;

void RealTimeDtmfDetector::PostData(const Utils::ByteArray& samples)
{
    PutMsg(iCore::MakeMsgParam(this, &RealTimeDtmfDetector::Process, samples, false));
}

void RealTimeDtmfDetector::Process(const Utils::ByteArray& samples)
{
    ESS_ASSERT(m_detector != 0);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(samples.Data());
    const size_t count = samples.Size() / 2;
    for (size_t i = 0; i < count; ++i)
    {
        // Low byte first whatever the host's byte order: bytes 0x34, 0x12 give 0x1234.
        const int16_t s = int16_t(uint16_t(p[2 * i] | (unsigned(p[2 * i + 1]) << 8)));
        m_detector->PutSample(s);
        const std::string& got = m_detector->TakeDetected();
        if (!got.empty())
        {
            const std::string copy = got;
            m_digits.Notify(copy);
        }
    }
}

} // namespace KtDsp
