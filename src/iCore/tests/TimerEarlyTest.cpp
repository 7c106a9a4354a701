#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/MsgTimer.h"

namespace {

using Clock = std::chrono::steady_clock;

class OneShot : public iCore::MsgObject
{
public:
    explicit OneShot(iCore::MsgThread& t) : iCore::MsgObject(t)
    {
        m_timer.InitOwner(this);
        m_timer.BindEvent(this, &OneShot::OnTick);
    }
    ~OneShot() override { m_timer.Stop(); }

    std::future<Clock::time_point> Start(unsigned ms)
    {
        m_fired = std::promise<Clock::time_point>();
        m_timer.Start(ms, false);
        return m_fired.get_future();
    }

private:
    void OnTick(iCore::MsgTimer*) { m_fired.set_value(Clock::now()); }

    iCore::MsgTimer m_timer;
    std::promise<Clock::time_point> m_fired;
};

// Ticks are milliseconds of the same clock the test reads; a start tick cut down would
// let a timer fire up to 1 ms before its interval. However loaded the machine, a timer
// may be late but never early.
TEST(MsgTimerDue, NeverFiresBeforeItsInterval)
{
    iCore::MsgThread thread("TimerEarly");
    std::unique_ptr<OneShot> owner;
    iCore::MsgThreadFnBlocked(thread, [&] { owner = std::make_unique<OneShot>(thread); });
    for (int round = 0; round < 200; ++round) {
        const unsigned interval = 1 + round % 3;
        Clock::time_point started;
        std::future<Clock::time_point> fired;
        iCore::MsgThreadFnBlocked(thread, [&] {
            started = Clock::now();
            fired = owner->Start(interval);
        });
        ASSERT_EQ(std::future_status::ready, fired.wait_for(std::chrono::seconds(30)));
        const auto early = std::chrono::milliseconds(interval) - (fired.get() - started);
        ASSERT_LE(early.count(), 0) << "round " << round << ": " << interval << " ms timer fired "
                                    << std::chrono::duration<double, std::micro>(early).count() << " us early";
    }
    iCore::MsgThreadFnBlocked(thread, [&] { owner.reset(); });
}

} // namespace
