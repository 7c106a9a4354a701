#pragma once
// Forwards the driver's microphone levels to the softphone while tracking is on.
#include <boost/function.hpp>

#include "Utils/Core/Notification.h"
#include "VdiHalvox/PjSndPort.h"
#include "iCore/MsgObject.h"

namespace VdiHalvox {

// Made and destroyed on the engine thread, inside the media object that owns the driver
// (the driver outlives it). While it lives the driver profile's tracking flag is set; the
// driver's level notifications come on the device thread, and the first of every five
// reaches report on the engine thread. enable(true) runs at construction and enable(false)
// at destruction (the silence source that keeps the device running without a call).
// Fatal "m_enable" for an empty enable.
class MicLevelTracker : public iCore::MsgObject
{
public:
    MicLevelTracker(IProxyDriver& driver, boost::function<void(int)> report, boost::function<void(bool)> enable);
    ~MicLevelTracker() override;

private:
    void OnLevel(int percent);  // device thread

    boost::function<void(bool)> m_enable;
    IProxyDriver& m_driver;
    int m_count = 0;  // device thread only
    boost::function<void(int)> m_report;
    Utils::NotificationHandle m_subscription;
};

} // namespace VdiHalvox
