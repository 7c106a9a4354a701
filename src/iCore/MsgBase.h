#pragma once
#include <string>

#include "Utils/Core/SafeRef.h"

namespace iCore {

class MsgObjectBase;

// One piece of work for the message thread of its destination object. Built by a poster
// on any thread; owned by the poster until MsgObject::PutMsgToThread accepts it, then by
// the destination's thread, which runs Execute once there and deletes it. A message
// keeps its destination referenced (Utils::SafeRef), so a destination that dies while a
// message still exists is a fatal error of the reference server.
// Fatal: no destination ("pObject"); at Execute a destination whose destruction was
// requested from another thread ("!m_destination->getDestroyRequested()") or whose check
// signature changed ("signature == m_checkSignature.Get()").
class MsgBase
{
public:
    explicit MsgBase(MsgObjectBase* pObject);
    MsgBase(const MsgBase&) = delete;
    MsgBase& operator=(const MsgBase&) = delete;

    // Runs on the destination's thread; exceptions go to the message processor.
    virtual void Execute() = 0;
    virtual ~MsgBase();
    // A new heap copy that the caller owns (timers post a clone at every tick).
    virtual MsgBase* Clone() const = 0;
    // For diagnostics only: type names, never values.
    virtual std::string ToString() const = 0;

    // Pointer identity with the destination; false for null.
    bool IsDestinationTo(const MsgObjectBase* pObject) const { return pObject && pObject == m_pDest; }
    // The destination's destruction was requested from another thread: the thread drops
    // the message unrun instead of executing it.
    bool DestinationDying() const;

    // Fatal "Counter.Get() == 0" when messages are left at the end of the last thread.
    static void CounterCheck();

protected:
    void CheckDestination() const;
    void CheckDestinationSignature() const;

private:
    Utils::SafeRef<MsgObjectBase> m_destination;
    MsgObjectBase* m_pDest;  // the same object, for identity tests without a new reference
    int m_signature;
};

// A member of every message thread: counts the live message threads; the end of the last
// one runs MsgBase::CounterCheck. Fatal "GThreadCounter.Get()" on an unbalanced release.
class ThreadMsgCounterChecker
{
public:
    ThreadMsgCounterChecker();
    ~ThreadMsgCounterChecker();
    ThreadMsgCounterChecker(const ThreadMsgCounterChecker&) = delete;
    ThreadMsgCounterChecker& operator=(const ThreadMsgCounterChecker&) = delete;

    static int LiveThreads();
};

} // namespace iCore
