#pragma once
// Frame counts of the two directions of an audio stream: whether capture and playback
// keep pace with each other and with the nominal rate.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/noncopyable.hpp>

#include "KtLogV2/KtLogNodeV2.h"
#include "Utils/Core/Atomic.h"
#include "Utils/Core/TimerTicks.h"

namespace PjsAudioDev {

// One direction. Counters are atomic; CountFlowFrame may run on either direction's
// device thread. Start/Stop/ToString belong to the stream's owner thread, except that
// ToString may also be called from a callback (the microphone-stall line).
class StreamFlowStatImpl : boost::noncopyable
{
public:
    // samplesPerFrame: nominal frame length; maxDelta: difference between the two counts
    // from which a frame counts as out of step.
    StreamFlowStatImpl(unsigned samplesPerFrame, int maxDelta);

    // Fatal "!m_started.Get()" when started already. Restarts the timer.
    void Start();
    // Fatal "m_started.Get()" when not started. Returns the summary.
    std::wstring Stop();
    // "PeriodMs <ms>; FrameCount <n>" then "; no stream!! " or the rate and delta figures.
    std::wstring ToString() const;

    bool Started() const { return m_started.Get() != 0; }
    int FrameCount() const { return m_frameCount.Get(); }
    // Frames of the other direction since this direction's last frame.
    int OtherSideFrames() const { return m_otherSideFrames.Get(); }
    unsigned ElapsedMs() const;

    // Called for every frame of own's direction; returns own's frame count after the
    // update, 0 when own is not started.
    static int CountFlowFrame(StreamFlowStatImpl& own, StreamFlowStatImpl& other);

private:
    unsigned m_samplesPerFrame;
    mutable Utils::TimerTicks m_timer;
    int m_maxDelta;
    Utils::Atomic<int> m_started{0};
    Utils::Atomic<int> m_frameCount{0};
    Utils::Atomic<int> m_otherSideFrames{0};
    Utils::Atomic<int> m_overCount{0};
    Utils::Atomic<int> m_maxDiff{0};
    Utils::Atomic<int> m_maxDiffFrame{0};
};

// The pair of a stream: playback first, capture second.
class StreamFlowStats : boost::noncopyable
{
public:
    explicit StreamFlowStats(unsigned samplesPerFrame, int maxDelta = 3);

    StreamFlowStatImpl& Playback() { return *m_playback; }
    StreamFlowStatImpl& Capture() { return *m_capture; }
    const StreamFlowStatImpl& Playback() const { return *m_playback; }
    const StreamFlowStatImpl& Capture() const { return *m_capture; }

    // "Playback statistic: <summary>\nCapture statistic: <summary>".
    std::wstring ToString() const;

private:
    std::unique_ptr<StreamFlowStatImpl> m_playback;
    std::unique_ptr<StreamFlowStatImpl> m_capture;
};

// Periodic "Streams diff (playback-capture) = N." line on its own node "AudioStat".
// Step may be called from both device callbacks at once: its fields are atomic, and
// a due time is claimed by one caller only.
class StreamDiffLogger : boost::noncopyable
{
public:
    using NowNsFn = std::function<std::int64_t()>;

    // periodNs 0: no periodic line. nowNs: monotonic nanoseconds (the steady clock when
    // empty; tests inject their own).
    StreamDiffLogger(const StreamFlowStats& stats, const KtLogV2::Log& parent, std::int64_t periodNs,
                     NowNsFn nowNs = {});
    // Writes "Streams diff (playback-capture) min-max: = <min>-<max>.".
    ~StreamDiffLogger();

    void Step();
    const KtLogV2::Log& Log() const { return m_log; }

private:
    const StreamFlowStats& m_stats;
    KtLogV2::Log m_log;
    std::atomic<std::int64_t> m_nextDue{0};
    std::int64_t m_period;
    bool m_enabled;
    NowNsFn m_now;
    std::atomic<int> m_minDiff{0};
    std::atomic<int> m_maxDiff{0};
};

} // namespace PjsAudioDev
