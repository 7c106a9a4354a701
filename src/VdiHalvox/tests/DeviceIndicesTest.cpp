/*
 * Checks how a microphone name and a speaker name are turned into pjmedia device indices on the
 * file audio backend. Each test sets the environment before it creates the Endpoint, then compares
 * the resolved indices and the captured Error records with what is expected.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KtLogV2/tests/LogTestRoot.h"
#include "PjMediaCore/tests/AudioTestKit.h"
#include "VdiHalvox/PjSndPort.h"
#include "KtLogV2/tests/LogLines.h"

using namespace PjTest;
using VdiHalvox::ResolveDeviceIndices;

// On the file backend: device 0 "File microphone" (capture only), 1 "File speaker"
// (playback only), driver "file".
TEST(DeviceIndices, NamesAndDefaults)
{
    EnvGuard env{{"HALVOX_AUDIO_BACKEND", "file"}};
    Endpoint ep;
    struct Case { const wchar_t* mic; const wchar_t* spk; int capture; int playback; std::vector<std::string> errors; };
    // The values -1 and -2 are pjmedia's default capture and playback devices, used when a name
    // does not match. A name counts only in its own direction, so the swapped pair fails twice,
    // and a driver prefix must match as well. The speaker's error comes first, so the order of the
    // expected records matters.
    const Case cases[] = {
        {L"", L"", -1, -2,
         {"Error|R.Drv|Device '' not found. Use PJMEDIA default.", "Error|R.Drv|Device '' not found. Use PJMEDIA default."}},
        {L"File microphone", L"File speaker", 0, 1, {}},
        {L"file/File microphone", L"file/File speaker", 0, 1, {}},
        {L"File speaker", L"File microphone", -1, -2,
         {"Error|R.Drv|Device 'File microphone' not found. Use PJMEDIA default.",
          "Error|R.Drv|Device 'File speaker' not found. Use PJMEDIA default."}},
        {L"null/File microphone", L"File speaker", -1, 1,
         {"Error|R.Drv|Device 'null/File microphone' not found. Use PJMEDIA default."}},
    };
    for (const Case& c : cases)
    {
        // A new root for each case keeps earlier errors out of the comparison.
        KtLogV2::TestSupport::CapturingRoot root;
        KtLogV2::Log log{root.R(), "Drv"};
        const auto r = ResolveDeviceIndices(log, c.mic, c.spk, VdiHalvox::MicCount() != 0);
        EXPECT_EQ(r.capture, c.capture) << c.mic;
        EXPECT_EQ(r.playback, c.playback) << c.spk;
        EXPECT_EQ(KtLogV2::TestSupport::Tagged(root, "Error"), c.errors) << c.mic;
    }
}

TEST(DeviceIndices, NoMicrophone)
{
    // The empty name removes the microphone, so the speaker moves from index 1 to 0.
    EnvGuard env{{"HALVOX_AUDIO_BACKEND", "file"}, {"HALVOX_AUDIO_MIC_NAME", ""}};
    Endpoint ep;
    KtLogV2::TestSupport::CapturingRoot root;
    KtLogV2::Log log{root.R(), "Drv"};
    EXPECT_EQ(VdiHalvox::MicCount(), 0u);
    const auto r = ResolveDeviceIndices(log, L"File microphone", L"File speaker", VdiHalvox::MicCount() != 0);
    // Without a microphone, capture is the invalid device and not the default, and the unmatched
    // name logs no error.
    EXPECT_EQ(r.capture, PJMEDIA_AUD_INVALID_DEV);
    EXPECT_EQ(r.playback, 0);
    EXPECT_TRUE(KtLogV2::TestSupport::Tagged(root, "Error").empty());
}
