#pragma once
// The DTMF detector port: a put-only port "DtmfListenerPort" that hears the mix of the
// other ports and reports the digits of the standard set as "D<digits>" and of the
// special set as "M<digits>".
#include <memory>
#include <string>

#include <cstdint>
#include <mutex>
#include <vector>

#include <boost/function.hpp>

#include "KtDsp/RealtimeDtmfDetector.h"
#include "KtLogV2/KtLogNodeV2.h"
#include "PjShared/PjMediaPort.h"
#include "Utils/Core/FuncHost.h"
#include "Utils/Core/Notification.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgTimer.h"

namespace PjShared {

// Made, used and destroyed on its creator's message thread (the engine thread), which
// also runs the detection and the digit callback. The port's put-frame function runs on
// the bridge's thread and only copies the frame into a fixed buffer of c_bufferMs
// (allocating nothing, posting nothing at the real pace); a timer of the engine thread
// takes what was gathered every c_drainMs, and frames that come faster than real time
// ask for one extra drain at a time. When the engine thread falls a whole buffer
// behind, the oldest samples give way and are counted. Once destruction has begun the put function
// refuses frames (false) without touching them. The owner removes the port from the
// bridge before destroying the detector.
class PjDtmfDetector : public iCore::MsgObject
{
public:
    using DigitFn = boost::function<void(const std::string&)>;

    PjDtmfDetector(const KtLogV2::Log& log, const DigitFn& onDigits);
    ~PjDtmfDetector() override;

    pjmedia_port& Port() { return m_port->Port(); }
    // The port's put-frame function; false once the detector's destruction has begun.
    const FrameFn& PutFn() const { return m_putFn; }

    // The function behind the port (bridge's thread).
    bool PutFrame(const KtDsp::RawFrame<short>& f);
    // Samples that gave way in a full buffer so far.
    uint64_t DroppedSamples() const;

    static constexpr unsigned c_drainMs = 20;
    // Long enough for a device without pacing (tests) to outrun a busy engine thread.
    static constexpr unsigned c_bufferMs = 30000;
    static constexpr unsigned c_eagerDrainMs = 200;

private:
    void OnDigits(const std::string& prefix, const std::string& digits);
    void Deliver(std::string text);
    void OnDrain(iCore::MsgTimer*);
    void Drain();

    const KtLogV2::Log& m_log;
    DigitFn m_onDigits;
    std::unique_ptr<KtDsp::RealTimeDtmfDetector> m_standard;
    std::unique_ptr<KtDsp::RealTimeDtmfDetector> m_special;
    mutable std::mutex m_bufMutex;  // held only to copy samples in or swap them out
    std::vector<short> m_gathered;  // m_bufMutex; capacity fixed at construction
    std::vector<short> m_taking;    // engine thread: the samples of one drain
    uint64_t m_dropped = 0;         // m_bufMutex
    bool m_drainPosted = false;     // m_bufMutex
    uint64_t m_droppedLogged = 0;   // engine thread
    iCore::MsgTimer m_drainTimer;
    FrameFn m_putFn;
    std::unique_ptr<PjMediaPort> m_port;
    Utils::NotificationHandle m_standardSub;
    Utils::NotificationHandle m_specialSub;
    // Last member, so the first to go: no frame reaches the detectors after it.
    Utils::FuncHostT<std::mutex> m_host;
};

} // namespace PjShared
