/*
 * Computes complex FFTs from small fixed-length modules and builds two real-valued transforms on
 * top of them. The C_PfaFft constructor works out all position maps and twiddles, so a transform
 * only looks them up: an optional radix-R stage runs inside the input buffer, then R prime-factor
 * transforms write their interleaved results to the output. C_RealFft and C_EvenSpectrumIfft treat
 * 2M real samples as M complex ones and combine the bins k and M - k before or after the complex
 * plan. The index maps are chosen so that passes can overwrite their own input, and changing one
 * map means checking the others.
 */
#include "SBACP/PfaFft.h"

#include <cmath>

#include "ESS/Assert.h"

namespace SBACP {

namespace {

// Small-length DFT modules, in place on a local array. Sign -1 is the forward
// direction (e^-i), +1 the inverse. All loops have constant trip counts and unroll.

// Multiplies by Sign * i: (a + ib) * (+i) = -b + ia.
template <int Sign> inline Complex MulI(Complex a)
{
    if constexpr (Sign > 0)
        return {-a.im, a.re};
    else
        return {a.im, -a.re};
}

inline Complex Add(Complex a, Complex b) { return {a.re + b.re, a.im + b.im}; }
inline Complex Sub(Complex a, Complex b) { return {a.re - b.re, a.im - b.im}; }
inline Complex Scale(Complex a, float s) { return {a.re * s, a.im * s}; }
inline Complex Mul(Complex a, Complex b)
{
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
inline Complex Conj(Complex a) { return {a.re, -a.im}; }

// The primary template has no definition, so using a length without a specialisation fails to
// compile.
template <int N, int Sign> struct Dft;

template <int Sign> struct Dft<1, Sign>
{
    static void Run(Complex*) {}
};

template <int Sign> struct Dft<2, Sign>
{
    static void Run(Complex* x)
    {
        // Both inputs are copied because x[0] is overwritten before x[1] is computed.
        const Complex a = x[0], b = x[1];
        x[0] = Add(a, b);
        x[1] = Sub(a, b);
    }
};

template <int Sign> struct Dft<3, Sign>
{
    static void Run(Complex* x)
    {
        constexpr float kSin60 = 0.866025403784438647f; // sqrt(3) / 2
        const Complex s = Add(x[1], x[2]);
        const Complex d = Scale(Sub(x[1], x[2]), kSin60);
        // cos(2 pi / 3) is -1/2, so outputs 1 and 2 share t. It has to be taken before x[0] is
        // replaced by the sum.
        const Complex t = Sub(x[0], Scale(s, 0.5f));
        x[0] = Add(x[0], s);
        // X1 = t + Sign i d, X2 = t - Sign i d
        x[1] = Add(t, MulI<Sign>(d));
        x[2] = Sub(t, MulI<Sign>(d));
    }
};

// Additions only.
template <int Sign> struct Dft<4, Sign>
{
    static void Run(Complex* x)
    {
        const Complex a = Add(x[0], x[2]), b = Sub(x[0], x[2]);
        // The odd inputs need only a quarter turn, which MulI does by swapping the parts and
        // changing one sign.
        const Complex c = Add(x[1], x[3]), d = MulI<Sign>(Sub(x[1], x[3]));
        x[0] = Add(a, c);
        x[2] = Sub(a, c);
        x[1] = Add(b, d);
        x[3] = Sub(b, d);
    }
};

// Winograd's 5-point module: 5 real multiplications per component.
template <int Sign> struct Dft<5, Sign>
{
    static void Run(Complex* x)
    {
        constexpr float kC1 = -1.25f;                  // (cos u + cos 2u) / 2 - 1, u = 2 pi / 5
        constexpr float kC2 = 0.559016994374947424f;   // sqrt(5) / 4
        constexpr float kS1 = 0.951056516295153572f;   // sin(2 pi / 5)
        constexpr float kS2 = 1.538841768587626702f;   // sin(2 pi / 5) + sin(4 pi / 5)
        constexpr float kS3 = 0.363271264002680442f;   // sin(2 pi / 5) - sin(4 pi / 5)
        const Complex s1 = Add(x[1], x[4]), s2 = Sub(x[1], x[4]);
        const Complex s3 = Add(x[2], x[3]), s4 = Sub(x[2], x[3]);
        const Complex s5 = Add(s1, s3), s6 = Sub(s1, s3);
        const Complex x0 = Add(x[0], s5);
        // x0 already contains s5 once, so kC1 carries an extra -1: x[0] + s5 - 1.25 s5 = x[0] - s5
        // / 4, where -1/4 is the mean of the two cosines. Adding or subtracting m2 then separates
        // cos u from cos 2u.
        const Complex t = Add(x0, Scale(s5, kC1));
        const Complex m2 = Scale(s6, kC2);
        const Complex a1 = Add(t, m2), a2 = Sub(t, m2);
        // Sharing m3 between b1 and b2 gives both sine sums with three multiplications instead of
        // four.
        const Complex m3 = Scale(Add(s2, s4), kS1);
        const Complex b1 = Sub(m3, Scale(s4, kS3)); // s2 sin u + s4 sin 2u
        const Complex b2 = Sub(Scale(s2, kS2), m3); // s2 sin 2u - s4 sin u
        x[0] = x0;
        x[1] = Add(a1, MulI<Sign>(b1));
        x[4] = Sub(a1, MulI<Sign>(b1));
        x[2] = Add(a2, MulI<Sign>(b2));
        x[3] = Sub(a2, MulI<Sign>(b2));
    }
};

// cos(2 pi k / 16), k = 0 .. 15 (cos(pi/8), cos(pi/4), cos(3pi/8) and their signs).
constexpr float kCos16[16] = {
    1.0f, 0.923879532511286756f, 0.707106781186547524f, 0.382683432365089772f,
    0.0f, -0.382683432365089772f, -0.707106781186547524f, -0.923879532511286756f,
    -1.0f, -0.923879532511286756f, -0.707106781186547524f, -0.382683432365089772f,
    0.0f, 0.382683432365089772f, 0.707106781186547524f, 0.923879532511286756f};

// 8 and 16 points: one radix-2 split over the half-length module.
template <int N, int Sign> struct DftSplit
{
    static void Run(Complex* x)
    {
        constexpr int H = N / 2;
        // The table has 16 steps per turn, so the 8-point split uses every second entry.
        constexpr int kStep = 16 / N;
        Complex e[H], o[H];
        // The even and odd inputs move to local arrays, which frees x for the results. For 16
        // points the half-length modules are themselves splits into 4-point ones.
        for (int i = 0; i < H; ++i) {
            e[i] = x[2 * i];
            o[i] = x[2 * i + 1];
        }
        Dft<H, Sign>::Run(e);
        Dft<H, Sign>::Run(o);
        for (int k = 0; k < H; ++k) {
            // e^(Sign 2 pi i k / N) = cos + Sign i sin, sin(a) = cos(a - pi/2)
            const int idx = k * kStep;
            // A quarter turn is 4 entries, and adding 12 modulo 16 goes back by 4 without a
            // negative index. For N = 8 and k = 1, idx is 2 and the sine comes from entry 14, both
            // 0.7071.
            const Complex w{kCos16[idx], Sign * kCos16[(idx + 12) % 16]};
            const Complex t = Mul(o[k], w);
            x[k] = Add(e[k], t);
            x[k + H] = Sub(e[k], t);
        }
    }
};
template <int Sign> struct Dft<8, Sign> : DftSplit<8, Sign> {};
template <int Sign> struct Dft<16, Sign> : DftSplit<16, Sign> {};

// 12 points: prime-factor 3 x 4, no twiddles. n = <4 n1 + 3 n2>, k = <4 k1 + 9 k2>.
template <int Sign> struct Dft<12, Sign>
{
    static void Run(Complex* x)
    {
        Complex a[3][4];
        // With these maps n k reduces to 4 n1 k1 + 3 n2 k2 modulo 12, as the cross terms 36 n1 k2
        // and 12 n2 k1 vanish. What is left is a plain 3-point DFT followed by a plain 4-point
        // one. For example n1 = 2, n2 = 3 reads x[5], and k1 = k2 = 1 writes x[1].
        for (int n2 = 0; n2 < 4; ++n2) {
            Complex v[3];
            for (int n1 = 0; n1 < 3; ++n1)
                v[n1] = x[(4 * n1 + 3 * n2) % 12];
            Dft<3, Sign>::Run(v);
            for (int k1 = 0; k1 < 3; ++k1)
                a[k1][n2] = v[k1];
        }
        for (int k1 = 0; k1 < 3; ++k1) {
            Dft<4, Sign>::Run(a[k1]);
            for (int k2 = 0; k2 < 4; ++k2)
                x[(4 * k1 + 9 * k2) % 12] = a[k1][k2];
        }
    }
};

// Finds the inverse of a modulo m by trying each candidate, which is enough for the tiny moduli
// used here. Returns 0 if there is none. The constructor asks only for pairs derived from 5 and Q,
// which have no common factor for the supported lengths.
int InverseMod(int a, int m)
{
    for (int x = 1; x < m; ++x)
        if ((a * x) % m == 1)
            return x;
    return 0;
}

} // namespace

// The test on p avoids a division by zero before the body has checked the lengths. In the body, n
// % p is reached only when p is one of the four supported values.
C_PfaFft::C_PfaFft(int p, int n) : m_p(p), m_n(n), m_q(p / 5), m_r(p > 0 ? n / p : 0)
{
    const bool pOk = p == 20 || p == 40 || p == 60 || p == 80;
    const bool rOk = pOk && n % p == 0 &&
                     (m_r == 1 || m_r == 2 || m_r == 4 || m_r == 8 || m_r == 12 || m_r == 16);
    ESS_ASSERT(pOk && rOk && "C_PfaFft: unsupported length");

    const int q = m_q;
    // c1 is 1 modulo 5 and 0 modulo Q, and c2 is the reverse, so c1 k1 + c2 k2 is the one position
    // modulo P with remainders k1 and k2. For Q = 4 they are 16 and 5.
    const int c1 = q * InverseMod(q % 5, 5);
    const int c2 = 5 * InverseMod(5 % q, q);
    for (int n2 = 0; n2 < q; ++n2)
        for (int i = 0; i < 5; ++i) {
            m_inMap5[n2 * 5 + i] = (q * i + 5 * n2) % p;
            // For a fixed n2 the outputs use the same five positions as the inputs, only in
            // another order. The 5-point pass can therefore run in place, and Run depends on that.
            m_outMap5[n2 * 5 + i] = (c1 * i + 5 * n2) % p;
        }
    for (int g = 0; g < 5; ++g) {
        const int b = g * q;
        int k1 = 0;
        // c1 k1 modulo P visits 0, Q .. 4Q once each for k1 = 0 .. 4, so the search ends. For P =
        // 20, c1 is 16 and b = 4 is reached at k1 = 4.
        while ((c1 * k1) % p != b)
            ++k1;
        for (int i = 0; i < q; ++i) {
            m_inMapQ[g * q + i] = (b + 5 * i) % p;
            // Before the scaling by R, these are the same Q positions that m_inMapQ lists for this
            // group. That lets the Q-point pass overwrite its input when R is 1.
            m_outMapQR[g * q + i] = ((c1 * k1 + c2 * i) % p) * m_r;
        }
    }

    if (m_r > 1) {
        // The first stage uses indices up to (P - 1)(R - 1), which is below this size.
        m_twiddles.resize(static_cast<size_t>(p) * (m_r - 1));
        const double step = 2.0 * M_PI / n;
        for (size_t k = 0; k < m_twiddles.size(); ++k) {
            const float angle = static_cast<float>(static_cast<double>(k) * step);
            m_twiddles[k] = {std::cos(angle), std::sin(angle)};
        }
    }
}

namespace {

// One prime-factor transform of length 5Q: 5-point pass from src into work, Q-point pass
// from work into dst at the scaled output positions plus j. Q is a template argument so
// that every module and loop is unrolled.
template <int Sign, int Q>
void PfaPass(const int* inMap5, const int* outMap5, const int* inMapQ, const int* outMapQR,
             const Complex* src, Complex* work, Complex* dst, int j)
{
    for (int g = 0; g < Q; ++g) {
        // A whole module is gathered before anything is stored, so src and work may be the same
        // buffer.
        Complex v[5];
        for (int i = 0; i < 5; ++i)
            v[i] = src[inMap5[g * 5 + i]];
        Dft<5, Sign>::Run(v);
        for (int i = 0; i < 5; ++i)
            work[outMap5[g * 5 + i]] = v[i];
    }
    for (int g = 0; g < 5; ++g) {
        Complex v[Q];
        for (int i = 0; i < Q; ++i)
            v[i] = work[inMapQ[g * Q + i]];
        Dft<Q, Sign>::Run(v);
        // The map entries are multiples of R, so the offset j interleaves the R transforms:
        // transform j fills bins j, j + R, j + 2R and so on.
        for (int i = 0; i < Q; ++i)
            dst[outMapQR[g * Q + i] + j] = v[i];
    }
}

// Decimation in frequency: y_j[m] = W^(m j) sum_r x[m + r P] e^(Sign 2 pi i r j / R),
// stored at x[j P + m]; W^(m j) is twiddle m j, conjugated in the forward direction.
template <int Sign, int R> void FirstStage(Complex* x, int p, const Complex* twiddles)
{
    // Column m is read from and written back to the same R positions, so the stage needs no second
    // buffer. Row j then holds the complete input of the j-th prime-factor transform.
    for (int m = 0; m < p; ++m) {
        Complex v[R];
        for (int r = 0; r < R; ++r)
            v[r] = x[m + r * p];
        Dft<R, Sign>::Run(v);
        x[m] = v[0];
        // Row 0 has a twiddle of 1 and is stored without a multiplication.
        for (int j = 1; j < R; ++j) {
            const Complex w = twiddles[m * j];
            x[j * p + m] = Mul(v[j], Sign > 0 ? w : Conj(w));
        }
    }
}

} // namespace

template <int Sign>
void C_PfaFft::Pfa(const Complex* src, Complex* work, Complex* dst, int j) const
{
    const int* a = m_inMap5.data();
    const int* b = m_outMap5.data();
    const int* c = m_inMapQ.data();
    const int* d = m_outMapQR.data();
    switch (m_q) {
    case 4: PfaPass<Sign, 4>(a, b, c, d, src, work, dst, j); break;
    case 8: PfaPass<Sign, 8>(a, b, c, d, src, work, dst, j); break;
    case 12: PfaPass<Sign, 12>(a, b, c, d, src, work, dst, j); break;
    // The constructor admits only Q = 4, 8, 12 and 16, so this case stands for 16.
    default: PfaPass<Sign, 16>(a, b, c, d, src, work, dst, j); break;
    }
}

template <int Sign> void C_PfaFft::Run(Complex* out, Complex* in) const
{
    if (m_r == 1) {
        // The output buffer serves both as work space and as destination, which leaves the input
        // unchanged.
        Pfa<Sign>(in, out, out, 0);
        return;
    }
    const Complex* tw = m_twiddles.data();
    switch (m_r) {
    case 2: FirstStage<Sign, 2>(in, m_p, tw); break;
    case 4: FirstStage<Sign, 4>(in, m_p, tw); break;
    case 8: FirstStage<Sign, 8>(in, m_p, tw); break;
    case 12: FirstStage<Sign, 12>(in, m_p, tw); break;
    default: FirstStage<Sign, 16>(in, m_p, tw); break;
    }
    for (int j = 0; j < m_r; ++j)
        Pfa<Sign>(in + j * m_p, in + j * m_p, out, j);
}

void C_PfaFft::Forward(Complex* out, Complex* in) const { Run<-1>(out, in); }
void C_PfaFft::Inverse(Complex* out, Complex* in) const { Run<+1>(out, in); }

C_RealFft::C_RealFft(int m, int p)
    : m_plan(p, m), m_m(m), m_split(static_cast<size_t>(m / 2)), m_inverseScale(0.5f / m)
{
    // Only half the factors are stored, as each step handles bins k and M - k together.
    for (int k = 0; k < m / 2; ++k) {
        const double a = M_PI * k / m;
        m_split[k] = {static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))};
    }
}

