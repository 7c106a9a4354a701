#pragma once
// A DTMF detector on a message thread: frames are posted from any thread, detection
// and the broadcast of each detected digit string run on the detector's thread.
#include <memory>
#include <string>

#include "KtDsp/DtmfDetector.h"
#include "Utils/Core/ByteArray.h"
#include "Utils/Core/Notification.h"
#include "iCore/MsgObject.h"

namespace KtDsp {

class RealTimeDtmfDetector : public iCore::MsgObject
{
public:
    using DigitsNotification = Utils::Notification<std::string, Utils::details::NotificationStrategyThreadUnsafe>;

    // Twist 8 dB both ways, threshold -26 dBm0. Created and destroyed on thread.
    RealTimeDtmfDetector(iCore::MsgThread& thread, unsigned sampleRate, bool special);
    ~RealTimeDtmfDetector() override;

    // Any thread: posts the samples (16-bit little-endian; an odd last byte is ignored)
    // to the detector's thread; the copy shares the data.
    void PostData(const Utils::ByteArray& samples);
    // Detector's thread: runs the samples through the detector and broadcasts each
    // non-empty result.
    void Process(const Utils::ByteArray& samples);

    // Subscribe and unsubscribe on the detector's thread; callbacks run there.
    DigitsNotification& Digits() { return m_digits; }

private:
    DigitsNotification m_digits;
    std::unique_ptr<DtmfDetector> m_detector;
};

} // namespace KtDsp
