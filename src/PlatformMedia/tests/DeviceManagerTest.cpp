#include <gtest/gtest.h>

#include <cstdlib>

#include "PlatformMedia/PlatformAudio.h"
#include "PlatformMedia/PlatformAudioDeviceVolume.h"
#include "PlatformMedia/PlatformAudioDeviceWatcher.h"
#include "PlatformMedia/PlatformAudioImplBase.h"
#include "PulseTestServer.h"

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
    EXPECT_EQ(AudioDeviceEvent({AudioDeviceEvent::Disconnected, L""}).ToString(), L"Event: Disconnected; DeviceID: ");
}

class DeviceManagerTest : public testing::Test
{
protected:
    PulseTest::PulseTestServer server;
};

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
    EXPECT_EQ(Describe(m.GetDevices(adtSpeakers)), speakers);
    EXPECT_EQ(Describe(m.GetDevices(adtMicrophone)), mics);
    std::vector<std::string> any = speakers;
    any.insert(any.end(), mics.begin(), mics.end());
    EXPECT_EQ(Describe(m.GetDevices(adtAny)), any);
    EXPECT_TRUE(m.GetDevices(adtUnknown).empty());

    server.Pactl("set-default-sink micfeed");
    AudioDevices now = m.GetDevices(adtSpeakers);
    ASSERT_EQ(now.size(), 2u);
    EXPECT_FALSE(now[0].isDefault);
    EXPECT_TRUE(now[1].isDefault);
}

TEST_F(DeviceManagerTest, NameLookUpMatchesTheStartOfADescription)
{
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
    for (const Case& c : cases) EXPECT_EQ(m->GetDeviceId(c.type, c.name), c.id) << Utils::UnicodeToUtf8(c.name);
    for (const std::wstring& bad : {L"Speakers!", L"speakers", L"Microphone"})
        EXPECT_THROW(m->GetDeviceId(adtSpeakers, bad), PlatformMediaImpl::AudioDeviceError);
    // A 40-character name is compared whole here (no cut to 31 characters).
    EXPECT_THROW(m->GetDeviceId(adtSpeakers, L"Speakers" + std::wstring(32, L'x')), PlatformMediaImpl::AudioDeviceError);
}

TEST_F(DeviceManagerTest, SubscribeOnAManagerWithoutNotificationsIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto m = PlatformMediaImpl::CreateAudioDeviceManager(false);
            m->Subscribe([](const AudioDeviceEvent&) {});
        },
        testing::ExitedWithCode(3), "Instance does not support device change");
}

TEST_F(DeviceManagerTest, OtherBackendsOrAnAbsentServerAreUnsupported)
{
    EXPECT_TRUE(AudioDeviceManager::IsSupported());
    setenv("HALVOX_AUDIO_BACKEND", "pulse", 1);
    EXPECT_TRUE(AudioDeviceManager::IsSupported());
    for (const char* other : {"null", "file"}) {
        setenv("HALVOX_AUDIO_BACKEND", other, 1);
        EXPECT_FALSE(AudioDeviceManager::IsSupported()) << other;
        EXPECT_FALSE(AudioDeviceWatcher::IsSupported()) << other;
        EXPECT_THROW(AudioDeviceVolume(), AudioDeviceVolume::Err) << other;
    }
    unsetenv("HALVOX_AUDIO_BACKEND");
    setenv("PULSE_SERVER", ("unix:" + server.Dir() + "/nothing-here").c_str(), 1);
    EXPECT_FALSE(AudioDeviceManager::IsSupported());
    EXPECT_THROW(PlatformMediaImpl::CreateAudioDeviceManager(true), PlatformMediaImpl::AudioDeviceError);
}

} // namespace
