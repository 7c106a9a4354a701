// The canceller's transforms and filter bank beside FFTW (single precision, same lengths,
// same run). Both sides copy their input first, because our transforms with R > 1 use
// the input as work space.
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include "SBACP/PfaFft.h"
#include "SBACP/SubbandFilterBank.h"

using namespace SBACP;

namespace {

// The fixed seed makes calls with the same n return the same values, so our transform and FFTW
// work on equal input and separate runs can be compared.
std::vector<float> Noise(size_t n)
{
    std::mt19937 gen(1);
    std::uniform_real_distribution<float> d(-10000.0f, 10000.0f);
    std::vector<float> v(n);
    for (auto& x : v)
        x = d(gen);
    return v;
}

void BM_PfaFft(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const C_PfaFft plan(80, n);
    // n complex values are 2 * n floats, real and imaginary parts in turn; the copy in the loop
    // takes n * sizeof(Complex) bytes of them.
    const auto src = Noise(2 * n);
    std::vector<Complex> in(n), out(n);
    for (auto _ : state) {
        std::memcpy(static_cast<void*>(in.data()), src.data(), n * sizeof(Complex));
        plan.Forward(out.data(), in.data());
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_FftwComplex(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const auto src = Noise(2 * n);
    fftwf_complex* in = fftwf_alloc_complex(n);
    fftwf_complex* out = fftwf_alloc_complex(n);
    // FFTW_MEASURE runs trial transforms and overwrites both arrays while it plans, so the input
    // has to be filled after this, as the loop does. The plan stays tied to these two arrays,
    // which must outlive it.
    fftwf_plan plan = fftwf_plan_dft_1d(n, in, out, FFTW_FORWARD, FFTW_MEASURE);
    for (auto _ : state) {
        std::memcpy(in, src.data(), n * sizeof(fftwf_complex));
        fftwf_execute(plan);
        benchmark::DoNotOptimize(out);
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
}

void BM_RealFft(benchmark::State& state)
{
    const C_RealFft fft(160, 80);
    const auto src = Noise(320);
    std::vector<float> in(320);
    std::vector<Complex> out(160);
    for (auto _ : state) {
        std::memcpy(in.data(), src.data(), 320 * sizeof(float));
        fft.Forward(out.data(), in.data());
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_FftwReal(benchmark::State& state)
{
    const auto src = Noise(320);
    float* in = fftwf_alloc_real(320);
    // A real transform of 320 samples has 320 / 2 + 1 = 161 bins, one more than the output given
    // to C_RealFft above.
    fftwf_complex* out = fftwf_alloc_complex(161);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(320, in, out, FFTW_MEASURE);
    for (auto _ : state) {
        std::memcpy(in, src.data(), 320 * sizeof(float));
        fftwf_execute(plan);
        benchmark::DoNotOptimize(out);
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
}

// One 10 ms frame through analysis and synthesis (pre- and post-filter included).
void BM_AnalysisSynthesisFrame(benchmark::State& state)
{
    // Built once, outside the timed loop; the same samples go in at each iteration, and frame
    // carries the analysis result straight into the synthesis.
    C_SubbandAnalysis analysis;
    C_SubbandSynthesis synthesis;
    SubbandFrame frame;
    const auto in = Noise(kFrameSize);
    std::vector<float> out(kFrameSize);
    for (auto _ : state) {
        analysis.Process(frame, in.data());
        synthesis.Process(out.data(), frame);
        benchmark::DoNotOptimize(out.data());
    }
}

} // namespace

// Keep these lengths equal to those of the FFTW pair, or the rows no longer compare.
BENCHMARK(BM_PfaFft)->Arg(80)->Arg(160);
BENCHMARK(BM_FftwComplex)->Arg(80)->Arg(160);
BENCHMARK(BM_RealFft)->Name("BM_RealFft/320");
BENCHMARK(BM_FftwReal)->Name("BM_FftwReal/320");
BENCHMARK(BM_AnalysisSynthesisFrame);
