#pragma once
#include <array>

#include "SBACP/PfaFft.h"

namespace SBACP {

inline constexpr int kFrameSize = 160;       // samples per 10 ms frame at 16000 Hz
inline constexpr int kNumBins = 160;         // sub-bands of 50 Hz
inline constexpr int kPrototypeLength = 960; // taps of the prototype low-pass
inline constexpr int kBankDelay = 480;       // samples from analysis input to synthesis output

// One sub-band frame: element k (1..159) is bin k (centred on k x 50 Hz) of the unscaled
// 320-point DFT of the folded block; element 0 packs bin 0 (real) and bin 160 (imaginary).
using SubbandFrame = std::array<Complex, kNumBins>;

// The prototype low-pass W[0..959] in order of delay (W[0] weights the newest sample).
// Read-only, shared by every bank object.
const std::array<float, kPrototypeLength>& SubbandPrototype();

// Analysis of one signal: pre-filter (zero at 0 Hz, spectral tilt), window fold of the
// last 960 samples into 320, forward real FFT. Owns all its storage; one thread at a time.
// Per frame: 960 multiplications and one 320-point real FFT, no allocation.
class C_SubbandAnalysis
{
public:
    C_SubbandAnalysis();

    // Linear factor applied to the input before the pre-filter (initial 1.0).
    void SetGain(float gain) { m_gain = gain; }
    float Gain() const { return m_gain; }

    // Zeroes the pre-filter state and the history; keeps the gain.
    void Reset();
    // Analyses one frame of 160 samples (16-bit scale) into frame.
    void Process(SubbandFrame& frame, const float* input);

    // The two halves of Process, for callers (and tests) that look at the bank alone:
    // the gain and pre-filter into out (160 samples), and the fold and transform of
    // 160 already filtered samples.
    void PreFilter(float* out, const float* input);
    void Analyse(SubbandFrame& frame, const float* filtered);

private:
    float m_gain = 1.0f;
    float m_y1 = 0.0f;  // previous output
    float m_x1 = 0.0f;  // previous scaled inputs
    float m_x2 = 0.0f;
    std::array<float, kPrototypeLength> m_history{}; // six slots of 160
    int m_newest = 5;   // slot that holds the newest samples
    std::array<float, 320> m_block{};
    C_RealFft m_fft;
};

// Synthesis of the send signal: inverse real FFT, weighted overlap-add over 960 samples,
// post-filter (undoes the pre-filter's tilt, high-pass near 100 Hz). Owns all its storage.
class C_SubbandSynthesis
{
public:
    C_SubbandSynthesis();

    // Zeroes the post-filter state and the accumulator.
    void Reset();
    // Rebuilds 160 samples from frame; frame is used as work space (undefined afterwards).
    void Process(float* output, SubbandFrame& frame);

    // The two halves of Process: inverse transform and overlap-add of one frame into
    // out, then the post-filter in place.
    void Synthesise(float* out, SubbandFrame& frame);
    void PostFilter(float* samples);

private:
    float m_u1 = 0.0f;
    float m_v1 = 0.0f, m_v2 = 0.0f;
    float m_w1 = 0.0f, m_w2 = 0.0f;
    std::array<float, kPrototypeLength> m_acc{}; // six slots of 160
    int m_next = 0;     // slot output by the next call
    std::array<float, 320> m_block{};
    C_RealFft m_fft;
};

} // namespace SBACP
