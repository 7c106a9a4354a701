/*
 * Counts the frames of playback and capture and shows how far the two drift apart. CountFlowFrame
 * takes the frame's own side and the opposite one and updates both; ToString turns the counters
 * and the timer into a summary. StreamDiffLogger samples the same counters at a fixed period and
 * keeps the extremes for its closing line. It refers to the statistics, so they must outlive it.
 */
#include "PjsAudioDev/StreamFlowStat.h"

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "ESS/Assert.h"

namespace PjsAudioDev {

StreamFlowStatImpl::StreamFlowStatImpl(unsigned samplesPerFrame, int maxDelta)
    : m_samplesPerFrame(samplesPerFrame), m_maxDelta(maxDelta)
{
    m_timer.Start();
}

void StreamFlowStatImpl::Start()
{
    ESS_ASSERT(!m_started.Get());
    m_started.Set(1);
    m_timer.Start();
}

std::wstring StreamFlowStatImpl::Stop()
{
    ESS_ASSERT(m_started.Get());
    m_started.Set(0);
    return ToString();
}

unsigned StreamFlowStatImpl::ElapsedMs() const { return m_timer.Elapsed(); }

std::wstring StreamFlowStatImpl::ToString() const
{
    const unsigned elapsed = m_timer.Elapsed();
    const int frames = m_frameCount.Get();
    std::wostringstream out;
    out << L"PeriodMs " << elapsed << L"; FrameCount " << frames;
    // Guards both divisions below, by the time and by the frame count.
    if (elapsed == 0 || frames == 0)
    {
        out << L"; no stream!! ";
        return out.str();
    }
    // Samples per millisecond are kHz: 480 samples * 1000 frames / 10000 ms = 48.
    const float avgKhz = static_cast<float>(m_samplesPerFrame) * static_cast<float>(frames) / static_cast<float>(elapsed);
    const int over = m_overCount.Get();
    out << L"; Avg kHz " << avgKhz << L"; Delta over " << m_maxDelta << L" -- count " << over << L" ("
        << static_cast<long long>(over) * 100 / frames << L"%)" << L"; max delta value " << m_maxDiff.Get()
        << L" frames at #" << m_maxDiffFrame.Get() << L" frame";
    return out.str();
}

// Three playback frames in a row raise capture's m_otherSideFrames to 3; the next capture frame
// sets it back to 0.
int StreamFlowStatImpl::CountFlowFrame(StreamFlowStatImpl& own, StreamFlowStatImpl& other)
{
    if (other.m_started.Get()) other.m_otherSideFrames.Inc();
    if (!own.m_started.Get()) return 0;
    const int count = own.m_frameCount.Inc();
    own.m_otherSideFrames.Set(0);
    const int diff = count - other.m_frameCount.Get();
    // Compares magnitudes but stores the sign: positive means own is ahead. An equal later
    // difference does not replace the first.
    if (std::abs(diff) > std::abs(own.m_maxDiff.Get()))
    {
        own.m_maxDiff.Set(diff);
        own.m_maxDiffFrame.Set(count);
    }
    // With a limit of 3, a difference of exactly 3 counts.
    if (std::abs(diff) >= own.m_maxDelta) own.m_overCount.Inc();
    return count;
}

StreamFlowStats::StreamFlowStats(unsigned samplesPerFrame, int maxDelta)
    : m_playback(std::make_unique<StreamFlowStatImpl>(samplesPerFrame, maxDelta)),
      m_capture(std::make_unique<StreamFlowStatImpl>(samplesPerFrame, maxDelta))
{
}

std::wstring StreamFlowStats::ToString() const
{
    return L"Playback statistic: " + m_playback->ToString() + L"\n" + L"Capture statistic: " + m_capture->ToString();
}

StreamDiffLogger::StreamDiffLogger(const StreamFlowStats& stats, const KtLogV2::Log& parent, std::int64_t periodNs,
                                   NowNsFn nowNs)
    : m_stats(stats), m_log(parent, "AudioStat", KtLogV2::CtorMode::Generator), m_period(periodNs),
      m_enabled(periodNs != 0), m_now(std::move(nowNs))
{
    if (!m_now)
        m_now = [] {
            return std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
}

// Written even with the periodic line off, then as 0-0.
StreamDiffLogger::~StreamDiffLogger()
{
    m_log.Add(KtLogV2::StdTags::Info, "Streams diff (playback-capture) min-max: = {}-{}.", m_minDiff.load(),
              m_maxDiff.load());
}

// The first call is due at once. Later due times advance from the previous one, not from now: with
// period 5, a call at 107 for due time 105 sets 110, so delays don't add up.
void StreamDiffLogger::Step()
{
    if (!m_enabled) return;
    const std::int64_t now = m_now();
    std::int64_t due = m_nextDue.load();
    if (now < due) return;
    // One caller claims this due time; a caller from the other direction that lost the
    // race leaves the line to the winner.
    const std::int64_t next = (due == 0 ? now : due) + m_period;
    if (!m_nextDue.compare_exchange_strong(due, next)) return;
    const int diff = m_stats.Playback().FrameCount() - m_stats.Capture().FrameCount();
    int cur = m_maxDiff.load();
    // A failed exchange reloads cur, so the loop ends once a larger value is stored. Both extremes
    // start at 0, hence the minimum is never positive and the maximum never negative.
    while (diff > cur && !m_maxDiff.compare_exchange_weak(cur, diff)) {}
    cur = m_minDiff.load();
    while (diff < cur && !m_minDiff.compare_exchange_weak(cur, diff)) {}
    m_log.Add(KtLogV2::StdTags::Info, "Streams diff (playback-capture) = {}.", diff);
}

} // namespace PjsAudioDev
