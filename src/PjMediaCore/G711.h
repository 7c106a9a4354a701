#pragma once
// G.711 companding (ITU-T G.711, the segment form): 16-bit linear in, 8-bit
// code out, and back. Table driven; tables built once at start-up.
#include <cstdint>

namespace PjMediaCore {
uint8_t LinearToUlaw(int16_t pcm);
int16_t UlawToLinear(uint8_t code);
uint8_t LinearToAlaw(int16_t pcm);
int16_t AlawToLinear(uint8_t code);
}  // namespace PjMediaCore
