/*
 * A plain double-precision DFT, summed term by term, is the reference for the fast
 * single-precision transforms. Random inputs are compared through one relative error figure, while
 * impulses, constants and single cosines are checked point by point against their closed forms.
 * The expected values also pin down each transform's conventions: the exponent's sign, where the
 * scaling happens and how a real signal's spectrum is packed. The last test checks no numbers,
 * only that calls on ready-built plans allocate nothing.
 */
#include <cmath>
#include <cstring>
#include <complex>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "SBACP/PfaFft.h"
#include "TestSupport/AllocCount.h"

using namespace SBACP;

namespace {

using Cd = std::complex<double>;

std::vector<Cd> Dft(const std::vector<Complex>& x, int sign)
{
    const size_t n = x.size();
    std::vector<Cd> out(n);
    for (size_t k = 0; k < n; ++k) {
        Cd acc = 0;
        for (size_t i = 0; i < n; ++i) {
            // Reducing k * i modulo n keeps the angle within one turn, so large products cost no
            // precision in cos and sin. For n = 1280 and k = i = 1279 the product 1635841 reduces
            // to 1.
            const double a = sign * 2.0 * M_PI * static_cast<double>((k * i) % n) / n;
            acc += Cd(x[i].re, x[i].im) * Cd(std::cos(a), std::sin(a));
        }
        out[k] = acc;
    }
    return out;
}

// Error relative to the output's RMS: single-precision rounding stays near 1e-6.
double RelError(const std::vector<Complex>& got, const std::vector<Cd>& want)
{
    // Both sums hold squared magnitudes, so the root of their ratio is relative to the whole
    // output, not to single bins. The reference must not be all zero, and want needs at least as
    // many entries as got.
    double err = 0, ref = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        err += std::norm(Cd(got[i].re, got[i].im) - want[i]);
        ref += std::norm(want[i]);
    }
    return std::sqrt(err / ref);
}

std::vector<Complex> RandomComplex(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(-1000.0f, 1000.0f);
    std::vector<Complex> v(n);
    for (auto& c : v)
        c = {d(gen), d(gen)};
    return v;
}

} // namespace

TEST(PfaFft, EveryLengthMatchesTheDftBothWays)
{
    for (int p : {20, 40, 60, 80})
        for (int r : {1, 2, 4, 8, 12, 16}) {
            SCOPED_TRACE(testing::Message() << "P " << p << " R " << r);
            const int n = p * r;
            const C_PfaFft plan(p, n);
            // The seed differs for each P and R pair yet is fixed, so a failing length can be
            // rerun with the same data.
            const auto x = RandomComplex(n, 17u * p + r);
            std::vector<Complex> in = x, out(n);
            plan.Forward(out.data(), in.data());
            EXPECT_LT(RelError(out, Dft(x, -1)), 4e-6);
            // Only R = 1 is required to leave its input untouched. For other R nothing is assumed,
            // which is why the input is reloaded from x before the inverse.
            if (r == 1) {
                EXPECT_EQ(0, std::memcmp(in.data(), x.data(), n * sizeof(Complex)));
            }
            in = x;
            plan.Inverse(out.data(), in.data());
            // The reference has no 1/n factor, so the inverse must be unscaled too.
            EXPECT_LT(RelError(out, Dft(x, +1)), 4e-6);
        }
}

TEST(PfaFft, ImpulsesAndRoundTrip)
{
    // These pairs give R = 1, 2 and 12.
    for (auto [p, n] : {std::pair{80, 80}, std::pair{80, 160}, std::pair{60, 720}}) {
        SCOPED_TRACE(n);
        const C_PfaFft plan(p, n);
        std::vector<Complex> in(n), out(n), back(n);
        in[0] = {1, 0};
        plan.Forward(out.data(), in.data());
        for (int k = 0; k < n; ++k) {
            EXPECT_NEAR(out[k].re, 1.0f, 1e-6);
            EXPECT_NEAR(out[k].im, 0.0f, 1e-6);
        }
        // Clears the whole buffer, not just element 0, since the forward call may have overwritten
        // it.
        std::fill(in.begin(), in.end(), Complex{});
        // A shifted impulse exposes a wrong exponent sign or bin order, which the flat spectrum
        // above cannot. With n = 80, bin 20 must be (0, -1).
        in[1] = {1, 0};
        plan.Forward(out.data(), in.data());
        for (int k = 0; k < n; ++k) {
            EXPECT_NEAR(out[k].re, std::cos(2 * M_PI * k / n), 2e-6);
            EXPECT_NEAR(out[k].im, -std::sin(2 * M_PI * k / n), 2e-6);
        }
        const auto x = RandomComplex(n, 5);
        in = x;
        plan.Forward(out.data(), in.data());
        plan.Inverse(back.data(), out.data());
        for (int i = 0; i < n; ++i) {
            // Forward then inverse multiplies by n, hence the division.
            EXPECT_NEAR(back[i].re / n, x[i].re, 2e-3);
            EXPECT_NEAR(back[i].im / n, x[i].im, 2e-3);
        }
    }
}

