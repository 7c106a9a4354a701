#include "iCore/MsgObject.h"

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "ESS/Exception.h"
#include "iCore/DelayRunner.h"
#include "iCore/IcoreAssert.h"
#include "iCore/MsgThread.h"

namespace iCore {

namespace {

// The object's-thread step of a destruction requested from another thread.
class AsyncExecuteDestroyTask : public MsgThread::AsyncTask
{
public:
    AsyncExecuteDestroyTask(MsgObject* object, const boost::shared_ptr<ThreadSyncEvent>& event)
        : m_object(object), m_event(event)
    {
    }

    void Execute() override { m_object->OnDestroy(m_event); }

private:
    MsgObject* m_object;
    boost::shared_ptr<ThreadSyncEvent> m_event;
};

} // namespace

MsgObject::MsgObject(MsgThread& thread, ThreadOwnershipMode mode)
{
    int signature = 0;
    while (signature == 0) signature = thread.Generate();
    m_checkSignature.store(signature, std::memory_order_release);

    thread.IncCreatedObjects();
    m_thread = Utils::SafeRef<MsgThread>(&thread);
    m_pThread = &thread;
    CheckContext();
    ICORE_ASSERT_TEXT(m_thread->IsRunning(), "m_thread->IsRunning()");
    if (mode == OwnedByThread) {
        thread.AddObjectToDestroyList(this);
        m_inDestroyList = true;
    }
}

MsgObject::MsgObject(ThreadOwnershipMode mode) : MsgObject(CurrentMsgThread(), mode) {}

MsgObject::~MsgObject()
{
    MsgThread& thread = getMsgThread();
    const bool checks = thread.ObjectChecks();
    CheckContext();
    if (m_inDestroyList) thread.RemoveObjectFromDestroyList(this);

    if (checks || thread.IsRunning()) {
        if (thread.InCurrentThreadContext()) {
            DeleteDelayRunner();
            thread.MsgObjectDestroyed(this);
        } else {
            DestroyFromOtherThread();
        }
    } else {
        // The thread is ending or has ended: once it has freed its last message nothing
        // there refers to the object any more.
        thread.WaitBodyEnd();
        DeleteDelayRunner();
    }
}

void MsgObject::DestroyFromOtherThread()
{
    // The flag goes up before anything else, so that no new work reaches the object and
    // the thread drops the messages still queued for it; the bookkeeping runs on the
    // object's thread between two messages, so never beside a running handler of it.
    m_destroyRequested.store(1, std::memory_order_release);
    m_destroyProcessed.store(0, std::memory_order_release);

    // No named waiter: when the thread refuses the step, this thread marks it done.
    auto event = boost::make_shared<ThreadSyncEvent>(false);
    auto task = boost::make_shared<AsyncExecuteDestroyTask>(this, event);
    MsgThread& thread = getMsgThread();
    if (thread.RunBetweenMessages([task] { task->Execute(); })) {
        // The step runs at the latest at the end of the thread's loop: no time limit.
        event->Wait(ThreadSyncEvent::Infinite);
        ICORE_ASSERT_TEXT(m_destroyProcessed.load(std::memory_order_acquire) != 0, "m_destroyProcessed.Get()");
        return;
    }
    // The thread has left its loop: it frees the remaining messages itself.
    Utils::ReadyEvent(event);
    thread.WaitBodyEnd();
    DeleteDelayRunner();
}

void MsgObject::OnDestroy(boost::shared_ptr<ThreadSyncEvent> syncEvent)
{
    m_destroyProcessed.store(1, std::memory_order_release);
    ICORE_ASSERT_TEXT(syncEvent.get() != 0, "syncEvent.get() != 0");
    DeleteDelayRunner();
    getMsgThread().MsgObjectDestroyed(this);
    Utils::ReadyEvent(syncEvent);
}

void MsgObject::DeleteDelayRunner()
{
    DelayRunner* runner = m_delayRunner;
    m_delayRunner = nullptr;
    delete runner;
}

MsgThread& MsgObject::getMsgThread() const { return *m_thread; }

void MsgObject::CheckContext() const
{
    if (!m_pThread->ObjectChecks()) return;
    ICORE_ASSERT_TEXT(getMsgThread().InCurrentThreadContext(), "getMsgThread().InCurrentThreadContext()");
}

void MsgObject::CondAssertNotDestroyReq(bool throwInsteadOfAssert) const
{
    if (m_destroyRequested.load(std::memory_order_acquire) == 0) return;
    if (throwInsteadOfAssert) ESS_THROW_MSG(ESS::Exception, L"Destroy requested");
    ESS::FailAssertion(L"Destroy requested", ESS_HERE);
}

void MsgObject::CondAssertNotDestroyed(bool throwInsteadOfAssert) const
{
    if (m_destroyProcessed.load(std::memory_order_acquire) == 0) return;
    if (throwInsteadOfAssert) ESS_THROW_MSG(ESS::Exception, L"Destroy processed");
    ESS::FailAssertion(L"Destroy processed", ESS_HERE);
}

void MsgObject::PutMsgToThread(MsgBase* pMsg, bool throwInsteadOfAssert)
{
    CondAssertNotDestroyReq(throwInsteadOfAssert);
    CondAssertNotDestroyed(throwInsteadOfAssert);
    ICORE_ASSERT_TEXT(pMsg, "pMsg");
    m_pThread->PutMsg(pMsg);
}

ITimerManager& MsgObject::GetTimerManager() { return *getMsgThread().TimerManager(); }

bool MsgObject::getDestroyRequested() const { return m_destroyRequested.load(std::memory_order_acquire) != 0; }

void MsgObject::PutMsg(MsgBase* pMsg) { PutMsgToThread(pMsg, true); }

bool MsgObject::IsInThread(const MsgThread* thread) const { return m_pThread == thread; }

void MsgObject::RunDelayed(const boost::function<void()>& fn, int delayMs, bool repeat)
{
    if (!m_delayRunner) m_delayRunner = new DelayRunner(*this);
    m_delayRunner->Add(fn, delayMs, repeat);
}

void MsgObject::OnDelayTimer(IMsgTimer* t)
{
    ESS_ASSERT(m_delayRunner);
    PutMsgToThread(MakeFunctorMsg(this, boost::bind(&DelayRunner::RunItem, m_delayRunner, t)), false);
}

void DeleteOnOwnThread(MsgObject* p)
{
    ICORE_ASSERT_TEXT(p, "p");
    MsgThread& thread = p->getMsgThread();
    if (thread.RunBetweenMessages([p] { delete p; })) return;
    thread.WaitBodyEnd();
    delete p;
}

void MsgObject::AsyncDeleteSelf() { getMsgThread().AsyncDelete(static_cast<Utils::IVirtualDestroy*>(this)); }

} // namespace iCore
