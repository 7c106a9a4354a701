#pragma once
#include <exception>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Utils/Core/SafeRef.h"

namespace iCore {

class MsgBase;

// Sees every message of one processor begin and end (also when it throws). Called on
// the processor's thread; may keep the shared pointer to keep the message alive.
class IMsgProcessorProfiler : public virtual Utils::ISafeRefOwner
{
public:
    virtual void OnMsgBegin(const boost::shared_ptr<MsgBase>& msg) = 0;
    virtual void OnMsgEnd(const boost::shared_ptr<MsgBase>& msg) = 0;
};

// Offered every std::exception a message throws, while the message is still current;
// sets handled to true to swallow it. Called on the processor's thread.
class IMsgProcessorErrorHook : public virtual Utils::ISafeRefOwner
{
public:
    virtual void OnMsgError(const std::exception& e, MsgBase* msg, bool& handled) = 0;
};

// Runs one message at a time for its thread, owns it while it runs and deletes it
// afterwards. One thread only; nothing is locked. Hooks and the profiler are reference
// counted: they must outlive the processor or be removed first.
// Fatal: a null message ("pT != 0"); entering again from inside a running message.
class MsgProcessor
{
public:
    MsgProcessor() = default;
    ~MsgProcessor();
    MsgProcessor(const MsgProcessor&) = delete;
    MsgProcessor& operator=(const MsgProcessor&) = delete;

    // Takes ownership of pT, runs it and deletes it (unless a profiler shares it). A
    // std::exception that no hook handles, and any other thrown value, passes on.
    void DoProcessMsg(MsgBase* pT);

    // The message being run now; null between messages.
    MsgBase* RunningMsg() const { return m_runningMsg; }

    // Processor's thread, between messages. The processor keeps a counted reference.
    void AddErrorHook(IMsgProcessorErrorHook* hook);
    // Null removes the profiler.
    void SetProfiler(IMsgProcessorProfiler* profiler);

private:
    std::vector<Utils::SafeRef<IMsgProcessorErrorHook>> m_errorHooks;
    // Without a profiler the running message is owned through the plain pointer; the
    // shared form (one more allocation per message) is made only for a profiler.
    MsgBase* m_runningMsg = nullptr;
    boost::shared_ptr<MsgBase> m_runningShared;
    Utils::SafeRef<IMsgProcessorProfiler> m_profiler;
    bool m_hasProfiler = false;
};

} // namespace iCore