TEST(RealFft, PackingMatchesTheDftAndInverts)
{
    for (int m : {80, 160}) {
        SCOPED_TRACE(m);
        // The half length M comes first here, whereas C_PfaFft takes its length second.
        const C_RealFft fft(m, 80);
        std::mt19937 gen(m);
        std::uniform_real_distribution<float> d(-32768.0f, 32767.0f);
        std::vector<float> x(2 * m);
        for (auto& v : x)
            v = d(gen);

        // Reference: the full 2M-point DFT of the real signal.
        std::vector<Complex> xc(2 * m);
        for (int i = 0; i < 2 * m; ++i)
            xc[i] = {x[i], 0};
        const auto want = Dft(xc, -1);
        // For real input, bins 0 and M are purely real and the bins above M mirror those below.
        // Bin M can therefore sit in the imaginary part of bin 0, and M complex slots hold
        // everything.
        std::vector<Cd> packed(want.begin(), want.begin() + m);
        packed[0] = Cd(want[0].real(), want[m].real());

        std::vector<float> work = x;
        std::vector<Complex> spec(m);
        fft.Forward(spec.data(), work.data());
        EXPECT_LT(RelError(spec, packed), 4e-6);

        const std::vector<Complex> kept = spec;
        std::vector<float> back(2 * m);
        fft.Inverse(back.data(), spec.data());
        EXPECT_NE(0, std::memcmp(kept.data(), spec.data(), m * sizeof(Complex)))
            << "the inverse works in place on the spectrum";
        // No division here: unlike C_PfaFft, this forward and inverse pair restores the original
        // scale.
        for (int i = 0; i < 2 * m; ++i)
            EXPECT_NEAR(back[i], x[i], 0.05f) << i;
    }
}

TEST(RealFft, ConstantAndAlternatingInputs)
{
    const int m = 160;
    const C_RealFft fft(m, 80);
    std::vector<float> x(2 * m, 3.0f);
    std::vector<Complex> spec(m);
    fft.Forward(spec.data(), x.data());
    // All 320 samples of 3 add up in bin 0, giving 960.
    EXPECT_NEAR(spec[0].re, 2 * m * 3.0f, 1e-3);
    EXPECT_NEAR(spec[0].im, 0.0f, 1e-3);
    for (int k = 1; k < m; ++k) {
        EXPECT_NEAR(spec[k].re, 0.0f, 1e-3) << k;
        EXPECT_NEAR(spec[k].im, 0.0f, 1e-3) << k;
    }
    for (int i = 0; i < 2 * m; ++i)
        x[i] = i % 2 ? -1.0f : 1.0f;
    fft.Forward(spec.data(), x.data());
    EXPECT_NEAR(spec[0].re, 0.0f, 1e-4);
    // The alternating signal lies wholly in bin M, so its sum of 320 appears in the packed
    // imaginary slot.
    EXPECT_NEAR(spec[0].im, 2.0f * m, 1e-4);
    for (int k = 1; k < m; ++k)
        EXPECT_NEAR(std::hypot(spec[k].re, spec[k].im), 0.0f, 1e-4) << k;
}

TEST(EvenSpectrumIfft, CosineSumsAndInputKept)
{
    const int m = 160;
    C_EvenSpectrumIfft ifft(m, 80);
    std::vector<float> s(m, 0.0f), r(2 * m);

    s[0] = 1.0f;
    ifft.Transform(r.data(), s.data());
    for (int n = 0; n < 2 * m; ++n)
        EXPECT_NEAR(r[n], 1.0f, 1e-5);

    // Covers both ends of the range and the bins around M / 2 = 80. Each entry but s[0] counts
    // twice, for itself and its mirror bin: k0 = 80 at n = 2 gives 2 * cos(pi) = -2.
    for (int k0 : {1, 7, 79, 80, 81, 159}) {
        SCOPED_TRACE(k0);
        std::fill(s.begin(), s.end(), 0.0f);
        s[k0] = 1.0f;
        ifft.Transform(r.data(), s.data());
        for (int n = 0; n < 2 * m; ++n)
            EXPECT_NEAR(r[n], 2 * std::cos(M_PI * k0 * n / m), 2e-5);
    }

    std::mt19937 gen(3);
    std::uniform_real_distribution<float> d(0.0f, 1.0f);
    for (auto& v : s)
        v = d(gen);
    const auto kept = s;
    ifft.Transform(r.data(), s.data());
    EXPECT_EQ(kept, s);
    // A few outputs suffice for the dense case, including the first, the middle and the last.
    for (int n : {0, 1, 33, 160, 319}) {
        double want = s[0];
        for (int k = 1; k < m; ++k)
            want += 2.0 * s[k] * std::cos(M_PI * k * n / m);
        EXPECT_NEAR(r[n], want, 1e-3) << n;
    }
}

TEST(Transforms, NoAllocationPerCall)
{
    const C_PfaFft plan(80, 160);
    const C_RealFft real(160, 80);
    C_EvenSpectrumIfft even(160, 80);
    std::vector<Complex> a(160), b(160), spec(160);
    std::vector<float> x(320, 1.0f), s(160, 1.0f), r(320);
    // The plans and buffers above are built before counting starts, so only allocations made by
    // the calls themselves can show up.
    if (!TestSupport::AllocCountAvailable()) GTEST_SKIP() << "the sanitizer's allocator stays in place";
    TestSupport::StartAllocCount();
    plan.Forward(b.data(), a.data());
    plan.Inverse(b.data(), a.data());
    real.Forward(spec.data(), x.data());
    real.Inverse(x.data(), spec.data());
    even.Transform(r.data(), s.data());
    EXPECT_EQ(TestSupport::StopAllocCount(), 0u);
}
