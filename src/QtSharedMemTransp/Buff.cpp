/*
 * Moves bytes through a ring whose two offsets sit in shared memory just before the data.
 * BytesForWrite, Write and Read each start with Used, which loads both offsets once, validates
 * them and derives the fill level, and then work from that snapshot. Write stores only the write
 * word and Read only the read word, so neither overwrites the other's offset.
 */
#include "QtSharedMemTransp/Buff.h"

#include <atomic>
#include <cstring>

#include "ESS/Assert.h"

namespace QtSharedMemTransp {
namespace Detail {

namespace {
constexpr int CWriteWord = 0;
constexpr int CReadWord = 1;
}

Buff::Buff(unsigned char* ctrl, std::uint32_t size) : m_ctrl(ctrl), m_size(size)
{
    ESS_ASSERT(ctrl);
    ESS_ASSERT(reinterpret_cast<std::uintptr_t>(ctrl) % std::atomic_ref<std::uint32_t>::required_alignment == 0);
}

std::uint32_t Buff::Load(int word) const
{
    auto* p = reinterpret_cast<std::uint32_t*>(m_ctrl) + word;
    return std::atomic_ref<std::uint32_t>(*p).load(std::memory_order_acquire);
}

void Buff::Store(int word, std::uint32_t value)
{
    auto* p = reinterpret_cast<std::uint32_t*>(m_ctrl) + word;
    std::atomic_ref<std::uint32_t>(*p).store(value, std::memory_order_release);
}

// No offset is below a size of 0, so such a ring accepts just offset 0.
bool Buff::ValidOffset(std::uint32_t offset) const { return m_size == 0 ? offset == 0 : offset < m_size; }

bool Buff::Check() const { return ValidOffset(Load(CWriteWord)) && ValidOffset(Load(CReadWord)); }

bool Buff::Used(std::uint32_t& write, std::uint32_t& read, std::uint32_t& used) const
{
    write = Load(CWriteWord);
    read = Load(CReadWord);
    if (!ValidOffset(write) || !ValidOffset(read)) return false;
    // Adding m_size first keeps the difference from going negative after a wrap: size 16, write 3,
    // read 13 gives (3 + 16 - 13) % 16 = 6.
    used = m_size == 0 ? 0 : std::uint32_t((std::uint64_t(write) + m_size - read) % m_size);
    return true;
}

bool Buff::BytesForWrite(std::uint32_t& out) const
{
    std::uint32_t write, read, used;
    if (!Used(write, read, used)) return false;
    // For size 0 the subtraction would wrap to a huge unsigned value.
    out = m_size < 2 ? 0 : m_size - 1 - used;
    return true;
}

bool Buff::Write(const unsigned char* p, std::uint32_t n)
{
    std::uint32_t write, read, used;
    if (!Used(write, read, used)) return false;
    const std::uint32_t free = m_size < 2 ? 0 : m_size - 1 - used;
    // Our own caller checked the room; only a reader that went back can take it away.
    if (free < n) return false;
    if (n == 0) return true;

    const std::uint32_t tail = m_size - write;
    std::uint32_t next;
    if (n > tail) {
        std::memcpy(Data() + write, p, tail);
        std::memcpy(Data(), p + tail, n - tail);
        next = n - tail;
    } else {
        std::memcpy(Data() + write, p, n);
        // An offset equal to m_size would fail ValidOffset, so a write ending exactly at the end
        // stores 0.
        next = write + n == m_size ? 0 : write + n;
    }
    Store(CWriteWord, next);
    return true;
}

bool Buff::Read(Utils::ByteArray& out)
{
    out = Utils::ByteArray();
    std::uint32_t write, read, available;
    if (!Used(write, read, available)) return false;
    if (available == 0) return true;

    Utils::ByteArray bytes(available, 0);
    unsigned char* dst = bytes.Data();
    const std::uint32_t tail = m_size - read;
    std::uint32_t next;
    if (tail < available) {
        std::memcpy(dst, Data() + read, tail);
        std::memcpy(dst + tail, Data(), available - tail);
        next = available - tail;
    } else {
        std::memcpy(dst, Data() + read, available);
        next = read + available == m_size ? 0 : read + available;
    }
    // Storing the offset frees these bytes for the writer, so both copies must be finished first.
    Store(CReadWord, next);
    out = bytes;
    return true;
}

} // namespace Detail
} // namespace QtSharedMemTransp
