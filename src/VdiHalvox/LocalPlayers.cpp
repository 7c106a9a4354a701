// The media object's local sounds and listeners: the DTMF player, the silence player,
// the speaker test and the DTMF detector, each a special stream of the stream table.
#include <atomic>

#include <boost/filesystem/path.hpp>

#include "ESS/Assert.h"
#include "KtLogV2/KtLogTagV2.h"
#include "LustraMedia/ProgGenerator.h"
#include "PjShared/DtmfMediaSource.h"
#include "PjShared/MonoMixSource.h"
#include "PjShared/PjDtmfDetector.h"
#include "PjShared/PjPlayer.h"
#include "PjShared/PjPortConnectionRule.h"
#include "Pjsua/MpgMediaSource.h"
#include "Utils/Core/FileUtils.h"
#include "VdiHalvox/PjMedia.h"
#include "iCore/MsgThread.h"

namespace VdiHalvox {

namespace {

namespace Tags = KtLogV2::StdTags;

// The first two are keys of the stream table, so at most one silence player and one speaker test
// can exist at a time. c_playerName is handed to each PjPlayer and is no table key.
const char c_silenceName[] = "Silence";
const char c_testSpkName[] = "TestSpkPlayer";
const char c_playerName[] = "PjPlayer";

// Tells the local streams apart across their whole life: a removal armed for one never
// takes a later stream of the same name. Engine thread only; atomic for the record.
std::atomic<uint64_t> g_localToken{0};

// A special stream made for one request.
class LocalStream : public SpecStream
{
public:
    // port must belong to the object in owner: the base takes both, and the reference is good only
    // while that object lives.
    LocalStream(const StreamBasicParams& params, std::unique_ptr<Utils::IVirtualDestroy> owner, pjmedia_port& port,
                unsigned rule, uint64_t token)
        : SpecStream(params, std::move(owner), port, rule), m_token(token)
    {
    }
    uint64_t Token() const { return m_token; }

private:
    uint64_t m_token;
};

// Endless silence from a sample program.
class SilenceMediaSource : public PjShared::PjMediaSourceBase
{
public:
    SilenceMediaSource() : m_prog(true) { m_prog.Add(std::make_unique<LustraMedia::GenSilence>(-1, true)); }

