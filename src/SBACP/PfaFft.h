#pragma once
#include <array>
#include <vector>

namespace SBACP {

// A complex value as the transforms and the sub-band frames store it: real, then
// imaginary, two 32-bit floats, no padding (arrays of it are interleaved floats).
struct Complex
{
    float re = 0.0f;
    float im = 0.0f;
};
static_assert(sizeof(Complex) == 2 * sizeof(float));

// Complex FFT of length N = P * R, P = 5 * Q (Q = 4, 8, 12, 16), R = 1, 2, 4, 8, 12, 16:
// one decimation-in-frequency stage of radix R in front of R prime-factor (Good-Thomas)
// transforms of length P built from small-length DFT modules. Unscaled, natural order.
// Set up once; a transform keeps no state, allocates nothing and writes only its output
// and, where stated, its input, so one plan may serve several threads at once.
// Bad lengths (outside the table above) are a programmer error: fatal.
class C_PfaFft
{
public:
    C_PfaFft(int p, int n);

    int P() const { return m_p; }
    int N() const { return m_n; }

    // out[k] = sum in[n] e^(-2 pi i k n / N). out and in are distinct arrays of N values;
    // in is used as work space (destroyed) when R > 1, left unchanged when R = 1.
    void Forward(Complex* out, Complex* in) const;
    // out[n] = sum in[k] e^(+2 pi i k n / N); same buffer rules as Forward.
    void Inverse(Complex* out, Complex* in) const;

private:
    template <int Sign> void Run(Complex* out, Complex* in) const;
    template <int Sign> void Pfa(const Complex* src, Complex* work, Complex* dst, int j) const;

    int m_p;
    int m_n;
    int m_q;
    int m_r;
    // Position maps of the two passes, grouped by module (P entries each).
    std::array<int, 80> m_inMap5{};   // 5-point inputs <Q n1 + 5 n2>, n2 outer
    std::array<int, 80> m_outMap5{};  // 5-point outputs <c1 k1 + 5 n2>, same grouping
    std::array<int, 80> m_inMapQ{};   // Q-point inputs <b + 5 n2>, b = 0, Q, .. 4Q
    std::array<int, 80> m_outMapQR{}; // matching Q-point outputs <c1 k1 + c2 k2>, times R
    // First-stage twiddles e^(+2 pi i k / N), k = 0 .. P (R - 1) - 1; empty when R = 1.
    std::vector<Complex> m_twiddles;
};

// Real FFT of 2M samples over a complex plan of M points. Packed spectrum of M values:
// element k (1 .. M-1) is bin k; element 0 holds bin 0 as its real part and bin M as
// its imaginary part.
class C_RealFft
{
public:
    C_RealFft(int m, int p);

    int M() const { return m_m; }

    // Unscaled forward transform. samples: 2M floats, used as work space when R > 1.
    void Forward(Complex* spectrum, float* samples) const;
    // Exact inverse of Forward, 1/(2M) included. spectrum is rewritten (work space).
    void Inverse(float* samples, Complex* spectrum) const;

private:
    C_PfaFft m_plan;
    int m_m;
    std::vector<Complex> m_split; // (cos(pi k / M), sin(pi k / M)), k = 0 .. M/2 - 1
    float m_inverseScale;
};

// Inverse of a real, even spectrum of 2M points: r[n] = S[0] + 2 sum_{k=1..M-1} S[k]
// cos(pi k n / M), n = 0 .. 2M-1 (S[M] taken as zero), unscaled. Owns its work array,
// so one object serves one thread at a time.
class C_EvenSpectrumIfft
{
public:
    C_EvenSpectrumIfft(int m, int p);

    // output: 2M floats; spectrum: M floats, not changed.
    void Transform(float* output, const float* spectrum);

private:
    C_PfaFft m_plan;
    int m_m;
    std::vector<Complex> m_work;
    std::vector<Complex> m_twiddles;
};

} // namespace SBACP
