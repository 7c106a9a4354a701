// On a private PulseAudio daemon: the factory's playback moves to another sink while its
// stream runs, and a move it cannot make leaves the stream playing where it was.
#include <atomic>
#include <cstring>
#include <sstream>

#include "PjMediaCore/pjmedia_snd_port.h"
#include "PjsAudioDev/tests/DevFixture.h"
#include "PlatformMedia/tests/PulseTestServer.h"

using namespace PjsAudioDevTest;

namespace {

// The global index of the media core's device of that name (of that direction); -1 without one.
int DeviceIndex(const std::string& name, bool playback)
{
    // One name can stand for a speaker and a microphone alike, so the channel count of the wanted
    // direction decides, and the first hit wins. A device whose info cannot be read is skipped.
    for (unsigned i = 0; i < pjmedia_aud_dev_count(); ++i) {
        pjmedia_aud_dev_info info{};
        if (pjmedia_aud_dev_get_info(int(i), &info) == PJ_SUCCESS && name == info.name &&
            (playback ? info.output_count : info.input_count) > 0)
            return int(i);
    }
    return -1;
}

// The server's name of the sink our one playback stream is on ("" without one).
std::string SinkOfOurStream(const PulseTest::PulseTestServer& server)
{
    // The first two columns of a short sink-input line are the stream's own index and the index of
    // its sink. Only the first line is read, so the answer holds only while a single playback
    // stream exists on the server.
    std::istringstream inputs(server.Pactl("list short sink-inputs"));
    std::string index, sink;
    if (!(inputs >> index >> sink)) return "";
    // The stream gives its sink as a number, so the sink list turns that into a name: with sink
    // "1", a line starting "1 second" yields "second".
    std::istringstream sinks(server.Pactl("list short sinks"));
    for (std::string line; std::getline(sinks, line);) {
        std::istringstream l(line);
        std::string i, name;
        if (l >> i >> name && i == sink) return name;
    }
    return "";
}

} // namespace

TEST(PulseMoveTest, PlaybackMovesWhileItsStreamRunsAndARefusedMoveLeavesItWhereItWas)
{
    PulseTest::PulseTestServer server;
    // Two names are in play: the server lists the sink as "second", while the media core's list
    // shows its description "Second", which DeviceIndex looks up.
    server.LoadModule("module-null-sink sink_name=second norewinds=1 sink_properties=device.description=Second");
    const int gone =
        server.LoadModule("module-null-sink sink_name=gone norewinds=1 sink_properties=device.description=Gone");
    DevEnv env({{"HALVOX_AUDIO_BACKEND", "pulse"}}, 16000);
    auto drv = PjsAudioDev::CreateDriver(env.Init(-1, -2));
    pjmedia_snd_port_param prm = BothDevicesParam(drv->Info(), 160);
    pjmedia_snd_port* port = nullptr;
    ASSERT_EQ(pjmedia_snd_port_create2(nullptr, &prm, &port), PJ_SUCCESS);
    PjTest::TonePort tone("tone", 16000, 160, 600);
    ASSERT_EQ(pjmedia_snd_port_connect(port, &tone.port), PJ_SUCCESS);
    auto goesOn = [&] {
        // The count is taken afresh at each call, so 20 more frames (200 ms at 160 samples and 16
        // kHz) prove that the stream runs now, not that it once ran.
        const int from = tone.gets.load();
        return PjTest::WaitFor([&] { return tone.gets.load() >= from + 20; });
    };
    EXPECT_TRUE(goesOn());
    // Without this starting point the later checks for "spk" would not show that a refused move
    // left the stream in place.
    EXPECT_EQ(SinkOfOurStream(server), "spk");

    server.UnloadModule(gone);  // still in the media core's list
    const struct
    {
        const char* what;
        int index;
    } refused[] = {
        {"a microphone", DeviceIndex("Microphone", false)},
        {"the factory's own speaker", drv->Info().m_playbackDevIndex},
        {"no device", 999},
        {"a sink gone from the server", DeviceIndex("Gone", true)},
    };
    for (const auto& r : refused) {
        EXPECT_NE(drv->MovePlayback(r.index), PJ_SUCCESS) << r.what;
        EXPECT_EQ(SinkOfOurStream(server), "spk") << r.what;
    }
    // A stream that has stopped pulling can still be listed on its sink, so progress is checked
    // apart from the position.
    EXPECT_TRUE(goesOn());

    ASSERT_EQ(drv->MovePlayback(DeviceIndex("Second", true)), PJ_SUCCESS);
    EXPECT_EQ(SinkOfOurStream(server), "second");
    EXPECT_TRUE(goesOn());
    // The factory shows the new speaker as its own.
    pjmedia_aud_dev_info info{};
    // The index is read again from the driver; the "@pulse" suffix tells the factory's own device
    // from the backend's plain "Second".
    ASSERT_EQ(pjmedia_aud_dev_get_info(drv->Info().m_playbackDevIndex, &info), PJ_SUCCESS);
    EXPECT_STREQ(info.name, "Second@pulse");
    EXPECT_EQ(pjmedia_snd_port_destroy(port), PJ_SUCCESS);
}

