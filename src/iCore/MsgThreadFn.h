#pragma once
#include <boost/function.hpp>

#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"

namespace iCore {

// The thread's executor of posted tasks: each task runs as a message of its own, in
// order with the thread's other messages. Thread-bound; created when the thread body
// starts and released when its loop has ended.
class AsyncTasker : public MsgObject
{
public:
    explicit AsyncTasker(MsgThread& thread);
    void Post(const MsgThread::AsyncTaskPtr& task);
    // The message for task, without posting it.
    MsgBase* MakeTaskMsg(const MsgThread::AsyncTaskPtr& task);

private:
    void RunTask(MsgThread::AsyncTaskPtr task);
};

// Posts fn to run once on thread, in posting order; never runs it inside the call.
// Any thread. Fatal "fn" for an empty function.
void MsgThreadFn(MsgThread& thread, const boost::function<void()>& fn);

// Runs fn on thread and waits without a time limit until it has returned (or thrown:
// the exception then belongs to that thread's processing). On the thread itself fn is
// called directly. Callers must not form cycles of blocked calls.
void MsgThreadFnBlocked(MsgThread& thread, const boost::function<void()>& fn);

// Runs fn once on thread after delayMs (> 0; fatal "fn && delayMs > 0"), counted from
// when the thread has set the call up. A thread that stops first never runs it.
void MsgThreadFnDelayed(MsgThread& thread, const boost::function<void()>& fn, int delayMs);

} // namespace iCore
