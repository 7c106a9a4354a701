// The audio bridge's cost per 10 ms frame (48 kHz) with two 8 kHz tone ports on the null
// backend, driven as fast as the device thread runs, beside the conference tick alone
// (the same two ports, the master port called by hand).
#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>

#include "KtDsp/DtmfGenerator.h"
#include "KtLogV2/KtLogRootV2.h"
#include "PjMediaCore/pjmedia.h"
#include "PjShared/PjMediaPort.h"
#include "VdiHalvox/PjSndPort.h"

namespace {

// A media port that plays a tone without end. Its frame callback captures this, so the object has
// to stay where it was built while the port is in use. gets is atomic because the bridge asks for
// frames on another thread than the one that reads the count.
struct TonePort
{
    KtDsp::DtmfGenerator gen;
    std::string digits;
    std::atomic<int64_t> gets{0};
    // Declared last and so destroyed first, while the generator, digits and counter that its
    // callback uses still exist.
    std::unique_ptr<PjShared::PjMediaPort> port;

    TonePort(const KtLogV2::Log& log, const std::string& d) : gen(KtDsp::DtmfGeneratorProfile{}), digits(d)
    {
        port.reset(new PjShared::PjMediaPort(
            PjShared::PjMediaParams(log, PjShared::PjAudioParams{},
                                    [this](const KtDsp::RawFrame<short>& f) {
                                        for (unsigned i = 0; i < f.m_count; ++i)
                                        {
                                            // Queues the digits again whenever the generator runs
                                            // dry, even in mid-frame, so the tone goes on.
                                            if (gen.SamplesLeft() == 0) gen.Add(digits);
                                            f.m_pFrame[i] = short(gen.NextSample());
                                        }
                                        ++gets;
                                        return true;
                                    },
                                    PjShared::FrameFn()),
            "Tone"));
    }
};

// The library, the pool factory and the media endpoint come up in this order, since each rests on
// the one before, and go down in reverse.
struct Core
{
    pj_caching_pool cp{};
    pjmedia_endpt* endpt = nullptr;
    Core()
    {
        pj_init();
        pj_caching_pool_init(&cp, &pj_pool_factory_default_policy, 0);
        pjmedia_endpt_create(&cp.factory, nullptr, 0, &endpt);
    }
    ~Core()
    {
        pjmedia_endpt_destroy(endpt);
        pj_caching_pool_destroy(&cp);
        pj_shutdown();
    }
};

KtLogV2::Log& BenchLog()
{
    // The root comes first because the log is built from it.
    static KtLogV2::LogRoot root{[](KtLogV2::LogDirections&) {}};
    static KtLogV2::Log log{root.RootLog(), "Bench"};
    return log;
}

// Frames per iteration: 100 (one second of audio).
void BM_BridgeTwoTonePorts(benchmark::State& state)
{
    setenv("HALVOX_AUDIO_BACKEND", "null", 1);
    setenv("HALVOX_AUDIO_PACING", "fast", 1);
    Core core;
    TonePort a(BenchLog(), "1"), b(BenchLog(), "9");
    auto bridge = VdiHalvox::CreateAudioBridge(core.endpt, PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV,
                                               PJMEDIA_AUD_DEFAULT_CAPTURE_DEV);
    const int sa = bridge->AddPort(a.port->Port(), 15);
    const int sb = bridge->AddPort(b.port->Port(), 3);
    // One iteration waits for 50 more frames from port a: 50 * 20 ms = 1 s, or 100 bridge frames
    // of 10 ms. The bridge runs by itself; this thread just watches the counter.
    for (auto _ : state)
    {
        // Each 10 ms tick asks the 20 ms ports for a frame every second tick.
        const int64_t target = a.gets.load() + 50;
        while (a.gets.load() < target) std::this_thread::yield();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 100);
    bridge->RemovePort(sa);
    bridge->RemovePort(sb);
}
BENCHMARK(BM_BridgeTwoTonePorts)->UseRealTime();

void BM_ConferenceTickAlone(benchmark::State& state)
{
    setenv("HALVOX_AUDIO_BACKEND", "null", 1);
    Core core;
    pj_pool_t* pool = pjmedia_endpt_create_pool(core.endpt, "bench", 4096, 1024);
    pjmedia_conf* conf = nullptr;
    // A mono mixer with 480 samples per frame at 48000 Hz, which is 10 ms. Without a device
    // nothing drives it but the calls on its master port below.
    pjmedia_conf_create(pool, 16, 48000, 1, 480, 16, PJMEDIA_CONF_NO_DEVICE, &conf);
    TonePort a(BenchLog(), "1"), b(BenchLog(), "9");
    unsigned sa = 0, sb = 0;
    pjmedia_conf_add_port(conf, pool, &a.port->Port(), nullptr, &sa);
    pjmedia_conf_add_port(conf, pool, &b.port->Port(), nullptr, &sb);
    // Slot 0 is the master port: it hears both tones, and port a hears the master and port b.
    for (unsigned s : {sa, sb}) pjmedia_conf_connect_port(conf, s, 0, 0);
    pjmedia_conf_connect_port(conf, 0, sa, 0);
    pjmedia_conf_connect_port(conf, sb, sa, 0);
    pjmedia_port* master = pjmedia_conf_get_master_port(conf);
    std::vector<int16_t> mic(480, 0), spk(480);
    for (auto _ : state)
    {
        for (int i = 0; i < 100; ++i)
        {
            // Sizes are in bytes: 480 samples are 960. Both frames are rebuilt at each tick
            // because the get call may change type and size.
            pjmedia_frame in{PJMEDIA_FRAME_TYPE_AUDIO, mic.data(), mic.size() * 2, {}, 0};
            pjmedia_port_put_frame(master, &in);
            pjmedia_frame out{PJMEDIA_FRAME_TYPE_AUDIO, spk.data(), spk.size() * 2, {}, 0};
            pjmedia_port_get_frame(master, &out);
            benchmark::DoNotOptimize(spk.data());
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 100);
    pjmedia_conf_remove_port(conf, sa);
    pjmedia_conf_remove_port(conf, sb);
    pjmedia_conf_destroy(conf);
    // The mixer was allocated from this pool, so the pool goes last.
    pj_pool_release(pool);
}
BENCHMARK(BM_ConferenceTickAlone)->UseRealTime();

} // namespace
