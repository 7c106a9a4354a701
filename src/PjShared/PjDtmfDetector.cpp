/*
 * Hears audio on the bridge's thread and finds DTMF digits on the engine thread. PutFrame copies
 * samples into a bounded buffer under a mutex; Drain, run by a timer or by a posted message, swaps
 * the buffer out and feeds the same samples to both detectors outside the lock. Their digits come
 * back through OnDigits, which adds the set's prefix and posts Deliver, and Deliver calls the
 * owner's function.
 */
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
    m_gathered.reserve(c_rate / 1000 * c_bufferMs);
    // Drain swaps the two vectors and PutFrame takes its limit from capacity(), so both need the
    // reservation of 8 * 30000 = 240000 samples.
    m_taking.reserve(m_gathered.capacity());
    m_drainTimer.InitOwner(this);
    m_drainTimer.BindEvent(this, &PjDtmfDetector::OnDrain);
    m_drainTimer.Start(c_drainMs, true);
    m_standardSub = m_standard->Digits().CreateHandle([this](std::string d) { OnDigits("D", d); });
    m_specialSub = m_special->Digits().CreateHandle([this](std::string d) { OnDigits("M", d); });
    m_putFn = m_host.DoMake<bool(const KtDsp::RawFrame<short>&)>(
        [this](const KtDsp::RawFrame<short>& f) { return PutFrame(f); });
    m_port.reset(new PjMediaPort(PjMediaParams(m_log, DetectorParams(), FrameFn(), m_putFn), "DtmfListenerPort"));
}

PjDtmfDetector::~PjDtmfDetector() = default;

bool PjDtmfDetector::PutFrame(const KtDsp::RawFrame<short>& f)
{
    // Detection runs on the engine thread: the bridge's thread only copies.
    std::lock_guard<std::mutex> lock(m_bufMutex);
    const size_t cap = m_gathered.capacity();
    size_t n = f.m_count;
    const short* p = f.m_pFrame;
    // A frame larger than the whole buffer keeps only its newest samples, and the next step then
    // empties what was gathered before.
    if (n > cap) {
        m_dropped += n - cap;
        p += n - cap;
        n = cap;
    }
    if (m_gathered.size() + n > cap) {
        // With a capacity of 240000, 239900 samples held and 160 arriving, the 60 oldest go and
        // the buffer is exactly full.
        const size_t drop = m_gathered.size() + n - cap;
        m_gathered.erase(m_gathered.begin(), m_gathered.begin() + long(drop));
        m_dropped += drop;
    }
    m_gathered.insert(m_gathered.end(), p, p + n);  // within the reserved capacity
    // Frames faster than real time (a device without pacing): one extra drain at a time
    // before the timer's, which at the real pace never comes to this.
    if (m_gathered.size() >= c_rate / 1000 * c_eagerDrainMs && !m_drainPosted) {
        // Stays set until a drain runs, so a burst past 1600 samples (200 ms) posts one message
        // rather than one per frame.
        m_drainPosted = true;
        PutMsg(iCore::MakeMsgSimple(this, &PjDtmfDetector::Drain));
    }
    return true;
}

uint64_t PjDtmfDetector::DroppedSamples() const
{
    std::lock_guard<std::mutex> lock(m_bufMutex);
    return m_dropped;
}

void PjDtmfDetector::OnDrain(iCore::MsgTimer*) { Drain(); }

void PjDtmfDetector::Drain()
{
    uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(m_bufMutex);
        m_taking.swap(m_gathered);  // both keep their capacity
        dropped = m_dropped;
        m_drainPosted = false;
    }
    if (!m_taking.empty()) {
        const Utils::ByteArray samples(m_taking.data(), unsigned(m_taking.size() * 2));
        // Must be empty before the next swap, which makes this vector the one PutFrame appends to.
        m_taking.clear();
        m_standard->Process(samples);
        m_special->Process(samples);
    }
    // The dropped count only grows, so the difference is what was lost since the last warning.
    if (dropped != m_droppedLogged) {
        m_log.Add(KtLogV2::StdTags::Warning, "DTMF detector: {} samples dropped, the engine thread was late",
                  dropped - m_droppedLogged);
        m_droppedLogged = dropped;
    }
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
