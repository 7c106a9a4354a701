#pragma once
// What a player plays: a source that writes 16-bit frames from their start.
#include <cstdint>
#include <string>

#include "ESS/Assert.h"
#include "KtDsp/RawFrame.h"
#include "PjShared/PjMediaPort.h"
#include "Utils/Core/Notification.h"

namespace PjShared {

// NextFrame runs on the bridge's thread; a source that is also changed from another
// thread guards its own state. Seek, Duration and AudioParams are fatal ("Unsupported")
// unless a source overrides them.
class PjMediaSourceBase
{
public:
    // An error the source reports without throwing: a text for a user, then a detail.
    struct ErrorMessage
    {
        std::wstring m_userText;
        std::wstring m_detail;
    };

    struct NextFrameResult
    {
        unsigned m_count = 0;  // samples written from the start of the frame
        bool m_ended = false;
    };

    virtual ~PjMediaSourceBase() = default;

    virtual NextFrameResult NextFrame(const KtDsp::RawFrame<short>& f) = 0;
    virtual int64_t Seek(int64_t position) { ESS_HALT(L"Unsupported"); }
    virtual int64_t Duration() const { ESS_HALT(L"Unsupported"); }
    virtual PjAudioParams AudioParams() const { ESS_HALT(L"Unsupported"); }

    Utils::Notification<ErrorMessage, Utils::details::NotificationStrategyThreadUnsafe>& Errors() { return m_errors; }

protected:
    Utils::Notification<ErrorMessage, Utils::details::NotificationStrategyThreadUnsafe> m_errors;
};

} // namespace PjShared