void C_RealFft::Forward(Complex* spectrum, float* samples) const
{
    // Even samples become the real parts and odd samples the imaginary parts, so one M-point
    // transform carries both half-rate sequences.
    Complex* z = reinterpret_cast<Complex*>(samples);
    m_plan.Forward(spectrum, z);
    Complex* x = spectrum;
    const int m = m_m;
    for (int k = 1; k < m / 2; ++k) {
        const Complex zk = x[k], zmk = Conj(x[m - k]);
        // e is the spectrum of the even samples and o, below, that of the odd ones, separated by
        // conjugate symmetry. Bin k is e + t and bin M - k is the conjugate of e - t, so both old
        // values have to be read before either is written.
        const Complex e = Scale(Add(zk, zmk), 0.5f);
        const Complex d = Scale(Sub(zk, zmk), 0.5f);
        const Complex o{d.im, -d.re}; // d / i
        const Complex t = Mul(o, Conj(m_split[k])); // e^(-i pi k / M) O
        x[k] = Add(e, t);
        x[m - k] = Conj(Sub(e, t));
    }
    const Complex z0 = x[0];
    // Bin 0 is the sum of the even and odd parts and bin M their difference. Both are real, so
    // they fit into one element.
    x[0] = {z0.re + z0.im, z0.re - z0.im};
    // At k = M/2 the twiddle is -i, which reduces the general step to a conjugate.
    x[m / 2] = Conj(x[m / 2]);
}

