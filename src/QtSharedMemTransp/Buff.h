#pragma once
#include <cstdint>

#include "Utils/Core/ByteArray.h"

namespace QtSharedMemTransp {
namespace Detail {

// One direction of the segment: two offset words (write, read) followed by size data
// bytes. One writing and one reading process; nothing locks it. The ring is empty when
// both offsets are equal, and one byte always stays free, so a ring of size N holds at
// most N - 1 bytes (sizes below 2 never hold a byte).
//
// Both offsets live in the segment, so they are peer input: every operation reads them
// afresh and checks them against the size; an offset outside the ring, or a reader that
// moved backwards, makes the operation return false ("corrupt segment") without touching
// the data area. Offsets are published with a release store after the bytes they cover,
// and read with an acquire load before the bytes are read.
// Owner: the transport, on its message thread. The memory is not owned.
class Buff
{
public:
    // ctrl: the write offset word, 4-byte aligned; the data area follows the read offset.
    Buff(unsigned char* ctrl, std::uint32_t size);

    std::uint32_t Size() const { return m_size; }

    // True when both offsets lie inside the ring.
    bool Check() const;
    // Free bytes into out: size - 1 - used (0 for sizes below 2). False when corrupt.
    bool BytesForWrite(std::uint32_t& out) const;
    // Copies n bytes in (n must fit: the caller asked BytesForWrite) and publishes the new
    // write offset. False when corrupt or when the reader's offset went back so that n
    // no longer fits; nothing is written then.
    bool Write(const unsigned char* p, std::uint32_t n);
    // Takes everything present (at most size - 1 bytes) into out, a null array when the
    // ring is empty, and publishes the new read offset. False when corrupt.
    bool Read(Utils::ByteArray& out);

private:
    std::uint32_t Load(int word) const;
    void Store(int word, std::uint32_t value);
    bool ValidOffset(std::uint32_t offset) const;
    bool Used(std::uint32_t& write, std::uint32_t& read, std::uint32_t& used) const;
    unsigned char* Data() const { return m_ctrl + 8; }

    unsigned char* m_ctrl;
    std::uint32_t m_size;
};

} // namespace Detail
} // namespace QtSharedMemTransp
