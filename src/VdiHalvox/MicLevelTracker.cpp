#include "VdiHalvox/MicLevelTracker.h"

#include "ESS/Assert.h"
#include "iCore/MsgThread.h"

namespace VdiHalvox {

MicLevelTracker::MicLevelTracker(IProxyDriver& driver, boost::function<void(int)> report,
                                 boost::function<void(bool)> enable)
    : iCore::MsgObject(iCore::CurrentMsgThread()), m_enable(std::move(enable)), m_driver(driver),
      m_report(std::move(report))
{
    ESS_ASSERT(m_enable);
    m_enable(true);
    PjsAudioDev::PjDrvCtrlProfile::Ptr p = m_driver.Profile();
    p->m_micTracking = true;
    m_subscription = p->m_micLevelNotification->CreateHandle([this](int level) { OnLevel(level); });
}

MicLevelTracker::~MicLevelTracker()
{
    m_enable(false);
    // The driver notifies under the profile's lock: once the flag is cleared and the
    // listener gone under that lock, no level can reach this object any more.
    PjsAudioDev::PjDrvCtrlProfile::Ptr p = m_driver.Profile();
    p->m_micTracking = false;
    m_subscription.reset();
}

void MicLevelTracker::OnLevel(int percent)
{
    const int c = m_count++;
    if (c % 5 != 0) return;
    // Queued calls of a tracker that dies first are dropped with it.
    PutMsgToThread(iCore::MakeFunctorMsg(this, [this, percent] { m_report(percent); }), false);
}

} // namespace VdiHalvox
