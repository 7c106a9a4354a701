// The tracker between the driver's level notifications (device thread) and the
// softphone's reports (engine thread).
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "TestSupport/MsgThread.h"
#include "TestSupport/Wait.h"
#include "VdiHalvox/MicLevelTracker.h"

using VdiHalvox::MicLevelTracker;

namespace {

// Stands in for the proxy driver with a real control profile, so the tracker switches the same
// flag and registers with the same notification that Publish reads. Profile() wraps the shared
// profile in a new Ptr on each call.
struct FakeDriver : VdiHalvox::IProxyDriver
{
    PjsAudioDev::PjDrvCtrlProfilePtr profile =
        boost::make_shared<PjsAudioDev::PjDrvCtrlProfile>(320, 5, false, true, true, 48000u, std::function<void()>());
    PjsAudioDev::DriverInformation Info() const override { return {}; }
    bool HasMic() const override { return true; }
    PjsAudioDev::PjDrvCtrlProfile::Ptr Profile() override { return PjsAudioDev::PjDrvCtrlProfile::Ptr(profile); }
    pj_status_t MoveSpeaker(const std::wstring&) override { return PJ_ENOTSUP; }

    // What the driver's microphone level step does every fifth frame.
    void Publish(int level)
    {
        // Holding one Ptr across both the check and Notify keeps the profile locked, so tracking
        // can't be switched off between them.
        PjsAudioDev::PjDrvCtrlProfile::Ptr p = Profile();
        if (p->m_micTracking) p->m_micLevelNotification->Notify(level);
    }
    bool Tracking() { return Profile()->m_micTracking; }
    unsigned Listeners() { return Profile()->m_micLevelNotification->Count(); }
};

struct Reports
{
    // Guards levels only, which the engine thread fills while the test thread polls it. enables
    // needs no lock because it is read after Exec has finished the work that wrote it.
    std::mutex mutex;
    std::vector<int> levels;
    std::vector<bool> enables;
    std::atomic<bool> offThread{false};
};

TEST(MicLevelTracker, FirstOfEveryFiveLevelsReachesTheEngineThread)
{
    iCore::MsgThread engine("Halvox");
    FakeDriver drv;
    Reports r;
    std::unique_ptr<MicLevelTracker> tracker;
    TestSupport::Exec(engine, [&] {
        tracker = std::make_unique<MicLevelTracker>(
            drv,
            [&](int level) {
                if (!engine.InCurrentThreadContext()) r.offThread = true;
                std::lock_guard<std::mutex> lock(r.mutex);
                r.levels.push_back(level);
            },
            [&](bool on) { r.enables.push_back(on); });
    });
    EXPECT_TRUE(drv.Tracking());
    EXPECT_EQ(1u, drv.Listeners());

    // The driver's device thread.
    std::thread device([&] {
        // Twelve levels, 0 to 11, make two full groups of five and a started third. The first of
        // each group is 0, 5 and 10, hence three reports.
        for (int level = 0; level < 12; ++level) drv.Publish(level);
    });
    device.join();
    ASSERT_TRUE(TestSupport::WaitUntil([&] {
        std::lock_guard<std::mutex> lock(r.mutex);
        return r.levels.size() == 3;
    }));
    TestSupport::Exec(engine, [] {});  // anything else queued has run too
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        EXPECT_EQ((std::vector<int>{0, 5, 10}), r.levels);
    }
    EXPECT_FALSE(r.offThread);

    // The tracker is destroyed on the engine thread, where it was built. Its destruction must
    // clear the tracking flag, remove the listener and report false, which the checks below read.
    TestSupport::Exec(engine, [&] { tracker.reset(); });
    EXPECT_FALSE(drv.Tracking());
    EXPECT_EQ(0u, drv.Listeners());
    EXPECT_EQ((std::vector<bool>{true, false}), r.enables);
    drv.Publish(99);  // nothing listens any more
}

} // namespace
