/*
 * Gives the engine volume control by device name and corrects the microphone level for the gain
 * control. AudioDeviceVolume passes its calls to a sound-server manager of its own, made without
 * notifications. AgcLevelCtrl is independent of it: it reads and sets the level through two
 * callbacks and remembers the level it set last, which its own thread alone changes, so no lock is
 * needed.
 */
#include "PlatformMedia/PlatformAudioDeviceVolume.h"

#include <cstdlib>

#include "ESS/Assert.h"
#include "PlatformMedia/PlatformAudioImplBase.h"
#include "iCore/MsgThread.h"

namespace PlatformMedia {

AudioDeviceVolume::AudioDeviceVolume()
{
    // Checked before the manager is made, so a wrong backend is reported as Err even when the
    // server itself answers.
    if (!AudioDeviceManager::IsSupported()) ESS_THROW_MSG(Err, L"Not supported on this platform");
    // release() hands ownership from the unique_ptr to the boost::shared_ptr.
    m_manager.reset(PlatformMediaImpl::CreateAudioDeviceManager(false).release());
}

AudioDeviceVolume::~AudioDeviceVolume() = default;

ObserverHandle AudioDeviceVolume::SubscribeVolume(const Utils::ThreadContext& ctx, AudioDeviceType type,
                                                  const std::wstring& name,
                                                  boost::function<void(const AudioDeviceVolumeInfo&)> fn)
{
    ESS_ASSERT(m_manager);
    return m_manager->SubscribeVolume(ctx, type, name, fn);
}

ObserverHandle AudioDeviceVolume::MuteOtherSounds(KtLogV2::Log& log, const std::wstring& speakerName)
{
    ESS_ASSERT(m_manager);
    return m_manager->CreateMuteOtherSounds(log, speakerName);
}

float AudioDeviceVolume::GetVolume(AudioDeviceType type, const std::wstring& name)
{
    ESS_ASSERT(m_manager);
    return m_manager->GetVolume(type, name);
}

bool AudioDeviceVolume::SetVolume(AudioDeviceType type, const std::wstring& name, float level)
{
    ESS_ASSERT(m_manager);
    return m_manager->SetVolume(type, name, level);
}

float AudioDeviceVolume::GetSystemBoost(AudioDeviceType type, const std::wstring& name)
{
    ESS_ASSERT(m_manager);
    // adtAny is refused as well, before any name look-up.
    if (type != adtMicrophone) ESS_HALT(L"deviceType == PlatformMedia::adtMicrophone");
    return m_manager->GetSystemBoost(type, name);
}

AgcLevelCtrl::AgcLevelCtrl(KtLogV2::Log& log, boost::function<int()> getLevel, boost::function<void(int)> setLevel)
    : m_log(log), m_getLevel(std::move(getLevel)), m_setLevel(std::move(setLevel))
{
}

// On the object's own thread the correction is finished on return; from another thread it has only
// been posted.
void AgcLevelCtrl::CorrectMicGain(int delta, int minLevel)
{
    if (getMsgThread().InCurrentThreadContext()) {
        DoCorrect(delta, minLevel);
        return;
    }
    PutMsg(iCore::MakeFunctorMsg(this, [this, delta, minLevel] { DoCorrect(delta, minLevel); }));
}

// With m_last 50 and delta 5, a reading of 47 counts as 50 and gives 55, while a reading of 30 is
// 20 points away, is taken as it is and gives 35.
void AgcLevelCtrl::DoCorrect(int delta, int minLevel)
{
    const int current = m_getLevel();
    // A reading within 15 points of the level we set last counts as that level (the
    // system rounds). Before our first set there is nothing to compare with.
    int base = (m_last < 0 || std::abs(current - m_last) > 15) ? current : m_last;
    // A negative base means the level is unknown, so nothing is logged or set.
    if (base < 0) return;
    int next = base + delta;
    // With base 20, delta -10 and minLevel 15, next is raised from 10 to 15. A base already below
    // minLevel is lifted to it even by a negative delta.
    if (next < minLevel) next = minLevel;
    m_log.Add(KtLogV2::StdTags::Info, "On AgcCorrectrion: currLevel={}% delta={}% setNew={}%", base, delta, next);
    // An unchanged level is not set again, and m_last keeps its value.
    if (next != base) {
        m_setLevel(next);
        m_last = next;
    }
}

} // namespace PlatformMedia
