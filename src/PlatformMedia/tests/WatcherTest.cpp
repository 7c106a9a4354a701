#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "PlatformMedia/PlatformAudioDeviceWatcher.h"
#include "PlatformMediaTestSupport.h"
#include "PulseTestServer.h"
#include "iCore/MsgThread.h"
#include "iCore/tests/TimerTestSupport.h"

using namespace PlatformMedia;

namespace {

// The debounce runs on an injected clock: events come from the real server, time only
// moves when the test says so.
class WatcherTest : public testing::Test
{
protected:
    WatcherTest()
    {
        m_thread = std::make_unique<iCore::MsgThread>("Engine");
        Exec([this] {
            m_watcher = std::make_unique<AudioDeviceWatcher>(m_log.R(), *m_thread, [this] { ++m_calls; });
        });
    }
    ~WatcherTest() override
    {
        Exec([this] { m_watcher.reset(); });
        m_thread.reset();
    }

    void Exec(const boost::function<void()>& fn) { m_thread->CreateContext().RunSync(fn, 10000); }
    int Rx() const { return m_log.sink->Count("rx: "); }
    // What the watcher logged, for a failure's message.
    std::string Logged() const
    {
        std::string all;
        for (const std::string& l : m_log.sink->Lines()) all += l + "\n";
        return all;
    }
    int Tx() const { return m_log.sink->Count("tx: Something changed."); }
    bool SetDefaultSink(const std::string& name) { return m_server.SetDefault("sink", name, &m_pactl); }
    // The "rx: " line comes just before the event's timer starts, on the sound server's
    // thread: a query through that thread returns after the event's handling has ended, so
    // the clock is moved only once the timer has read it.
    bool WaitRx(int n)
    {
        if (!PulseTest::WaitUntil([&] { return Rx() >= n; })) return false;
        Exec([this] { m_watcher->GetDevices(adtAny); });
        return true;
    }
    bool WaitCalls(int n) { return PulseTest::WaitUntil([&] { return m_calls.load() >= n; }); }
    // Proves that nothing is pending: a fresh event's call must be the next one.
    void ExpectQuiet(int calls)
    {
        EXPECT_EQ(m_calls.load(), calls);
        EXPECT_EQ(Tx(), calls);
    }

    std::string m_pactl;
    iCoreTest::FakeClock m_clock{1000};
    PulseTest::PulseTestServer m_server;
    PulseTest::CapturedLog m_log;
    std::atomic<int> m_calls{0};
    std::unique_ptr<iCore::MsgThread> m_thread;
    std::unique_ptr<AudioDeviceWatcher> m_watcher;
};

TEST_F(WatcherTest, ABurstGivesOneRxLinePerEventAndOneCall)
{
    // A sink loaded and unloaded: two events, well inside one debounce period because
    // the clock stands still. The removal waits for the arrival's line, so the sink's
    // name is known (one gone before it could be asked about has none).
    int module = m_server.LoadModule("module-null-sink sink_name=burst");
    ASSERT_GE(module, 0);
    ASSERT_TRUE(WaitRx(1)) << Logged();
    m_server.UnloadModule(module);
    ASSERT_TRUE(WaitRx(2)) << Logged();
    EXPECT_EQ(m_log.sink->Count("rx: Event: Activated; DeviceID: burst"), 1) << Logged();
    EXPECT_EQ(m_log.sink->Count("rx: Event: Disconnected; DeviceID: burst"), 1) << Logged();
    m_clock.Advance(50);
    m_clock.Advance(49);  // 99 ms after the last event
    // A new event now restarts the period.
    ASSERT_TRUE(SetDefaultSink("micfeed")) << m_pactl;
    ASSERT_TRUE(WaitRx(3)) << m_pactl << Logged();
    m_clock.Advance(99);
    ExpectQuiet(0);
    m_clock.Advance(1);
    ASSERT_TRUE(WaitCalls(1));
    EXPECT_EQ(Tx(), 1);
    EXPECT_EQ(Rx(), 3);

    // Two changes 150 ms apart give two calls.
    ASSERT_TRUE(SetDefaultSink("spk")) << m_pactl;
    ASSERT_TRUE(WaitRx(4)) << m_pactl << Logged();
    m_clock.Advance(150);
    ASSERT_TRUE(WaitCalls(2));
    ASSERT_TRUE(SetDefaultSink("micfeed")) << m_pactl;
    ASSERT_TRUE(WaitRx(5)) << m_pactl << Logged();
    m_clock.Advance(150);
    ASSERT_TRUE(WaitCalls(3));
    EXPECT_EQ(Tx(), 3);
    EXPECT_EQ(m_calls.load(), 3);
}

TEST_F(WatcherTest, DefaultMovesAndRemovalsAreReportedByName)
{
    ASSERT_TRUE(SetDefaultSink("micfeed")) << m_pactl;
    ASSERT_TRUE(WaitRx(1)) << Logged();
    EXPECT_EQ(m_log.sink->Count("rx: Event: DefaultChanged; DeviceID: micfeed"), 1);

    int spare = m_server.LoadModule("module-null-sink sink_name=spare");
    ASSERT_TRUE(WaitRx(2)) << Logged();
    m_server.Pactl("set-default-source spare.monitor");
    ASSERT_TRUE(WaitRx(3)) << Logged();
    EXPECT_EQ(m_log.sink->Count("rx: Event: DefaultChanged; DeviceID: spare.monitor"), 1);
    // Removing the default sink moves the default: both are reported, and the monitor
    // source that goes with the sink is no device of ours.
    m_server.Pactl("set-default-sink spare");
    ASSERT_TRUE(WaitRx(4)) << Logged();
    m_server.UnloadModule(spare);
    ASSERT_TRUE(PulseTest::WaitUntil([&] { return m_log.sink->Count("rx: Event: Disconnected; DeviceID: spare") == 1; }));
    // The new default is the server's choice: PulseAudio takes spk, PipeWire's session
    // manager the default chosen before (micfeed).
    ASSERT_TRUE(PulseTest::WaitUntil([&] {
        return m_log.sink->Count("rx: Event: DefaultChanged; DeviceID: spk") == 1 ||
               m_log.sink->Count("rx: Event: DefaultChanged; DeviceID: micfeed") == 2;
    }));
    EXPECT_EQ(m_log.sink->Count("rx: Event: Disconnected; DeviceID: spare.monitor"), 0);
    m_clock.Advance(100);
    ASSERT_TRUE(WaitCalls(1));

    // The listing reflects the server at the time of the call.
    AudioDevices speakers;
    Exec([&] { speakers = m_watcher->GetDevices(adtSpeakers); });
    ASSERT_EQ(speakers.size(), 2u);
    EXPECT_EQ(std::count_if(speakers.begin(), speakers.end(), [](const AudioDevice& d) { return d.isDefault; }), 1);
}

TEST_F(WatcherTest, NoEventsNoCall)
{
    m_clock.Advance(1000);
    // A round trip through the watcher's thread and the timer: a later event's call is
    // the first one.
    ASSERT_TRUE(SetDefaultSink("micfeed")) << m_pactl;
    ASSERT_TRUE(WaitRx(1)) << Logged();
    m_clock.Advance(100);
    ASSERT_TRUE(WaitCalls(1));
    EXPECT_EQ(Tx(), 1);
}



} // namespace
