#pragma once
#include <atomic>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "Utils/Core/IBasicInterface.h"
#include "Utils/Core/SafeRef.h"
#include "Utils/Core/ThreadSyncEvent.h"
#include "iCore/ICheckObject.h"
#include "iCore/TimerHooks.h"

namespace iCore {

class MsgBase;
class MsgThread;

using ThreadSyncEvent = Utils::ThreadSyncEvent;

// The receiver as timers see it. PutMsg takes the message or throws ESS::Exception (the
// message then stays with the caller). Any thread.
class IMsgObject : public Utils::IBasicInterface
{
public:
    virtual void PutMsg(MsgBase* pMsg) = 0;
    virtual bool IsInThread(const MsgThread* thread) const = 0;
};

// The part of a message object that messages see: the check signature, the
// destroy-requested flag and one reference counter for every message that targets it.
class MsgObjectBase : public ICheckObject,
                      public virtual Utils::IVirtualDestroy,
                      public virtual IMsgObject,
                      public virtual Utils::SafeRefServer
{
public:
    virtual ITimerManager& GetTimerManager() = 0;
    virtual bool getDestroyRequested() const = 0;
    // The same without a virtual call: the object's thread reads it while another thread
    // is already inside the object's destructors.
    bool DestroyRequestedFlag() const { return m_destroyRequested.load(std::memory_order_acquire) != 0; }

protected:
    ~MsgObjectBase() override { m_checkSignature.store(0, std::memory_order_release); }

    std::atomic<int> m_destroyRequested{0};
};

// Base of every object that lives on a message thread. It is created on its thread while
// the thread runs and destroyed there; messages queued for it when it dies are deleted
// unexecuted. An owner on another thread hands the object to DeleteOnOwnThread. A thread
// built with its checks off also lets another thread destroy the object directly: the
// base part's bookkeeping then runs on the object's thread between two messages (also
// while that thread stops), and the destroying thread waits for it without a time limit;
// the thread drops the object's queued messages unrun from the moment the base
// destructor raises the destroy flag. The derived parts are destroyed before that, on
// the destroying thread, beside any handler still running or starting meanwhile: hence
// DeleteOnOwnThread for objects whose handlers use their own members.
// Fatal: construction or destruction off the object's thread while checks are on
// ("getMsgThread().InCurrentThreadContext()"), construction on a thread that is not
// running ("m_thread->IsRunning()"), a null message ("pMsg"), posting after a destruction
// began ("Destroy requested", "Destroy processed": thrown as ESS::Exception instead in
// the throwing mode), and destroying the object from inside a message addressed to it
// ("Delete self!"; use AsyncDeleteSelf).
class MsgObject : public MsgObjectBase
{
public:
    enum ThreadOwnershipMode
    {
        OwnedByCreator = 0,
        OwnedByThread = 1,  // the thread deletes it at its end if it is still alive
    };

    MsgObject(MsgThread& thread, ThreadOwnershipMode mode = OwnedByCreator);
    // Bound to the calling thread's message thread (fatal "p" when there is none).
    explicit MsgObject(ThreadOwnershipMode mode = OwnedByCreator);
    ~MsgObject() override;
    MsgObject(const MsgObject&) = delete;
    MsgObject& operator=(const MsgObject&) = delete;

    MsgThread& getMsgThread() const;
    void CheckContext() const;

    // Hands pMsg to the object's thread, which owns it from then on. Any thread. The
    // not-running ESS::Exception of MsgThread::PutMsg passes through in both modes.
    void PutMsgToThread(MsgBase* pMsg, bool throwInsteadOfAssert);

    ITimerManager& GetTimerManager() override;
    bool getDestroyRequested() const override;
    void PutMsg(MsgBase* pMsg) override;
    bool IsInThread(const MsgThread* thread) const override;

    // Runs fn on this object's thread after delayMs (> 0), once or repeatedly until the
    // object dies. Object's thread only.
    void RunDelayed(const boost::function<void()>& fn, int delayMs, bool repeat = false);
    // The event of a delayed call's timer.
    void OnDelayTimer(IMsgTimer* t);
    // The object's-thread step of a destruction requested by another thread.
    void OnDestroy(boost::shared_ptr<ThreadSyncEvent> syncEvent);
    // Deletes this object later on its thread (from inside its own handlers).
    void AsyncDeleteSelf();

    // The member behind posted functors: calls f.
    template<class F>
    void CallFunctor(F f)
    {
        f();
    }

    class DelayRunner;

private:
    void DeleteDelayRunner();
    void DestroyFromOtherThread();
    void CondAssertNotDestroyReq(bool throwInsteadOfAssert) const;
    void CondAssertNotDestroyed(bool throwInsteadOfAssert) const;

    Utils::SafeRef<MsgThread> m_thread;
    MsgThread* m_pThread = nullptr;
    std::atomic<int> m_destroyProcessed{0};
    DelayRunner* m_delayRunner = nullptr;  // owned
    bool m_inDestroyList = false;
};

// Deletes p on its thread between two messages and returns at once: never beside a
// running handler of p, never from inside a message addressed to it. Any thread,
// p's own included. While the thread stops, p goes before the thread's own objects; once
// the thread has left its loop, p is deleted here after the thread has freed its last
// message. Fatal: null p ("p").
void DeleteOnOwnThread(MsgObject* p);

// Builds the posted call of a functor on obj's own thread (keep flag set).
template<class F>
MsgBase* MakeFunctorMsg(MsgObject* obj, F f);

} // namespace iCore

#include "iCore/MsgTemplates.h"

namespace iCore {

template<class F>
MsgBase* MakeFunctorMsg(MsgObject* obj, F f)
{
    return new MsgParam<MsgObject, void (MsgObject::*)(F), F>(obj, &MsgObject::CallFunctor<F>,
                                                             std::move(f), true);
}

} // namespace iCore
