// DTMF generation and detection beside libspandsp's generator and receiver on the
// same digits and signal. Items per second are samples per second.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <spandsp.h>

#include "KtDsp/DtmfDetector.h"
#include "KtDsp/DtmfGenerator.h"

namespace {

const std::string c_digits = "0123456789*#ABCD";

KtDsp::DtmfGeneratorProfile Player()
{
    KtDsp::DtmfGeneratorProfile p;  // the DTMF player's profile: -28 dB, 180 ms, 40 ms
    return p;
}

void BM_KtDspGenerator(benchmark::State& state)
{
    std::vector<int16_t> out(160);
    int64_t samples = 0;
    for (auto _ : state)
    {
        KtDsp::DtmfGenerator g(Player());
        g.Add(c_digits);
        while (g.SamplesLeft() > 0)
        {
            int n = 0;
            while (n < 160 && g.SamplesLeft() > 0) out[size_t(n++)] = int16_t(g.NextSample());
            benchmark::DoNotOptimize(out.data());
            samples += n;
        }
    }
    state.SetItemsProcessed(samples);
}
BENCHMARK(BM_KtDspGenerator);

void BM_SpandspDtmfTx(benchmark::State& state)
{
    std::vector<int16_t> out(160);
    int64_t samples = 0;
    for (auto _ : state)
    {
        dtmf_tx_state_t* s = dtmf_tx_init(nullptr);
        dtmf_tx_set_level(s, -28, 0);
        dtmf_tx_set_timing(s, 180, 40);
        dtmf_tx_put(s, c_digits.c_str(), int(c_digits.size()));
        int n;
        while ((n = dtmf_tx(s, out.data(), 160)) > 0)
        {
            benchmark::DoNotOptimize(out.data());
            samples += n;
        }
        dtmf_tx_free(s);
    }
    state.SetItemsProcessed(samples);
}
BENCHMARK(BM_SpandspDtmfTx);

std::vector<int16_t> Signal()
{
    KtDsp::DtmfGenerator g(Player());
    g.Add(c_digits);
    std::vector<int16_t> s;
    while (g.SamplesLeft() > 0) s.push_back(int16_t(g.NextSample()));
    return s;
}

// One sample per call, as the system feeds its receiver.
void BM_KtDspReceiver(benchmark::State& state)
{
    const std::vector<int16_t> sig = Signal();
    KtDsp::DtmfDetectorProfile p;
    KtDsp::DtmfDetector d(p);
    size_t found = 0;
    for (auto _ : state)
    {
        for (int16_t v : sig)
        {
            d.PutSample(v);
            found += d.TakeDetected().size();
        }
    }
    if (found == 0) state.SkipWithError("nothing detected");
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(sig.size()));
}
BENCHMARK(BM_KtDspReceiver);

void OnDigits(void* user, const char* digits, int len)
{
    *static_cast<size_t*>(user) += size_t(len);
}

// Same settings (twist 8/8, -26 dBm0), same signal; a frame of 160 samples per call
// (arg 160) or one sample per call (arg 1).
void BM_SpandspDtmfRx(benchmark::State& state)
{
    const std::vector<int16_t> sig = Signal();
    const int piece = int(state.range(0));
    size_t found = 0;
    dtmf_rx_state_t* s = dtmf_rx_init(nullptr, OnDigits, &found);
    dtmf_rx_parms(s, 0, 8, 8, -26);
    for (auto _ : state)
    {
        for (size_t off = 0; off < sig.size(); off += size_t(piece))
            ::dtmf_rx(s, sig.data() + off, int(std::min(sig.size() - off, size_t(piece))));
    }
    state.counters["digits_per_pass"] = double(found) / double(state.iterations());
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(sig.size()));
    dtmf_rx_free(s);
}
BENCHMARK(BM_SpandspDtmfRx)->Arg(1)->Arg(160);

} // namespace
