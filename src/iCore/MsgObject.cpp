#include "iCore/MsgObject.h"

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "ESS/Exception.h"
#include "Utils/StringUtils.h"
#include "iCore/DelayRunner.h"
#include "iCore/IcoreAssert.h"
#include "iCore/MsgThread.h"

namespace iCore {

namespace {

const unsigned CrossThreadDestroyTimeoutMs = 10000;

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
        DeleteDelayRunner();  // the thread has ended: nothing runs there any more
    }
}

void MsgObject::DestroyFromOtherThread()
{
    // The flag goes up before anything else, so that no new work reaches the object;
    // its delayed calls are stopped on its own thread, where they run.
    m_destroyRequested.store(1, std::memory_order_release);
    m_destroyProcessed.store(0, std::memory_order_release);

    auto event = boost::make_shared<ThreadSyncEvent>(true);
    try {
        getMsgThread().RunAsyncTask(boost::make_shared<AsyncExecuteDestroyTask>(this, event));
    } catch (const std::exception& e) {
        // The thread stopped meanwhile; a destructor cannot pass the exception on.
        ESS_HALT(L"Cross-thread destruction failed: " + Utils::Utf8ToUnicode(e.what()));
    }
    ICORE_ASSERT_TEXT(event->Wait(CrossThreadDestroyTimeoutMs), "0 && \"Wait fail!\"");
    ICORE_ASSERT_TEXT(m_destroyProcessed.load(std::memory_order_acquire) != 0, "m_destroyProcessed.Get()");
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

void MsgObject::AsyncDeleteSelf() { getMsgThread().AsyncDelete(static_cast<Utils::IVirtualDestroy*>(this)); }

} // namespace iCore