    // Copies samples until the frame is full or the program ends; m_ended is set only when the
    // frame could not be filled. With a 160-sample frame and a program that ends after 100,
    // m_count is 100 and m_ended true. A program that ends exactly at 160 gives a full frame
    // first, and the next call returns 0 samples with m_ended set.
    NextFrameResult NextFrame(const KtDsp::RawFrame<short>& f) override
    {
        ESS_ASSERT(f.IsValid());
        NextFrameResult r;
        while (r.m_count < f.m_count && !m_prog.End()) f.m_pFrame[r.m_count++] = short(m_prog.Next());
        r.m_ended = r.m_count < f.m_count;
        return r;
    }
    PjShared::PjAudioParams AudioParams() const override { return PjShared::PjAudioParams{1, 8000, 16, 160}; }

private:
    LustraMedia::ProgGenerator m_prog;
};

IStream* PlayerStream(const StreamBasicParams& params, std::unique_ptr<PjShared::PjPlayer> player, uint64_t token)
{
    // Read before the move, since the order of argument evaluation would otherwise decide whether
    // player is still set. The reference stays good: moving the unique_ptr does not move the
    // player.
    pjmedia_port& port = player->Port();
    return new LocalStream(params, std::move(player), port, PjShared::c_rulePlayer, token);
}

} // namespace

// The cast gives null both for a missing name and for a stream that is no LocalStream, so neither
// is removed. If a sound with token 7 was replaced by one with token 8, a late removal for 7 finds
// 8 and leaves it alone.
void PjMedia::RemoveLocalStream(const std::string& name, uint64_t token)
{
    const auto* s = dynamic_cast<const LocalStream*>(FindStream(name));
    if (s && s->Token() == token) RemoveStream(name, true);
}

void PjMedia::PostRemoveLocalStream(const std::string& name, uint64_t token)
{
    // Posted: a player is never destroyed inside its own callback.
    PutMsgToThread(iCore::MakeFunctorMsg(this, [this, name, token] { RemoveLocalStream(name, token); }), false);
}

// Too many digits are refused before anything is built, with a log record and no event to the
// client. Otherwise the player stays in the table until its end event posts its own removal.
void PjMedia::CreateDtmfPlayer(const HalvoxControl::DtmfPlayer& req)
{
    if (req.m_dtmf.size() > c_dtmfPlayerMaxDigits)
    {
        m_log.Add(Tags::Error, "Stream '{}' create error: {} DTMF digits, more than {}", req.m_name, req.m_dtmf.size(),
                  c_dtmfPlayerMaxDigits);
        return;
    }
    // Copied by value, because the event callback lives in the player and runs after req is gone.
    const std::string name = req.m_name;
    const std::string digits = req.m_dtmf;
    const bool withOffset = req.m_withOffset;
    const uint64_t token = ++g_localToken;
    AddStream(
        name,
        [this, name, digits, withOffset, token](const StreamBasicParams& params) {
            KtDsp::DtmfGeneratorProfile prof;
            // Each digit takes 180 + 40 = 220 ms, so ten digits play for about 2.2 seconds.
            prof.level = -28;
            prof.toneMs = 180;
            prof.pauseMs = 40;
            prof.special = withOffset;
            auto src = std::make_unique<PjShared::DtmfMediaSource>(prof);
            // Digits outside the alphabet throw here: the stream is not built.
            src->Add(digits);
            // The removal is only queued here, so the player whose callback this is still exists
            // while the completion event is sent.
            auto onEvent = [this, name, withOffset, token](PjShared::PjPlayer&, PjShared::PjPlayer::Event ev) {
                getMsgThread().AssertContext();
                if (ev != PjShared::PjPlayer::Ended) return;
                PostRemoveLocalStream(name, token);
                HalvoxControl::ClientEvent e;
                e.m_sender = name;
                e.m_type = withOffset ? HalvoxControl::ClientEventType::DtmfOffsPlayCompleted
                                      : HalvoxControl::ClientEventType::DtmfPlayCompleted;
                m_client.SendEvent(e);
            };
            return PlayerStream(params,
                                std::make_unique<PjShared::PjPlayer>(m_log, std::move(src), onEvent, c_playerName),
                                token);
        },
        boost::none);
}

// Stopping when nothing plays is harmless, but a second start while one runs makes AddStream throw
// for the duplicate name. MicLevelTracker pairs the calls, on at its construction and off at its
// destruction.
void PjMedia::EnableSilencePlayer(bool on)
{
    getMsgThread().AssertContext();
    if (!on)
    {
        m_log.Add(Tags::Info, "Stop SilencePlayer");
        RemoveStream(c_silenceName, true);
        return;
    }
    m_log.Add(Tags::Info, "Start SilencePlayer");
    // LocalStream needs a token, though this player is stopped by name: it has no end event and no
    // time limit.
    const uint64_t token = ++g_localToken;
    AddStream(
        c_silenceName,
        [this, token](const StreamBasicParams& params) {
            return PlayerStream(params,
                                std::make_unique<PjShared::PjPlayer>(m_log, std::make_unique<SilenceMediaSource>(),
                                                                     PjShared::PjPlayer::EventFn(), c_playerName),
                                token);
        },
        boost::none);
}

void PjMedia::StartTestSpkPlayer(const boost::filesystem::path& path)
{
    if (!HasDriver())
    {
        m_log.Add(Tags::Warning, "Can`t ctrl TestSpkDev. Driver not ready!");
        return;
    }
    // A repeated test starts over: without this removal AddStream would throw for the name in use.
    // The old player's pending limit holds the old token and cannot cut the new sound short.
    RemoveStream(c_testSpkName, true);
    const uint64_t token = ++g_localToken;
    AddStream(
        c_testSpkName,
        [this, path, token](const StreamBasicParams& params) {
            std::unique_ptr<PjShared::PjMediaSourceBase> src;
            try
            {
                src = std::make_unique<Pjsua::MpgMediaSource>(path.wstring());
            }
            catch (const Pjsua::MpgMediaSource::Mpg123MediaStreamException&)
            {
                // A file the decoder refuses is deleted. The rethrow reaches AddStream, which logs
                // the failure and adds no stream; other exceptions leave the file in place.
                Utils::RemoveFile(path, nullptr);
                m_log.Add(Tags::Error, "Play file error.");
                throw;
            }
            // The bridge mixes mono ports only: a stereo file is heard as its channels' mean.
            if (src->AudioParams().m_channelCount > 1) src = std::make_unique<PjShared::MonoMixSource>(std::move(src));
            auto onEvent = [this, token](PjShared::PjPlayer&, PjShared::PjPlayer::Event ev) {
                getMsgThread().AssertContext();
                if (ev == PjShared::PjPlayer::Ended) PostRemoveLocalStream(c_testSpkName, token);
            };
            return PlayerStream(params,
                                std::make_unique<PjShared::PjPlayer>(m_log, std::move(src), onEvent, c_playerName),
                                token);
        },
        boost::none);
    // The test sound stops at its end or after the limit, whichever comes first; the
    // limit's removal is bound to this player, not to whatever bears the name then.
    PutMsgToThread(iCore::MakeFunctorMsg(this,
                                         [this, token] {
                                             // Armed even when AddStream built nothing; the token
                                             // then matches no stream and the removal does
                                             // nothing.
                                             RunDelayed([this, token] { RemoveLocalStream(c_testSpkName, token); },
                                                        c_testSpkLimitMs);
                                         }),
                   false);
}

// Stricter than the players: stopping a detector that does not exist throws, as does starting one
// under a name in use. It carries no token because it never ends by itself and is removed only by
// name.
void PjMedia::SetDtmfDetector(const HalvoxControl::DtmfDetector& req)
{
    const std::string name = req.m_name;
    if (!req.m_start)
    {
        RemoveStream(name, false);
        return;
    }
    AddStream(
        name,
        [this, name](const StreamBasicParams& params) -> IStream* {
            // Each text the detector reports becomes one event, sent under the detector's name
            // with the text as its data.
            auto det = std::make_unique<PjShared::PjDtmfDetector>(m_log, [this, name](const std::string& text) {
                HalvoxControl::ClientEvent e;
                e.m_sender = name;
                e.m_type = HalvoxControl::ClientEventType::DtmfDetected;
                e.m_data.push_back(text);
                m_client.SendEvent(e);
            });
            pjmedia_port& port = det->Port();
            return new SpecStream(params, std::move(det), port, PjShared::c_ruleDetector);
        },
        boost::none);
}

} // namespace VdiHalvox
