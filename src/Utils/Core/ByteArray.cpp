#include "Utils/Core/ByteArray.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

#include <boost/smart_ptr/make_shared_array.hpp>

#include "ESS/Assert.h"
#include "Utils/Core/IntToString.h"

namespace Utils {

namespace {

constexpr unsigned MaxSize = std::numeric_limits<unsigned>::max();

// Storage unit of the single allocation that holds the record and its bytes.
struct alignas(ByteArray::ByteArrayData) Unit
{
    unsigned char raw[alignof(ByteArray::ByteArrayData)];
};

} // namespace

ByteArray::ByteArrayData::ByteArrayData(unsigned char* bytes, unsigned capacity, unsigned size)
    : m_bytes(bytes), m_capacity(capacity), m_size(size)
{
    ESS_ASSERT(size <= capacity);
}

boost::shared_ptr<ByteArray::ByteArrayData> ByteArray::ByteArrayData::Create(unsigned capacity,
                                                                             unsigned size)
{
    ESS_ASSERT(size <= capacity);
    // The record and its bytes share one allocation (and the reference count's);
    // the bytes are left uninitialised.
    static_assert(sizeof(ByteArrayData) % sizeof(Unit) == 0);
    constexpr std::size_t headUnits = sizeof(ByteArrayData) / sizeof(Unit);
    ESS_ASSERT(capacity <= std::numeric_limits<std::size_t>::max() - sizeof(ByteArrayData) - sizeof(Unit));
    const std::size_t units = headUnits + (std::size_t(capacity) + sizeof(Unit) - 1) / sizeof(Unit);

    boost::shared_ptr<Unit[]> block = boost::make_shared_noinit<Unit[]>(units);
    auto* bytes = reinterpret_cast<unsigned char*>(block.get() + headUnits);
    // Trivially destructible: the block's release is all the clean-up it needs.
    static_assert(std::is_trivially_destructible_v<ByteArrayData>);
    auto* data = new (block.get()) ByteArrayData(bytes, capacity, size);
    return boost::shared_ptr<ByteArrayData>(std::move(block), data);
}

ByteArray::ByteArrayData& ByteArray::DataWrap::Get()
{
    ESS_ASSERT(m_data.get() != NULL);
    if (m_data.use_count() != 1) {
        const ByteArrayData& old = *m_data;
        boost::shared_ptr<ByteArrayData> copy = ByteArrayData::Create(old.m_capacity, old.m_size);
        if (old.m_size != 0) std::memcpy(copy->m_bytes, old.m_bytes, old.m_size);
        m_data = std::move(copy);
    }
    return *m_data;
}

ByteArray::ByteArray(const std::string& s)
{
    ESS_ASSERT(!s.empty());
    ESS_ASSERT(s.size() <= MaxSize);
    const unsigned size = unsigned(s.size());
    m_data.Reset(ByteArrayData::Create(size, size));
    std::memcpy(m_data.Peek()->m_bytes, s.data(), size);
}

ByteArray::ByteArray(const void* p, unsigned size, unsigned capacity)
{
    if (capacity == 0) capacity = size;
    ESS_ASSERT(capacity >= size);
    ESS_ASSERT(p != NULL);
    m_data.Reset(ByteArrayData::Create(capacity, size));
    if (size != 0) std::memcpy(m_data.Peek()->m_bytes, p, size);
}

ByteArray::ByteArray(unsigned size, unsigned char fill, unsigned capacity)
{
    if (capacity == 0) capacity = size;
    ESS_ASSERT(capacity >= size);
    m_data.Reset(ByteArrayData::Create(capacity, 0));
    Fill(size, fill);
}

void ByteArray::AssertIsNotNull() const
{
    ESS_ASSERT(!IsNull());
}

const unsigned char& ByteArray::operator[](unsigned index) const
{
    AssertIsNotNull();
    ESS_ASSERT(IsValidIndex( index ));
    return m_data.Peek()->m_bytes[index];
}

const unsigned char* ByteArray::Data() const
{
    AssertIsNotNull();
    return m_data.Peek()->m_bytes;
}

unsigned char* ByteArray::Data()
{
    AssertIsNotNull();
    return m_data.Get().m_bytes;
}

std::string ByteArray::ToString(unsigned maxBytes, unsigned offset) const
{
    if (IsEmpty()) return {};
    ESS_ASSERT(offset <= Size());
    const ByteArrayData* d = m_data.Peek();
    return ToHexDump(d->m_bytes + offset, d->m_size - offset, maxBytes);
}

void ByteArray::Append(const void* p, unsigned size, bool allowResize)
{
    ESS_ASSERT(p != NULL);
    if (IsNull()) m_data.Reset(ByteArrayData::Create(size, 0));

    const ByteArrayData& cur = *m_data.Peek();
    // A length taken from a peer may be huge: the sum must not wrap past the check.
    ESS_ASSERT(size <= MaxSize - cur.m_size);

    if (cur.m_size + size > cur.m_capacity && allowResize) {
        // Grow to exactly the needed size. The old bytes (p may point into them) stay
        // alive until the new record is in place; a shared record is copied only once.
        const unsigned newSize = cur.m_size + size;
        boost::shared_ptr<ByteArrayData> grown = ByteArrayData::Create(newSize, newSize);
        if (cur.m_size != 0) std::memcpy(grown->m_bytes, cur.m_bytes, cur.m_size);
        if (size != 0) std::memcpy(grown->m_bytes + cur.m_size, p, size);
        m_data.Reset(std::move(grown));
        return;
    }

    ByteArrayData& ba = m_data.Get();
    ESS_ASSERT(( ba.m_size + size ) <= ba.m_capacity);
    if (size != 0) std::memmove(ba.m_bytes + ba.m_size, p, size);
    ba.m_size += size;
}

void ByteArray::Append(const ByteArray& ba, bool allowResize)
{
    ESS_ASSERT(!ba.IsNull());
    // ba may be this buffer: the pointer form keeps its bytes alive while it copies.
    Append(ba.m_data.Peek()->m_bytes, ba.Size(), allowResize);
}

void ByteArray::Resize(unsigned size)
{
    ESS_ASSERT(!IsNull());
    ByteArrayData& ba = m_data.Get();
    ESS_ASSERT(size <= ba.m_capacity);
    ba.m_size = size;
}

void ByteArray::Fill(unsigned size, unsigned char value)
{
    ESS_ASSERT(!IsNull());
    ByteArrayData& ba = m_data.Get();
    ESS_ASSERT(size <= ba.m_capacity);
    if (size != 0) std::memset(ba.m_bytes, value, size);
    ba.m_size = size;
}

ByteArray ByteArray::CutFromBegin(unsigned size)
{
    AssertIsNotNull();
    // Get detaches, so the move below touches this holder's bytes only.
    ESS_ASSERT(size <= m_data.Get().m_size);
    ByteArrayData& ba = m_data.Get();
    ByteArray head(ba.m_bytes, size, 0);
    const unsigned rest = ba.m_size - size;
    if (rest != 0 && size != 0) std::memmove(ba.m_bytes, ba.m_bytes + size, rest);
    ba.m_size = rest;
    return head;
}

bool operator==(const ByteArray& a, const ByteArray& b)
{
    const unsigned size = a.Size();
    if (size != b.Size()) return false;
    if (size == 0) return true;
    const auto* pa = a.m_data.Peek()->m_bytes;
    const auto* pb = b.m_data.Peek()->m_bytes;
    return pa == pb || std::memcmp(pa, pb, size) == 0;
}

} // namespace Utils
