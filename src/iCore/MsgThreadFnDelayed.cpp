#include <memory>

#include "Utils/Core/FuncRAII.h"
#include "iCore/IcoreAssert.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/MsgTimer.h"

namespace iCore {

namespace {

// Runs one function once after a delay, then has its thread delete it. Lives on the
// target thread only; a thread that ends first deletes it (and so stops its timer)
// without running the function.
class DelayedRunner : public MsgObject
{
public:
    DelayedRunner(MsgThread& thread, const boost::function<void()>& fn) : MsgObject(thread, OwnedByThread), m_fn(fn)
    {
        m_timer.InitOwner(this);
        m_timer.BindEvent(this, &DelayedRunner::OnTimer);
    }

    void Start(int delayMs) { m_timer.Start(static_cast<unsigned>(delayMs), false); }

private:
    void OnTimer(MsgTimer*)
    {
        Utils::FuncRAII deleteLater([this] { AsyncDeleteSelf(); });
        m_fn();
    }

    MsgTimer m_timer;
    boost::function<void()> m_fn;
};

} // namespace

void MsgThreadFnDelayed(MsgThread& thread, const boost::function<void()>& fn, int delayMs)
{
    ICORE_ASSERT_TEXT(fn && delayMs > 0, "fn && delayMs > 0");
    // The runner is a message object of the target thread, so it is made there: callers
    // on other threads must not construct it themselves.
    MsgThread* target = &thread;
    MsgThreadFn(thread, [target, fn, delayMs] {
        std::unique_ptr<DelayedRunner> runner(new DelayedRunner(*target, fn));
        runner->Start(delayMs);  // a bad interval throws here, on the target thread
        runner.release();        // the thread owns it now
    });
}

} // namespace iCore
