#pragma once
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "Platform/Thread.h"
#include "Utils/Core/ThreadSyncEvent.h"
#include "iCore/IcoreAssert.h"
#include "iCore/MsgThread.h"

namespace iCore {

// How a thread runner starts and ends its message thread.
struct ThreadRunnerFuncProfile
{
    // 0: joining stops the message thread; otherwise joining waits until the thread's
    // own components have stopped it.
    int m_selfStop = 0;
    std::string m_threadName;
    // A Platform::Thread::Priority value (the QThread scale), for both threads.
    int m_priority = Platform::Thread::LowPriority;
    int m_creationTimeoutMs = 0;  // 0: no limit
    int m_joinTimeoutMs = 0;      // 0: no limit
    // False: only the creating thread may wait for the creation and join reports.
    bool m_anyThreadWaits = false;
};

// Gives a component its own message thread: a host thread "Host" + name creates the
// message thread (name, priority), runs the run function once on it and reports the
// creation; the constructor returns after that report. JoinThread (or the destructor)
// lets the host stop the message thread (or await its own end), wait for it and destroy
// it. Constructor, JoinThread and destructor run on the creating thread.
// Fatal: an empty run function ("m_runFn"), a creation not reported within the profile's
// time-out when no time-out flag is given ("Creation timeout"), a negative time-out
// ("value >= 0"), joining twice ("!m_threadJoined"), and a join not reported within the
// join time-out at destruction (JoinThread() && "Run timeout").
class ThreadRunnerFunc : public Platform::Thread
{
public:
    using RunFn = boost::function<void(MsgThread&)>;

    // pTimedOut, when given, receives whether the creation wait timed out; the runner
    // then still has to be joined and destroyed.
    template<class Fn>
    ThreadRunnerFunc(const ThreadRunnerFuncProfile& profile, const Fn& runFn, bool* pTimedOut = nullptr)
        : Platform::Thread("Host" + profile.m_threadName), m_profile(profile), m_runFn(runFn)
    {
        Init(pTimedOut);
    }
    ~ThreadRunnerFunc() override;

    // Ends the runner's message thread; false when the join time-out passed first.
    bool JoinThread();

    // 0 gives def; negative values are fatal.
    static unsigned Timeout(int value, unsigned def);

private:
    void Init(bool* pTimedOut);
    void run() override;

    ThreadRunnerFuncProfile m_profile;
    RunFn m_runFn;
    Utils::ThreadSyncEventPtr m_createdEvent;
    Utils::ThreadSyncEventPtr m_finishEvent;
    Utils::ThreadSyncEventPtr m_joinedEvent;
    bool m_threadJoined = false;
};

} // namespace iCore
