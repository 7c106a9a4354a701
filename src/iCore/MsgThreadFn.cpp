/*
 * Turns plain functions into messages for another thread. MsgThreadFn wraps the function in a
 * task, and the thread's AsyncTasker carries the task in a message whose handler executes it;
 * MsgThreadFnBlocked does the same and waits for an event set after the function.
 */
#include "iCore/MsgThreadFn.h"

#include <boost/make_shared.hpp>

#include "Utils/Core/SafeRef.h"
#include "Utils/Core/ThreadSyncEvent.h"
#include "iCore/IcoreAssert.h"

namespace iCore {

namespace {

class MsgThreadFnRunner : public MsgThread::AsyncTask
{
public:
    explicit MsgThreadFnRunner(const boost::function<void()>& fn) : m_fn(fn) {}
    void Execute() override { m_fn(); }

private:
    boost::function<void()> m_fn;
};

} // namespace

AsyncTasker::AsyncTasker(MsgThread& thread) : MsgObject(thread, OwnedByCreator) {}

MsgBase* AsyncTasker::MakeTaskMsg(const MsgThread::AsyncTaskPtr& task)
{
    // The stored parameter is a shared pointer, not a raw one, so the message just drops its
    // reference when deleted.
    return MakeMsgParam(this, &AsyncTasker::RunTask, task, false);
}

void AsyncTasker::Post(const MsgThread::AsyncTaskPtr& task)
{
    PutMsgToThread(MakeTaskMsg(task), false);
}

void AsyncTasker::RunTask(MsgThread::AsyncTaskPtr task)
{
    ICORE_ASSERT_TEXT(task.get() != 0, "px != 0");
    task->Execute();
}

void MsgThreadFn(MsgThread& thread, const boost::function<void()>& fn)
{
    ICORE_ASSERT_TEXT(fn, "fn");
    thread.RunAsyncTask(boost::make_shared<MsgThreadFnRunner>(fn));
}

void MsgThreadFnBlocked(MsgThread& thread, const boost::function<void()>& fn)
{
    ICORE_ASSERT_TEXT(fn, "fn");
    if (thread.InCurrentThreadContext()) {
        fn();
        return;
    }
    Utils::SafeRef<MsgThread> keep(&thread);
    auto event = boost::make_shared<Utils::ThreadSyncEvent>(true);
    MsgThreadFn(thread, [fn, event] {
        // Signals from a destructor, so the waiting caller is released even when fn unwinds with
        // an exception.
        struct Signal
        {
            const Utils::ThreadSyncEventPtr& event;
            ~Signal() { Utils::ReadyEvent(event); }
        } signal{event};
        fn();
    });
    event->Wait(Utils::ThreadSyncEvent::Infinite);
}

} // namespace iCore
