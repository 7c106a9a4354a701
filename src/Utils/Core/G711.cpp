/*
 * Converts 16-bit linear samples to 8-bit mu-law and A-law codes and back by table lookup. The
 * conversion functions in the unnamed namespace compute one value each and run only while Tables
 * is constructed. T() holds the single instance, built at its first call, and the public functions
 * just index it. The tables are not written after that, so callers on several threads need no
 * lock.
 */
#include "Utils/Core/G711.h"

namespace Utils {

namespace {

// Companding by the segment rule: mu-law on the 14-bit magnitude with bias 33
// and clip 8159; A-law on the 13-bit magnitude.
uint8_t UlawOf(int pcm)
{
    int v = pcm >> 2;  // 14-bit
    uint8_t mask = 0xFF;
    if (v < 0) {
        v = -v;
        mask = 0x7F;
    }
    // The clip makes the largest sum 8159 + 33 = 8192, one above the last segment end 8191, so
    // full-scale input takes the seg 8 exit.
    if (v > 8159) v = 8159;
    v += 33;
    int seg = 0;
    for (int end = 0x3F; seg < 8 && v > end; ++seg) end = (end << 1) | 1;
    if (seg >= 8) return 0x7F ^ mask;  // beyond the last segment: the largest code
    // For pcm 1000, v is 250 + 33 = 283 and seg is 3; the low bits are 1, so the code is 0x31 ^
    // 0xFF = 0xCE, which decodes to 988.
    const uint8_t code = static_cast<uint8_t>((seg << 4) | ((v >> (seg + 1)) & 0x0F));
    return code ^ mask;
}

int LinearOfUlaw(uint8_t code)
{
    const int u = ~code & 0xFF;
    int t = ((u & 0x0F) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    return (u & 0x80) ? (0x84 - t) : (t - 0x84);
}

uint8_t AlawOf(int pcm)
{
    int v = pcm >> 3;  // 13-bit
    uint8_t mask;
    if (v >= 0) {
        mask = 0xD5;
    } else {
        mask = 0x55;
        // The extra -1 maps -1 to 0 and -4096 to 4095, so both signs fill the same range.
        v = -v - 1;
    }
    int seg = 0;
    for (int end = 0x1F; seg < 8 && v > end; ++seg) end = (end << 1) | 1;
    uint8_t code;
    if (seg >= 8) {
        code = 0x7F;
    } else {
        code = static_cast<uint8_t>(seg << 4);
        code |= (seg < 2) ? ((v >> 1) & 0x0F) : ((v >> seg) & 0x0F);
    }
    return code ^ mask;
}

int LinearOfAlaw(uint8_t code)
{
    const int a = code ^ 0x55;
    int t = (a & 0x0F) << 4;
    const int seg = (a & 0x70) >> 4;
    if (seg == 0) t += 8;
    else if (seg == 1) t += 0x108;
    else t = (t + 0x108) << (seg - 1);
    return (a & 0x80) ? t : -t;
}

struct Tables {
    uint8_t toU[65536];
    uint8_t toA[65536];
    int16_t fromU[256];
    int16_t fromA[256];
    Tables()
    {
        for (int i = 0; i < 65536; ++i) {
            const int pcm = i - 32768;
            toU[i] = UlawOf(pcm);
            toA[i] = AlawOf(pcm);
        }
        for (int i = 0; i < 256; ++i) {
            fromU[i] = static_cast<int16_t>(LinearOfUlaw(static_cast<uint8_t>(i)));
            fromA[i] = static_cast<int16_t>(LinearOfAlaw(static_cast<uint8_t>(i)));
        }
    }
};
const Tables& T()
{
    static const Tables t;
    return t;
}

} // namespace

// Flipping the top bit equals adding 32768, the offset used when filling: -32768 is index 0 and 0
// is index 32768.
uint8_t LinearToUlaw(int16_t pcm) { return T().toU[static_cast<uint16_t>(pcm) ^ 0x8000]; }
int16_t UlawToLinear(uint8_t code) { return T().fromU[code]; }
uint8_t LinearToAlaw(int16_t pcm) { return T().toA[static_cast<uint16_t>(pcm) ^ 0x8000]; }
int16_t AlawToLinear(uint8_t code) { return T().fromA[code]; }

void LinearToG711(bool ulaw, const int16_t* pcm, size_t count, uint8_t* out)
{
    const uint8_t* table = ulaw ? T().toU : T().toA;
    for (size_t i = 0; i < count; ++i) out[i] = table[static_cast<uint16_t>(pcm[i]) ^ 0x8000];
}

void G711ToLinear(bool ulaw, const uint8_t* in, size_t count, int16_t* pcm)
{
    const int16_t* table = ulaw ? T().fromU : T().fromA;
    for (size_t i = 0; i < count; ++i) pcm[i] = table[in[i]];
}

void PrepareG711Tables() { T(); }

} // namespace Utils
