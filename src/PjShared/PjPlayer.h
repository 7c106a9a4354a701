#pragma once
// One source played through one port into the conference bridge.
#include <memory>
#include <string>

#include <boost/function.hpp>
#include <boost/scoped_ptr.hpp>

#include "PjShared/PjMediaPort.h"
#include "PjShared/PjMediaSourceBase.h"
#include "iCore/MsgObject.h"

namespace PjShared {

// Lives on the message thread of its creator (the engine thread), which also gets the
// event. GetFrame runs on the bridge's thread. The owner removes the port from the bridge
// before destroying the player.
class PjPlayer : public iCore::MsgObject
{
public:
    enum Event
    {
        Ended = 0,   // the source reported its end
        Failed = 1,  // the source threw
    };
    using EventFn = boost::function<void(PjPlayer&, Event)>;

    // Fatal "m_src" for a null source.
    PjPlayer(const KtLogV2::Log& log, std::unique_ptr<PjMediaSourceBase> src, const EventFn& onEvent,
             const std::string& name);
    ~PjPlayer() override;

    pjmedia_port& Port() { return m_port->Port(); }
    const std::string& Name() const { return m_name; }

    // Bridge's thread: fills f from the source, zeroes what it left, reports the end or
    // a failure once (a posted event, never a call on this thread).
    bool GetFrame(const KtDsp::RawFrame<short>& f);

private:
    void Finish(const std::wstring& error);
    void OnEvent(Event ev);

    const KtLogV2::Log& m_log;
    boost::scoped_ptr<PjMediaPort> m_port;
    std::unique_ptr<PjMediaSourceBase> m_src;
    EventFn m_onEvent;
    std::string m_name;
    bool m_finished = false;      // bridge's thread only
    int32_t m_samplesPlayed = 0;  // bridge's thread only
};

} // namespace PjShared
