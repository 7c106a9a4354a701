#pragma once
// G.711 companding (ITU-T G.711, the segment form): 16-bit linear in, 8-bit code out,
// and back, by tables built once. The media core's PCMU and PCMA codecs and the DTMF
// analysis of A-law and mu-law wave files share them. Any thread.
#include <cstddef>
#include <cstdint>

namespace Utils {

uint8_t LinearToUlaw(int16_t pcm);
int16_t UlawToLinear(uint8_t code);
uint8_t LinearToAlaw(int16_t pcm);
int16_t AlawToLinear(uint8_t code);

// count samples of pcm into count codes of out (mu-law when ulaw, else A-law).
void LinearToG711(bool ulaw, const int16_t* pcm, size_t count, uint8_t* out);
// count codes of in into count samples of pcm.
void G711ToLinear(bool ulaw, const uint8_t* in, size_t count, int16_t* pcm);

// Builds the tables now rather than at their first use (which may be on an audio thread).
void PrepareG711Tables();

} // namespace Utils
