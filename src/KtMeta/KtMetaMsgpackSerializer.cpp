/*
 * Encodes and decodes the msgpack items that carry reflected objects. When writing, Buffer::write
 * gathers copied small items and references to large ones, and the target stays unchanged until
 * Flush joins them. When reading, each operator fetches one item through TakeItem and Next, with
 * ParseHeader decoding the headers. Kind and range are checked before the assignment, so a refused
 * item leaves the destination variable as it was. The read position moves past complete items
 * only, and CheckNothingLeft finally demands that the payload is used up.
 */
#include "KtMeta/KtMetaMsgpackSerializer.h"

#include <cstring>
#include <limits>
#include "ESS/Assert.h"
#include "ESS/Exception.h"

namespace KtMeta {

// ---------------------------------------------------------------- writer

void MsgPackSerializer::PackRaw(const void* p, size_t size)
{
    ESS_ASSERT(size <= UINT32_MAX);
    m_packer.pack_v4raw(uint32_t(size));
    // An empty item is its header alone, so p is not read and may be null.
    if (size != 0) m_packer.pack_v4raw_body(static_cast<const char*>(p), uint32_t(size));
}

void MsgPackSerializer::PackFloat(float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    // Shifting yields big-endian bytes on any host: 1.0f has the bits 3f800000 and is written as
    // ca 3f 80 00 00.
    char buf[5] = {char(0xca), char(bits >> 24), char(bits >> 16), char(bits >> 8), char(bits)};
    m_buffer.write(buf, sizeof buf);
}

void MsgPackSerializer::PackDouble(double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    char buf[9] = {char(0xcb)};
    // The shift runs from 56 for the highest byte down to 0 for the lowest.
    for (int i = 0; i < 8; ++i) buf[1 + i] = char(bits >> (56 - 8 * i));
    m_buffer.write(buf, sizeof buf);
}

void MsgPackSerializer::Buffer::write(const char* p, size_t n)
{
    if (n == 0) return;
    m_total += n;
    // Only the pointer is kept here, so the bytes must stay valid and unchanged until Flush. The
    // stack buffers of PackFloat and PackDouble hold 5 and 9 bytes, far below the limit, and are
    // therefore copied.
    if (n >= CExternalMin) {
        m_pieces.push_back(Piece{p, 0, n});
        return;
    }
    // Small writes extend the last piece, and a new piece starts after an external one to keep the
    // output order. Writes of 3, 10, 600 and 5 bytes give three pieces: 13 copied, 600 external, 5
    // copied from offset 13. Pieces store offsets because m_bytes may move as it grows.
    if (m_pieces.empty() || m_pieces.back().m_external) m_pieces.push_back(Piece{nullptr, m_bytes.size(), 0});
    m_bytes.append(p, n);
    m_pieces.back().m_len += n;
}

void MsgPackSerializer::Flush()
{
    const size_t total = m_buffer.m_total;
    if (total == 0) return;
    const unsigned old = m_target.Size();
    // Checked before the casts to unsigned below, which would otherwise cut the size.
    ESS_ASSERT(total <= uint64_t(UINT32_MAX) - old);
    // One allocation of the final size, unless the caller reserved enough room.
    if (m_target.IsNull() || m_target.Capacity() - old < total) {
        // Sized for old and new content together: 100 bytes in the target and 50 encoded ask for
        // 150.
        Utils::ByteArray grown(0u, 0, unsigned(old + total));
        if (old != 0) grown.Append(m_target.Data(), old, false);
        m_target = grown;
    }
    for (const Buffer::Piece& piece : m_buffer.m_pieces) {
        const char* p = piece.m_external ? piece.m_external : m_buffer.m_bytes.data() + piece.m_begin;
        m_target.Append(p, unsigned(piece.m_len), false);
    }
    // Without the reset a second Flush would append the same bytes again. The packer refers to
    // m_buffer itself, which stays in place, so it remains usable.
    m_buffer = Buffer();
}

// ---------------------------------------------------------------- reader

namespace {

[[noreturn]] void ThrowParseError() { throw msgpack::parse_error("parse error"); }
[[noreturn]] void ThrowBadCast() { throw BadCast(); }

uint64_t ReadBE(const uint8_t* p, unsigned n)
{
    uint64_t v = 0;
    // Bytes 01 02 give 1, then 256 + 2 = 258. More than 8 bytes would push the first ones out.
    for (unsigned i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

enum class Parse { Complete, Incomplete };

// Parses one item header at p (avail bytes). On Complete, 'used' is the header's
// length plus any raw body, and 'children' the items an array or map still holds.
Parse ParseHeader(const uint8_t* p, uint64_t avail, MsgPackDeserializer::Item& it, uint64_t& used,
                  uint64_t& children)
{
    using Item = MsgPackDeserializer::Item;
    if (avail == 0) return Parse::Incomplete;
    const uint8_t m = p[0];
    children = 0;
    // The extra 1 is the marker byte. The arithmetic is 64-bit, so even a body length of ffffffff
    // cannot wrap.
    auto need = [&](uint64_t n) { return avail >= 1 + n; };

    if (m <= 0x7f) { it.m_kind = Item::PosInt; it.m_uint = m; used = 1; return Parse::Complete; }
    // Reinterpreting the marker as signed gives the value: e0 is -32, ff is -1.
    if (m >= 0xe0) { it.m_kind = Item::NegInt; it.m_int = int8_t(m); used = 1; return Parse::Complete; }
    if (m >= 0xa0 && m <= 0xbf) {
        uint32_t len = m & 0x1f;
        if (!need(len)) return Parse::Incomplete;
        it.m_kind = Item::Raw; it.m_raw = p + 1; it.m_rawSize = len; used = 1 + len;
        return Parse::Complete;
    }
    if (m >= 0x90 && m <= 0x9f) { it.m_kind = Item::Array; children = m & 0x0f; used = 1; return Parse::Complete; }
    // An entry is a key and a value, so 82 announces four more items.
    if (m >= 0x80 && m <= 0x8f) { it.m_kind = Item::Map; children = 2u * (m & 0x0f); used = 1; return Parse::Complete; }

    switch (m) {
    case 0xc0: it.m_kind = Item::Nil; used = 1; return Parse::Complete;
    case 0xc2: case 0xc3: it.m_kind = Item::Bool; it.m_bool = m == 0xc3; used = 1; return Parse::Complete;
    case 0xcc: case 0xcd: case 0xce: case 0xcf: {
        // Markers cc, cd, ce, cf give 1, 2, 4 and 8 bytes.
        unsigned n = 1u << (m - 0xcc);
        if (!need(n)) return Parse::Incomplete;
        it.m_kind = Item::PosInt; it.m_uint = ReadBE(p + 1, n); used = 1 + n;
        return Parse::Complete;
    }
    case 0xd0: case 0xd1: case 0xd2: case 0xd3: {
        unsigned n = 1u << (m - 0xd0);
        if (!need(n)) return Parse::Incomplete;
        uint64_t raw = ReadBE(p + 1, n);
        int64_t v;
        // ReadBE returns an unsigned number, so the sign must be taken at the item's own width: d0
        // ff reads as 255 and becomes -1.
        switch (n) {
        case 1: v = int8_t(raw); break;
        case 2: v = int16_t(raw); break;
        case 4: v = int32_t(raw); break;
        default: v = int64_t(raw); break;
        }
        // Like msgpack, a non-negative value in a signed form is a positive integer.
        if (v >= 0) { it.m_kind = Item::PosInt; it.m_uint = uint64_t(v); }
        else { it.m_kind = Item::NegInt; it.m_int = v; }
        used = 1 + n;
        return Parse::Complete;
    }
    case 0xca: {
        if (!need(4)) return Parse::Incomplete;
        uint32_t bits = uint32_t(ReadBE(p + 1, 4));
        float f;
        std::memcpy(&f, &bits, 4);
        it.m_kind = Item::Float; it.m_double = f; used = 5;
        return Parse::Complete;
    }
    case 0xcb: {
        if (!need(8)) return Parse::Incomplete;
        uint64_t bits = ReadBE(p + 1, 8);
        double d;
        std::memcpy(&d, &bits, 8);
        it.m_kind = Item::Float; it.m_double = d; used = 9;
        return Parse::Complete;
    }
    case 0xda: case 0xdb: {
        unsigned n = m == 0xda ? 2 : 4;
        if (!need(n)) return Parse::Incomplete;
        uint64_t len = ReadBE(p + 1, n);
        // The length field had to be present before it could be read; now the announced body must
        // be too. An oversized length thus ends as Incomplete.
        if (!need(n + len)) return Parse::Incomplete;
        // The item points into the payload and owns nothing, so it is usable only while the
        // payload lives.
        it.m_kind = Item::Raw; it.m_raw = p + 1 + n; it.m_rawSize = uint32_t(len); used = 1 + n + len;
        return Parse::Complete;
    }
    case 0xdc: case 0xdd: case 0xde: case 0xdf: {
        unsigned n = (m == 0xdc || m == 0xde) ? 2 : 4;
        if (!need(n)) return Parse::Incomplete;
        uint64_t count = ReadBE(p + 1, n);
        bool isMap = m >= 0xde;
        it.m_kind = isMap ? Item::Map : Item::Array;
        // Doubled in 64 bits, since a 32-bit count times two can exceed 32 bits.
        children = isMap ? 2 * count : count;
        used = 1 + n;
        return Parse::Complete;
    }
    default:
        // c1, c4..c9 (bin, ext), d4..d9 (fixext, str8): not part of the old format.
        ThrowParseError();
    }
}

} // namespace

// Keeps a pointer to the input's bytes, so the input must outlive the reader unchanged. For empty
// input the pointer is null, and ParseHeader returns on zero available bytes before reading it.
MsgPackDeserializer::MsgPackDeserializer(const Utils::ByteArray& input)
    : m_data(input.Size() ? static_cast<const uint8_t*>(input.Data()) : nullptr), m_size(input.Size())
{
}

bool MsgPackDeserializer::Next(Item& item)
{
    uint64_t used = 0, children = 0;
    if (ParseHeader(m_data + m_pos, BytesLeft(), item, used, children) == Parse::Incomplete) return false;
    uint64_t end = m_pos + used;
    // Containers are never values here, but they must be whole to count as an item.
    // Every pending element needs at least one byte, which bounds the walk.
    uint64_t pending = children;
    // Counts the items still owed, without recursion, so deep nesting costs no stack. For 92 01 91
    // 05 it starts at 2, drops to 1 after 01, stays at 1 after 91 because that adds one child, and
    // reaches 0 after 05.
    while (pending > 0) {
        if (pending > m_size - end) return false;
        Item inner;
        uint64_t innerUsed = 0, innerChildren = 0;
        if (ParseHeader(m_data + end, m_size - end, inner, innerUsed, innerChildren) == Parse::Incomplete) return false;
        end += innerUsed;
        pending = pending - 1 + innerChildren;
    }
    // Moved only on success, so an incomplete or malformed item leaves the position where it was.
    // The length checks keep end within m_size, so the cast loses nothing.
    m_pos = uint32_t(end);
    return true;
}

void MsgPackDeserializer::TakeItem(Item& item, const char* typeName)
{
    if (!Next(item)) {
        ESS_THROW_MSG(ESS::Exception, L"Not enough byte to deserialize " + ESS::ToWString(typeName));
    }
}

template<class T>
void MsgPackDeserializer::TakeInt(T& v, const char* typeName)
{
    Item it;
    TakeItem(it, typeName);
    if (it.m_kind == Item::PosInt) {
        // Refuses instead of truncating: 300 read into a uint8_t exceeds 255 and throws.
        if (it.m_uint > uint64_t(std::numeric_limits<T>::max())) ThrowBadCast();
        v = T(it.m_uint);
    } else if (it.m_kind == Item::NegInt) {
        // ParseHeader uses NegInt only for values below zero, so no unsigned type can hold one.
        if constexpr (std::is_unsigned_v<T>) ThrowBadCast();
        else {
            if (it.m_int < int64_t(std::numeric_limits<T>::min())) ThrowBadCast();
            v = T(it.m_int);
        }
    } else {
        ThrowBadCast();
    }
}

MsgPackDeserializer& MsgPackDeserializer::operator>>(uint8_t& v) { TakeInt(v, "unsigned char"); return *this; }
MsgPackDeserializer& MsgPackDeserializer::operator>>(int16_t& v) { TakeInt(v, "short"); return *this; }
MsgPackDeserializer& MsgPackDeserializer::operator>>(uint16_t& v) { TakeInt(v, "unsigned short"); return *this; }
MsgPackDeserializer& MsgPackDeserializer::operator>>(int32_t& v) { TakeInt(v, "int"); return *this; }
MsgPackDeserializer& MsgPackDeserializer::operator>>(uint32_t& v) { TakeInt(v, "unsigned int"); return *this; }
MsgPackDeserializer& MsgPackDeserializer::operator>>(int64_t& v) { TakeInt(v, "long"); return *this; }
MsgPackDeserializer& MsgPackDeserializer::operator>>(uint64_t& v) { TakeInt(v, "unsigned long"); return *this; }

MsgPackDeserializer& MsgPackDeserializer::operator>>(float& v)
{
    Item it;
    TakeItem(it, "float");
    // Integer items are refused even for whole numbers: a plain 01 does not read as 1.0.
    if (it.m_kind != Item::Float) ThrowBadCast();
    v = float(it.m_double);
    return *this;
}

MsgPackDeserializer& MsgPackDeserializer::operator>>(double& v)
{
    Item it;
    TakeItem(it, "double");
    if (it.m_kind != Item::Float) ThrowBadCast();
    v = it.m_double;
    return *this;
}

MsgPackDeserializer& MsgPackDeserializer::operator>>(std::string& v)
{
    Item it;
    TakeItem(it, "std::string");
    if (it.m_kind != Item::Raw) ThrowBadCast();
    // Copies by length, so embedded zero bytes survive and v does not depend on the payload.
    v.assign(reinterpret_cast<const char*>(it.m_raw), it.m_rawSize);
    return *this;
}

void MsgPackDeserializer::Get(Utils::ByteArray& out, uint32_t size)
{
    // The raw item needs at least its bytes: refuse before anything is allocated.
    Item it;
    if (size > BytesLeft() || !Next(it)) {
        ESS_THROW_MSG(ESS::Exception, L"Not enough byte to deserialize raw bytes array");
    }
    if (it.m_kind != Item::Raw) ThrowBadCast();
    // A shorter item would leave bytes not taken from the input; refused like a longer one.
    if (it.m_rawSize != size) ESS_THROW_MSG(ESS::Exception, L"Wrong size");
    out = Utils::ByteArray(it.m_raw, size);
}

void KtMetaMsgpackSerializer::CheckNothingLeft(const MsgPackDeserializer& d)
{
    // Each field may have parsed and the payload still not fit, for instance when it was written
    // from a class with more fields.
    if (d.BytesLeft() != 0) {
        ESS_THROW_MSG(ESS::Exception, L"After deserialization " + std::to_wstring(d.BytesLeft()) +
                                          L" bytes left unused. Possibly wrong input data.");
    }
}

} // namespace KtMeta
