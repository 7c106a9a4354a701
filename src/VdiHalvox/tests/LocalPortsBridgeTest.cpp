// The local players and the DTMF detector port in the engine's audio bridge on the file
// backend: the detector hears the players' tones, never the microphone.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KtLogV2/tests/LogTestRoot.h"
#include "PjMediaCore/tests/AudioCheck.h"
#include "PjMediaCore/tests/AudioTestKit.h"
#include "PjShared/DtmfMediaSource.h"
#include "PjShared/PjDtmfDetector.h"
#include "PjShared/PjPlayer.h"
#include "PjShared/PjPortConnectionRule.h"
#include "VdiHalvox/PjSndPort.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

using namespace PjTest;

namespace {

struct Texts
{
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> got;
    int ended = 0;

    template<class F>
    void Change(F f)
    {
        std::lock_guard<std::mutex> lock(m);
        f();
        cv.notify_all();
    }
    bool WaitFor(size_t texts, int ends)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return got.size() >= texts && ended >= ends; });
    }
};

// A "9" (852 + 1477 Hz), loud, on and off every 100 ms, at 48000 Hz.
std::vector<int16_t> MicNines(size_t seconds)
{
    std::vector<int16_t> out;
    const std::vector<int16_t> lo = Tone(852, 48000, 4800, 6000), hi = Tone(1477, 48000, 4800, 6000);
    while (out.size() < seconds * 48000)
    {
        for (size_t i = 0; i < 4800; ++i) out.push_back(int16_t(lo[i] + hi[i]));
        out.insert(out.end(), 4800, 0);
    }
    return out;
}

} // namespace

TEST(LocalPorts, DetectorHearsPlayersNeverTheMicrophone)
{
    KtLogV2::TestSupport::CapturingRoot logRoot;
    KtLogV2::Log log{logRoot.R(), "PjMedia"};
    FileDevices files(MicNines(20), 48000);
    ASSERT_TRUE(files.micWritten);
    // At the device's real pace: unpaced, it makes frames faster than a loaded machine
    // runs the engine thread, and the detector then drops what it cannot hold (seen: a
    // digit's whole tone), as it should.
    setenv("HALVOX_AUDIO_PACING", "realtime", 1);
    Endpoint ep;
    iCore::MsgThread engine("Engine");
    Texts texts;
    bool heard = true;
    std::unique_ptr<PjShared::PjDtmfDetector> det;
    iCore::MsgThreadFnBlocked(engine, [&] {
        det.reset(new PjShared::PjDtmfDetector(log, [&](const std::string& t) {
            texts.Change([&] { texts.got.push_back(t); });
        }));
    });
    {
        auto bridge =
            VdiHalvox::CreateAudioBridge(ep.endpt, PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV, PJMEDIA_AUD_DEFAULT_CAPTURE_DEV);
        const int detSlot = bridge->AddPort(det->Port(), PjShared::c_ruleDetector);
        // One player at a time, as the softphone plays feedback: "5", then a special "#".
        struct Play { std::string digits; bool special; };
        int n = 0;
        for (const Play& p : {Play{"5", false}, Play{"#", true}})
        {
            if (!heard) break;
            ++n;
            std::unique_ptr<PjShared::PjPlayer> player;
            iCore::MsgThreadFnBlocked(engine, [&] {
                KtDsp::DtmfGeneratorProfile prof;
                prof.special = p.special;
                auto src = std::make_unique<PjShared::DtmfMediaSource>(prof);
                src->Add(p.digits);
                player.reset(new PjShared::PjPlayer(
                    log, std::move(src),
                    [&](PjShared::PjPlayer&, PjShared::PjPlayer::Event) { texts.Change([&] { ++texts.ended; }); },
                    "PjPlayer"));
            });
            const int slot = bridge->AddPort(player->Port(), PjShared::c_rulePlayer);
            // The engine thread held back while the tone plays, as a loaded machine does:
            // the detector keeps what came meanwhile.
            iCore::MsgThreadFnBlocked(engine, [] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
            // The players and the detector end on their own thread even when the wait fails.
            heard = texts.WaitFor(size_t(n), n);
            bridge->RemovePort(slot);
            iCore::MsgThreadFnBlocked(engine, [&] { player.reset(); });
        }
        bridge->RemovePort(detSlot);
    }
    iCore::MsgThreadFnBlocked(engine, [&] { det.reset(); });
    std::string lines;
    for (const std::string& l : logRoot.Lines()) lines += l + "\n";
    EXPECT_TRUE(heard) << texts.got.size() << " digits heard, " << texts.ended << " players ended; the log:\n" << lines;
    EXPECT_EQ(texts.got, (std::vector<std::string>{"D5", "M#"}));
}