void C_RealFft::Inverse(float* samples, Complex* spectrum) const
{
    Complex* x = spectrum;
    const int m = m_m;
    const float s = m_inverseScale;
    for (int k = 1; k < m / 2; ++k) {
        const Complex xk = x[k], xmk = Conj(x[m - k]);
        // s is 1/(2M): one half from separating the pair and 1/M because the complex inverse is
        // unscaled.
        const Complex e = Scale(Add(xk, xmk), s);
        const Complex o = Mul(Scale(Sub(xk, xmk), s), m_split[k]); // times e^(+i pi k / M)
        const Complex io{-o.im, o.re};
        x[k] = Add(e, io);
        x[m - k] = Conj(Sub(e, io));
    }
    const Complex x0 = x[0];
    x[0] = {(x0.re + x0.im) * s, (x0.re - x0.im) * s};
    // This bin pairs with itself, so it needs the full 1/M, which is 2 s.
    x[m / 2] = Scale(Conj(x[m / 2]), 2.0f * s);
    m_plan.Inverse(reinterpret_cast<Complex*>(samples), x);
}

C_EvenSpectrumIfft::C_EvenSpectrumIfft(int m, int p)
    : m_plan(p, m), m_m(m), m_work(static_cast<size_t>(m)), m_twiddles(static_cast<size_t>(m / 2))
{
    for (int k = 0; k < m / 2; ++k) {
        const double a = M_PI * k / m;
        m_twiddles[k] = {static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))};
    }
}

// Applies the same pair step as the real inverse, without scaling and simplified for a purely real
// spectrum. The result goes into m_work because the plan may destroy its input and s has to stay
// intact.
void C_EvenSpectrumIfft::Transform(float* output, const float* s)
{
    const int m = m_m;
    Complex* w = m_work.data();
    for (int k = 1; k < m / 2; ++k) {
        const float e = s[k] - s[m - k];
        const float f = s[k] + s[m - k];
        const Complex t = m_twiddles[k];
        w[k] = {f - e * t.im, e * t.re};
        w[m - k] = {f + e * t.im, e * t.re};
    }
    // With bin M taken as zero, its sum and difference with s[0] are both s[0]. If s[0] = 1 is the
    // only non-zero value, w[0] = (1, 1) and all 2M outputs are 1.
    w[0] = {s[0], s[0]};
    w[m / 2] = {2.0f * s[m / 2], 0.0f};
    m_plan.Inverse(reinterpret_cast<Complex*>(output), w);
}

} // namespace SBACP
