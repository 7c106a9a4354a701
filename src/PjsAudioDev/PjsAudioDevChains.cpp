/*
 * Puts the frames of a running stream through the voice steps, in place in the frame's own buffer.
 * A captured frame is processed first and then handed to the media core; a played frame is filled
 * by the media core first and then goes to the echo canceller as its reference. The canceller
 * joins the capture side only after the playback side has seen frames flow both ways and set
 * m_synced. Stream positions saved by capture let playback notice when the two sides move against
 * each other.
 */
#include "PjsAudioDev/PjsAudioDevImpl.h"

namespace PjsAudioDev {

namespace {

// The later steps overwrite the frame's samples, so a recording of the input needs samples of its
// own.
RecFrame CopyFrame(const KtDsp::RawFrame<short>& raw)
{
    return RecFrame{std::make_shared<std::vector<std::int16_t>>(raw.m_pFrame, raw.m_pFrame + raw.m_count)};
}

} // namespace

namespace Impl {

KtDsp::RawFrame<short> AudioStream::ProcessFrameProlog(pjmedia_frame* frame, bool capture)
{
    ESS_ASSERT(frame != 0);
    StreamFlowStatImpl& own = capture ? m_flowStats.Capture() : m_flowStats.Playback();
    StreamFlowStatImpl& other = capture ? m_flowStats.Playback() : m_flowStats.Capture();
    if (StreamFlowStatImpl::CountFlowFrame(own, other) == 1)
        m_log.Add(Tags::Info, "first frame {}", capture ? "capture" : "playback");

    const bool active = m_micLevel->AgcActive();
    // m_agcActive is set only once the level control was reached, so a lost control is tried, and
    // logged, again at the next frame. Turning AGC off clears it, and the next activation sets
    // level 50 anew.
    if (active && !m_agcActive)
    {
        const Utils::WeakRef<Pjsua::IAudioLevelCtrl*>& ref = m_driver.LevelCtrl();
        if (ref.Valid())
        {
            ref.Value()->SetMicLevel(50);
            m_agcActive = true;
        }
        else
        {
            m_log.Add(Tags::Error, "Lost IAudioLevelCtrl");
        }
    }
    else if (!active)
    {
        m_agcActive = false;
    }
    return ToRawFrame(frame);
}

void AudioStream::CorrectGain(int delta, int floor)
{
    const Utils::WeakRef<Pjsua::IAudioLevelCtrl*>& ref = m_driver.LevelCtrl();
    if (ref.Valid()) ref.Value()->CorrectMicGain(delta, floor);
    else m_log.Add(Tags::Error, "Lost IAudioLevelCtrl");
}

void AudioStream::FollowPairing(std::uint64_t playedAt)
{
    if (!m_capturedSeen.load()) return;
    // Example: captured at 1000 and played at 1480 give a pairing of 480; if a later pair gives
    // 800, the reference is shifted by 320 samples. The signed cast keeps a played position behind
    // the captured one negative.
    const std::int64_t pairing = static_cast<std::int64_t>(playedAt - m_capturedAt.load());
    const std::int64_t shift = pairing - m_pairing;
    const bool known = m_pairingKnown;
    m_pairing = pairing;
    m_pairingKnown = true;
    if (!known || shift == 0) return;
    // More than a few seconds is no queue's change but positions that started anew.
    const std::int64_t most = 4 * static_cast<std::int64_t>(m_aec->GetFreq());
    // The new pairing is already stored, so after such a jump the next frames are compared with
    // the new positions. At 16000 Hz the limit is 64000 samples.
    if (shift > most || shift < -most) return;
    m_aec->ShiftReference(static_cast<int>(shift));
}

pj_status_t AudioStream::OnCapture(pjmedia_frame* frame)
{
    if (!m_streamStarted.load())
    {
        m_stopSeen = 1;
        return c_stoppedStatus;
    }
    NoteWorkThread();
    Utils::SingleUsage::CheckObj usage(m_captureUsage);
    // Stored before m_capturedSeen, so that a playback callback that sees the flag also finds a
    // real position.
    m_capturedAt = frame->timestamp.u64;
    m_capturedSeen = true;
    KtDsp::RawFrame<short> raw = ProcessFrameProlog(frame, true);
    m_streamDiff->Step();
    boost::optional<RecFrame> copy;
    if (m_recorder && m_recMode != RecMode::NoCalls) copy = CopyFrame(raw);
    m_micLevel->FrameStep(m_flowStats.Capture().FrameCount(), raw);
    bool ok = true;
    if (m_synced.load() && m_flowStats.Playback().Started() && m_aec)
    {
        const int resets = m_aec->GetResetCount();
        // A frame the canceller fails on skips noise cancellation and recording but still reaches
        // the media core.
        ok = m_aec->ProcessCapture(raw);
        // Each set of files covers one run of the echo canceller.
        if (m_aec->GetResetCount() != resets && m_recorder) m_recorder->StartNew();
        if (ok) m_nc->ProcessFrame(raw);
    }
    else
    {
        m_nc->ProcessFrame(raw);
    }
    if (m_recorder && ok)
    {
        if (copy) m_recorder->Write(RecOp::MicInp, copy->AsRawFrame());
        m_recorder->Write(RecOp::MicOut, raw);
    }
    return m_recCb(m_userData, frame);
}

pj_status_t AudioStream::OnPlayback(pjmedia_frame* frame)
{
    if (!m_streamStarted.load())
    {
        m_stopSeen = 1;
        return c_stoppedStatus;
    }
    NoteWorkThread();
    Utils::SingleUsage::CheckObj usage(m_playbackUsage);
    if (m_onMicIssue && m_micIssueThreshold > 0 && !CaptureIsPlaceholder() &&
        m_flowStats.Capture().OtherSideFrames() > m_micIssueThreshold)
    {
        m_log.Put(Tags::Warning, L"Mic stream issue; " + m_flowStats.ToString(), true);
        std::function<void()> onMicIssue;
        // Emptying the member before the call makes the report fire once, not at each following
        // frame.
        onMicIssue.swap(m_onMicIssue);
        onMicIssue();
    }
    KtDsp::RawFrame<short> raw = ProcessFrameProlog(frame, false);
    m_streamDiff->Step();
    // Read before the media core's callback gets the frame and could change it.
    const std::uint64_t playedAt = frame->timestamp.u64;
    const pj_status_t status = m_playCb(m_userData, frame);
    if (m_flowStats.Playback().Started() && m_flowStats.Capture().FrameCount() > 0)
    {
        if (!m_synced.load())
        {
            m_streamDiff->Log().Add(Tags::Info,
                                    "Audio streams synchronyzed after {} ticks, frame diff, played-captured: = {}-{}; .",
                                    m_flowStats.Playback().ElapsedMs(), m_flowStats.Playback().FrameCount(),
                                    m_flowStats.Capture().FrameCount());
            m_synced = true;
        }
        boost::optional<RecFrame> copy;
        if (m_recorder)
        {
            // In CallAec mode the input waits as a copy until the canceller has accepted the
            // frame, so SpkInp and SpkOut are written in pairs.
            if (m_recMode == RecMode::CallAec) copy = CopyFrame(raw);
            else m_recorder->Write(RecOp::SpkInp, raw);
        }
        if (m_aec)
        {
            FollowPairing(playedAt);
            const int resets = m_aec->GetResetCount();
            const bool ok = m_aec->ProcessPlayback(raw);
            if (m_recorder && ok)
            {
                if (copy) m_recorder->Write(RecOp::SpkInp, copy->AsRawFrame());
                m_recorder->Write(RecOp::SpkOut, raw);
            }
            if (m_aec->GetResetCount() != resets && m_recorder) m_recorder->StartNew();
        }
    }
    return status;
}

} // namespace Impl
} // namespace PjsAudioDev
