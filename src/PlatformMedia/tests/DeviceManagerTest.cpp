/*
 * Tests the device texts, listing, name look-up, change events and support checks against a
 * PulseAudio test server. Each fixture test gets its own server, with the speakers spk and micfeed
 * and the microphone mic that the expectations name. Most tests compare what a manager returns
 * with fixed values. The event test instead blocks the delivering thread inside a subscriber to
 * force a certain order of server events, and the support test steers the outcome through
 * environment variables.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "PlatformMedia/PlatformAudio.h"
#include "PlatformMedia/PlatformAudioDeviceVolume.h"
#include "PlatformMedia/PlatformAudioDeviceWatcher.h"
#include "PlatformMedia/PlatformAudioImplBase.h"
#include "PulseTestServer.h"
#include "TestSupport/Fatal.h"

using namespace PlatformMedia;

namespace {

TEST(AudioDeviceText, DeviceAndEventTexts)
{
    AudioDevice d{adtSpeakers, L"spk", L"Speakers", L"Speakers", true};
    EXPECT_EQ(d.ToString(), "Type: Speakers; Name: `Speakers` DeviceId: spk; Default: YES");
    d.type = adtMicrophone;
    d.isDefault = false;
    EXPECT_EQ(d.ToString(), "Type: Microphone; Name: `Speakers` DeviceId: spk; Default: no");
    EXPECT_EQ(AudioDevice::ToString(adtAny), "Any");
    EXPECT_EQ(AudioDevice::ToString(adtUnknown), "Unknown");
    EXPECT_EQ(AudioDeviceEvent({AudioDeviceEvent::DefaultChanged, L"mic"}).ToString(),
              L"Event: DefaultChanged; DeviceID: mic");
    // An empty id leaves the text ending in the space after the colon.
    EXPECT_EQ(AudioDeviceEvent({AudioDeviceEvent::Disconnected, L""}).ToString(), L"Event: Disconnected; DeviceID: ");
}

// Googletest builds a new fixture object for each test, so a changed default or a loaded module
// does not carry over to the next one.
class DeviceManagerTest : public testing::Test
{
protected:
    PulseTest::PulseTestServer server;
};

// Adds lookupName, which ToString leaves out, so that comparing these strings covers every field
// of a device.
std::vector<std::string> Describe(const AudioDevices& list)
{
    std::vector<std::string> out;
    for (const AudioDevice& d : list) out.push_back(d.ToString() + " | " + Utils::UnicodeToUtf8(d.lookupName));
    return out;
}

TEST_F(DeviceManagerTest, ListsSinksAndNonMonitorSourcesWithTheServerDefaults)
{
    AudioDeviceManager m;
    const std::vector<std::string> speakers = {
        "Type: Speakers; Name: `Speakers` DeviceId: spk; Default: YES | Speakers",
        "Type: Speakers; Name: `MicFeed` DeviceId: micfeed; Default: no | MicFeed",
    };
    const std::vector<std::string> mics = {
        "Type: Microphone; Name: `Microphone` DeviceId: mic; Default: YES | Microphone",
    };
    // The vectors are compared element by element, so the listing order is checked along with the
    // content. The exact match also shows that no monitor source is listed among the microphones.
    EXPECT_EQ(Describe(m.GetDevices(adtSpeakers)), speakers);
    EXPECT_EQ(Describe(m.GetDevices(adtMicrophone)), mics);
    // The listing for adtAny must equal the speakers followed by the microphones; GetDeviceId
    // relies on this order when a name fits both kinds.
    std::vector<std::string> any = speakers;
    any.insert(any.end(), mics.begin(), mics.end());
    EXPECT_EQ(Describe(m.GetDevices(adtAny)), any);
    EXPECT_TRUE(m.GetDevices(adtUnknown).empty());

    // The same manager must show the new default in its next listing, so the flag cannot come from
    // a list kept since the first call.
    ASSERT_TRUE(server.SetDefault("sink", "micfeed"));
    AudioDevices now = m.GetDevices(adtSpeakers);
    // Stops the test before the indexing below if the list is shorter than expected.
    ASSERT_EQ(now.size(), 2u);
    EXPECT_FALSE(now[0].isDefault);
    EXPECT_TRUE(now[1].isDefault);
}

TEST_F(DeviceManagerTest, NameLookUpMatchesTheStartOfADescription)
{
    // Look-up by name needs no change events, so a manager without notifications is enough.
    auto m = PlatformMediaImpl::CreateAudioDeviceManager(false);
    struct Case { AudioDeviceType type; std::wstring name; std::wstring id; };
    const Case cases[] = {
        {adtSpeakers, L"Speakers", L"spk"},
        {adtSpeakers, L"Spea", L"spk"},
        {adtSpeakers, L"MicF", L"micfeed"},
        {adtSpeakers, L"", L"spk"},  // an empty name takes the first device
        {adtMicrophone, L"Micro", L"mic"},
        {adtAny, L"Mic", L"micfeed"},  // speakers are searched first
    };
    // For adtAny and "Mic" the list runs Speakers, MicFeed, Microphone: the first does not match,
    // the second does, and micfeed is returned before the microphone is reached.
    for (const Case& c : cases) EXPECT_EQ(m->GetDeviceId(c.type, c.name), c.id) << Utils::UnicodeToUtf8(c.name);
    // Each fails for its own reason: the first is longer than the description it begins with, the
    // second differs in case, and the third belongs to a microphone while only speakers are
    // searched.
    for (const std::wstring& bad : {L"Speakers!", L"speakers", L"Microphone"})
        EXPECT_THROW(m->GetDeviceId(adtSpeakers, bad), PlatformMediaImpl::AudioDeviceError);
    // A 40-character name is compared whole here (no cut to 31 characters).
    EXPECT_THROW(m->GetDeviceId(adtSpeakers, L"Speakers" + std::wstring(32, L'x')), PlatformMediaImpl::AudioDeviceError);
}

// The events a subscriber got. Hold makes the next delivery wait until Release, and the
// sound-server thread with it (it delivers), so that server events pile up meanwhile.
class HeldEvents
{
public:
    // The event is stored before the wait, so Texts already shows it while the delivery is held.
    // Waiting gives up the mutex, which lets the test thread call Texts and Release meanwhile.
    void On(const AudioDeviceEvent& e)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_events.push_back(e);
        if (!m_hold) return;
        m_held = true;
        m_cv.notify_all();
        m_cv.wait(lock, [this] { return !m_hold; });
    }
    // Clears m_held too, so that WaitHeld waits for a new delivery and not for one held earlier.
    void Hold() { std::lock_guard<std::mutex> lock(m_mutex); m_hold = true; m_held = false; }
    // Returns false at the deadline, so a missing event fails the test and does not hang it.
    bool WaitHeld()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, TestSupport::c_eventDeadline, [this] { return m_held; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hold = false;
        m_cv.notify_all();
    }
    std::vector<std::wstring> Texts()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::wstring> out;
        for (const AudioDeviceEvent& e : m_events) out.push_back(e.ToString());
        return out;
    }
    // Takes no lock itself: Texts locks the mutex, and a std::mutex must not be locked twice by
    // one thread.
    bool Has(const std::wstring& text)
    {
        auto all = Texts();
        return std::find(all.begin(), all.end(), text) != all.end();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<AudioDeviceEvent> m_events;
    bool m_hold = false, m_held = false;
};

TEST_F(DeviceManagerTest, ADeviceGoneBeforeItsQueryIsAnsweredIsReportedArrivedThenGone)
{
    AudioDeviceManager m;
    HeldEvents events;
    // sub is declared after events and is therefore destroyed first, while the object its callback
    // refers to still exists.
    Utils::NotificationHandle sub = m.Subscribe([&](const AudioDeviceEvent& e) { events.On(e); });
    // Must precede the default change below, whose event is the one to be held.
    events.Hold();
    server.Pactl("set-default-sink micfeed");
    ASSERT_TRUE(events.WaitHeld());
    // The sink comes and goes while the manager is busy: its arrival and its removal
    // both wait for the manager, which asks about the sink only after the removal.
    int module = server.LoadModule("module-null-sink sink_name=brief");
    ASSERT_GE(module, 0);
    // Unloaded before Release, so the removal is already waiting when the manager gets to the
    // arrival.
    server.UnloadModule(module);
    events.Release();
    // Only the start of the text is compared, because the id may be empty.
    ASSERT_TRUE(PulseTest::WaitUntil([&] {
        for (const std::wstring& t : events.Texts())
            if (t.rfind(L"Event: Disconnected", 0) == 0) return true;
        return false;
    }));
    // A later server event comes after every answer to the manager's earlier questions.
    server.Pactl("set-default-sink spk");
    ASSERT_TRUE(PulseTest::WaitUntil([&] { return events.Has(L"Event: DefaultChanged; DeviceID: spk"); }));

    // Arrived, then gone: by name where the server still told it, else without one.
    std::vector<std::string> device;
    // The two default changes made by the test itself are left out, so only arrivals and removals
    // are compared.
    for (const std::wstring& t : events.Texts())
        if (t.find(L"DefaultChanged") == std::wstring::npos) device.push_back(Utils::UnicodeToUtf8(t));
    const std::vector<std::string> unnamed = {"Event: Activated; DeviceID: ", "Event: Disconnected; DeviceID: "};
    const std::vector<std::string> named = {"Event: Activated; DeviceID: brief", "Event: Disconnected; DeviceID: brief"};
    // Exactly two events are accepted, in this order and with the same id in both; a named arrival
    // followed by an unnamed removal fails.
    EXPECT_TRUE(device == unnamed || device == named) << testing::PrintToString(device);
}

TEST_F(DeviceManagerTest, SubscribeOnAManagerWithoutNotificationsIsFatal)
{
    // In this style the child process runs the test binary again from the start, up to this
    // statement, and does not go on from a fork of a process that may have several threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both the exit code 3 and the message must match. The pattern repeats the halt text in
    // AudioDeviceManagerImplBase::Subscribe, so the two have to be changed together.
    EXPECT_EXIT(
        {
            auto m = PlatformMediaImpl::CreateAudioDeviceManager(false);
            m->Subscribe([](const AudioDeviceEvent&) {});
        },
        testing::ExitedWithCode(3),
        ::TestSupport::FatalText("^DeviceChangedSupported\\(\\) && \"Instance does not support device change\"$"));
}

TEST_F(DeviceManagerTest, OtherBackendsOrAnAbsentServerAreUnsupported)
{
    EXPECT_TRUE(AudioDeviceManager::IsSupported());
    // Naming the backend explicitly must give the same answer as leaving the variable unset, which
    // the line above checked.
    setenv("HALVOX_AUDIO_BACKEND", "pulse", 1);
    EXPECT_TRUE(AudioDeviceManager::IsSupported());
    for (const char* other : {"null", "file"}) {
        // The server still runs here, so a false answer can come only from the backend setting.
        setenv("HALVOX_AUDIO_BACKEND", other, 1);
        EXPECT_FALSE(AudioDeviceManager::IsSupported()) << other;
        EXPECT_FALSE(AudioDeviceWatcher::IsSupported()) << other;
        EXPECT_THROW(AudioDeviceVolume(), AudioDeviceVolume::Err) << other;
    }
    // Removed before the server test below; otherwise the last backend value alone would make
    // IsSupported false.
    unsetenv("HALVOX_AUDIO_BACKEND");
    // Points the PulseAudio client at a socket path where nothing listens.
    setenv("PULSE_SERVER", ("unix:" + server.Dir() + "/nothing-here").c_str(), 1);
    EXPECT_FALSE(AudioDeviceManager::IsSupported());
    // Calls the factory directly, so the failure is AudioDeviceError; Err is thrown by the classes
    // that check IsSupported themselves.
    EXPECT_THROW(PlatformMediaImpl::CreateAudioDeviceManager(true), PlatformMediaImpl::AudioDeviceError);
}

} // namespace