// Through the media core a backend's own stream moves by a global index, which must name a
// speaker of that backend.
TEST(PulseMoveTest, TheMediaCoreMovesABackendStreamByGlobalIndex)
{
    PulseTest::PulseTestServer server;
    server.LoadModule("module-null-sink sink_name=second norewinds=1 sink_properties=device.description=Second");
    DevEnv env({{"HALVOX_AUDIO_BACKEND", "pulse"}}, 16000);
    auto drv = PjsAudioDev::CreateDriver(env.Init(-1, -2));  // a second driver
    pjmedia_aud_param p{};
    ASSERT_EQ(pjmedia_aud_dev_default_param(DeviceIndex("Speakers", true), &p), PJ_SUCCESS);
    p.dir = PJMEDIA_DIR_PLAYBACK;
    p.clock_rate = 16000;
    p.samples_per_frame = 160;
    std::atomic<int> frames{0};
    // The lambda captures nothing because the media core takes a plain function pointer; the
    // counter comes in through the user pointer.
    auto play = [](void* user, pjmedia_frame* f) -> pj_status_t {
        std::memset(f->buf, 0, f->size);
        f->type = PJMEDIA_FRAME_TYPE_AUDIO;
        ++*static_cast<std::atomic<int>*>(user);
        return PJ_SUCCESS;
    };
    pjmedia_aud_stream* strm = nullptr;
    ASSERT_EQ(pjmedia_aud_stream_create(&p, nullptr, play, &frames, &strm), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_aud_stream_start(strm), PJ_SUCCESS);
    auto goesOn = [&] {
        const int from = frames.load();
        return PjTest::WaitFor([&] { return frames.load() >= from + 20; });
    };
    EXPECT_TRUE(goesOn());
    // The expected codes differ on purpose: an index that names no usable speaker is an invalid
    // device, while a real speaker of another driver is an invalid argument for this stream.
    const struct
    {
        const char* what;
        int index;
        pj_status_t status;
    } refused[] = {
        {"a microphone", DeviceIndex("Microphone", false), PJMEDIA_EAUD_INVDEV},
        {"no device", 999, PJMEDIA_EAUD_INVDEV},
        {"another driver's speaker", drv->Info().m_playbackDevIndex, PJ_EINVAL},
    };
    for (const auto& r : refused)
        EXPECT_EQ(pjmedia_aud_stream_set_cap(strm, PJMEDIA_AUD_DEV_CAP_OUTPUT_DEVICE, &r.index), r.status) << r.what;
    EXPECT_EQ(SinkOfOurStream(server), "spk");
    const int second = DeviceIndex("Second", true);
    EXPECT_EQ(pjmedia_aud_stream_set_cap(strm, PJMEDIA_AUD_DEV_CAP_OUTPUT_DEVICE, &second), PJ_SUCCESS);
    EXPECT_EQ(SinkOfOurStream(server), "second");
    EXPECT_TRUE(goesOn());
    EXPECT_EQ(pjmedia_aud_stream_stop(strm), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_aud_stream_destroy(strm), PJ_SUCCESS);
}
