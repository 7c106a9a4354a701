#include "SBACP/SubbandFilterBank.h"

namespace SBACP {

namespace {

// Designed by tools/sbacp_prototype/design_prototype.py (figures in the file's header).
constexpr std::array<float, kPrototypeLength> kPrototype = {
#include "SBACP/SubbandPrototype.inc"
};

// Row i (i = 0..159) holds the six window coefficients of sample position i:
// W[959-i], W[639-i], W[319-i], W[799-i], W[479-i], W[159-i]. The analysis reads row i,
// the synthesis row 159-i (the same six taps for position i in forward order).
using InterleavedTable = std::array<std::array<float, 6>, kFrameSize>;

constexpr InterleavedTable MakeInterleaved()
{
    InterleavedTable t{};
    for (int i = 0; i < kFrameSize; ++i) {
        t[i] = {kPrototype[959 - i], kPrototype[639 - i], kPrototype[319 - i],
                kPrototype[799 - i], kPrototype[479 - i], kPrototype[159 - i]};
    }
    return t;
}

// Built at compile time: shared, read-only, no start-up order to mind.
constexpr InterleavedTable kInterleaved = MakeInterleaved();

constexpr int kSlots = 6;

} // namespace

const std::array<float, kPrototypeLength>& SubbandPrototype() { return kPrototype; }

C_SubbandAnalysis::C_SubbandAnalysis() : m_fft(160, 80) {}

void C_SubbandAnalysis::Reset()
{
    m_y1 = m_x1 = m_x2 = 0.0f;
    m_history.fill(0.0f);
}

void C_SubbandAnalysis::PreFilter(float* out, const float* input)
{
    // x' = 0.9865 g x; y = x' - 1.8119 x'[-1] + 0.8119 x'[-2] + 0.973 y[-1]:
    // a zero at 0 Hz and one at 0.8119 that tilts the spectrum towards high bands.
    const float g = 0.9865f * m_gain;
    float x1 = m_x1, x2 = m_x2, y1 = m_y1;
    for (int n = 0; n < kFrameSize; ++n) {
        const float x = g * input[n];
        const float y = x - 1.8119f * x1 + 0.8119f * x2 + 0.973f * y1;
        x2 = x1;
        x1 = x;
        y1 = y;
        out[n] = y;
    }
    m_x1 = x1;
    m_x2 = x2;
    m_y1 = y1;
}

void C_SubbandAnalysis::Analyse(SubbandFrame& frame, const float* filtered)
{
    m_newest = (m_newest + 1) % kSlots; // the oldest slot takes the new samples
    std::copy(filtered, filtered + kFrameSize, m_history.begin() + m_newest * kFrameSize);

    const float* h[kSlots]; // age order, oldest first
    for (int a = 0; a < kSlots; ++a)
        h[a] = m_history.data() + ((m_newest + 1 + a) % kSlots) * kFrameSize;
    float* b = m_block.data();
    for (int i = 0; i < kFrameSize; ++i) {
        const auto& w = kInterleaved[i];
        b[i] = h[0][i] * w[0] + h[2][i] * w[1] + h[4][i] * w[2];
        b[kFrameSize + i] = h[1][i] * w[3] + h[3][i] * w[4] + h[5][i] * w[5];
    }
    m_fft.Forward(frame.data(), b);
}

void C_SubbandAnalysis::Process(SubbandFrame& frame, const float* input)
{
    float filtered[kFrameSize];
    PreFilter(filtered, input);
    Analyse(frame, filtered);
}

C_SubbandSynthesis::C_SubbandSynthesis() : m_fft(160, 80) {}

void C_SubbandSynthesis::Reset()
{
    m_u1 = m_v1 = m_v2 = m_w1 = m_w2 = 0.0f;
    m_acc.fill(0.0f);
}

void C_SubbandSynthesis::Synthesise(float* out, SubbandFrame& frame)
{
    float* s = m_block.data();
    m_fft.Inverse(s, frame.data());

    float* a[kSlots]; // output order: a[0] is output now, a[5] five frames later
    for (int p = 0; p < kSlots; ++p)
        a[p] = m_acc.data() + ((m_next + p) % kSlots) * kFrameSize;
    for (int i = 0; i < kFrameSize; ++i) {
        const auto& w = kInterleaved[kFrameSize - 1 - i]; // W[800+i], W[480+i], W[160+i], W[640+i], W[320+i], W[i]
        const float lo = s[i], hi = s[kFrameSize + i];
        a[0][i] += w[5] * lo;
        a[1][i] += w[2] * hi;
        a[2][i] += w[4] * lo;
        a[3][i] += w[1] * hi;
        a[4][i] += w[3] * lo;
        a[5][i] = w[0] * hi; // this slot held samples already output: assign
    }
    std::copy(a[0], a[0] + kFrameSize, out);
    m_next = (m_next + 1) % kSlots; // the completed slot becomes the newest
}

void C_SubbandSynthesis::PostFilter(float* x)
{
    float u1 = m_u1, v1 = m_v1, v2 = m_v2, w1 = m_w1, w2 = m_w2;
    for (int n = 0; n < kFrameSize; ++n) {
        const float u = x[n] + 0.8119f * u1; // cancels the pre-filter's zero at 0.8119
        const float v = u + 1.909659f * v1 - 0.9145106f * v2;
        const float w = v - 1.9999597f * v1 + v2 + 1.988359f * w1 - 0.98990726f * w2;
        x[n] = 0.8474992f * (w - 1.9997798f * w1 + w2);
        u1 = u;
        v2 = v1;
        v1 = v;
        w2 = w1;
        w1 = w;
    }
    m_u1 = u1;
    m_v1 = v1;
    m_v2 = v2;
    m_w1 = w1;
    m_w2 = w2;
}

void C_SubbandSynthesis::Process(float* output, SubbandFrame& frame)
{
    Synthesise(output, frame);
    PostFilter(output);
}

} // namespace SBACP
