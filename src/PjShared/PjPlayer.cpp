/*
 * Feeds one media source to the bridge frame by frame until it ends or throws. The port calls
 * GetFrame on the bridge's thread. The first end or exception goes through Finish, which latches
 * m_finished, logs the sample count and posts OnEvent to the player's message thread, where the
 * owner's callback runs.
 */
#include "PjShared/PjPlayer.h"

#include <boost/bind/bind.hpp>

#include "ESS/Assert.h"
#include "KtLogV2/KtLogTagV2.h"
#include "Utils/Core/ExceptionInfo.h"
#include "Utils/Core/StringUtils.h"
#include "iCore/MsgTemplates.h"

namespace PjShared {

PjPlayer::PjPlayer(const KtLogV2::Log& log, std::unique_ptr<PjMediaSourceBase> src, const EventFn& onEvent,
                   const std::string& name)
    : m_log(log), m_src(std::move(src)), m_onEvent(onEvent), m_name(name)
{
    ESS_ASSERT(m_src);
    // Built after the source check because the port takes its format from the source; the empty
    // put function makes the port refuse pushed audio.
    m_port.reset(new PjMediaPort(
        PjMediaParams(m_log, m_src->AudioParams(), [this](const KtDsp::RawFrame<short>& f) { return GetFrame(f); },
                      FrameFn()),
        m_name));
}

PjPlayer::~PjPlayer()
{
    m_src.reset();
    m_port.reset();
}

bool PjPlayer::GetFrame(const KtDsp::RawFrame<short>& f)
{
    ESS_ASSERT(f.IsValid());
    if (m_finished) return false;
    try
    {
        const PjMediaSourceBase::NextFrameResult r = m_src->NextFrame(f);
        ZeroAudioFrameEnd(f, r.m_count);
        m_samplesPlayed += int32_t(r.m_count);
        // The frame that reports the end still goes out as audio, zero-filled past r.m_count; the
        // next pull returns false.
        if (r.m_ended) Finish(std::wstring());
        return true;
    }
    catch (const std::exception& e)
    {
        Finish(Utils::ExceptionInfo(e).ToString());
        return false;
    }
}

void PjPlayer::Finish(const std::wstring& error)
{
    if (m_finished) return;
    m_finished = true;
    const std::wstring prefix =
        L"Player " + Utils::Utf8ToUnicode(m_name) + L" (" + std::to_wstring(m_samplesPlayed) + L" samples): ";
    Event ev = Ended;
    if (error.empty())
    {
        m_log.Put(KtLogV2::StdTags::Info, prefix + L"OK", true);
    }
    else
    {
        m_log.Put(KtLogV2::StdTags::Error, prefix + error, true);
        ev = Failed;
    }
    PutMsg(iCore::MakeMsgParam(this, &PjPlayer::OnEvent, ev, false));
}

void PjPlayer::OnEvent(Event ev)
{
    if (m_onEvent) m_onEvent(*this, ev);
}

} // namespace PjShared
