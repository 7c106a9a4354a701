#include "SessTranspLayer/StlPacket.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "ESS/Assert.h"
#include "Utils/Core/Crc32.h"

namespace SessTranspLayer {

namespace {

void PutBe(uint8_t* out, uint64_t v, unsigned bytes)
{
    for (unsigned i = 0; i < bytes; ++i) out[i] = uint8_t(v >> (8 * (bytes - 1 - i)));
}

// Big-endian reads over a fixed span with a sticky failure flag: a read past the end
// fails, leaves the value alone and fails every later read.
class BeCursor
{
public:
    BeCursor(const uint8_t* p, size_t size) : m_p(p), m_size(size) {}

    template<class T>
    bool Read(T& v)
    {
        if (m_failed || m_size - m_pos < sizeof(T)) {
            m_failed = true;
            return false;
        }
        uint64_t x = 0;
        for (size_t i = 0; i < sizeof(T); ++i) x = (x << 8) | m_p[m_pos + i];
        v = T(x);
        m_pos += sizeof(T);
        return true;
    }
    bool Failed() const { return m_failed; }

private:
    const uint8_t* m_p;
    size_t m_size;
    size_t m_pos = 0;
    bool m_failed = false;
};

const uint8_t CMagicBytes[4] = {0x45, 0x00, 0x6F, 0xA9};

} // namespace

const KtMeta::EnumRawInfo& StlCmd::Table()
{
    static const char* const names[] = {"cmdConnect", "cmdConnected", "cmdDisc", "cmdDisconnected",
                                        "cmdPing", "cmdPong", "cmdData", "nonInitialize"};
    static const int32_t values[] = {0, 1, 2, 3, 4, 5, 6, 7};
    static const KtMeta::EnumRawInfo info = KtMeta::MakeEnumRawInfo(names, values);
    return info;
}

std::string StlCmd::NameOf(uint16_t raw)
{
    if (raw < Table().count) return Table().names[raw];
    return fmt::format("{}(Can`t resolve)", raw);
}

uint32_t StlCrc32(const void* p, unsigned size)
{
    if (size == 0) return 0;
    return Utils::Crc32::Update(p, int(size), 0xFFFFFFFF, true);
}

StlPacket::StlPacket(uint64_t srcId, uint32_t sessionId, uint16_t packetNum, StlCmd::Value cmd,
                     const Utils::ByteArray& data)
    : m_srcId(srcId), m_sessionId(sessionId), m_packetNum(packetNum), m_cmd(uint16_t(cmd)),
      m_dataSize(data.Size()), m_data(data)
{
    m_dataCrc = m_dataSize > 0 ? StlCrc32(data.Data(), m_dataSize) : 0;
}

std::string StlPacket::ToString() const
{
    return fmt::format("Cmd:{}, SessionId:{}, num:{}, sz:{}", StlCmd::NameOf(m_cmd), m_sessionId, m_packetNum,
                       m_dataSize);
}

namespace {

void WriteHeader(const StlPacket& p, uint8_t* h)
{
    ESS_ASSERT(p.m_data.Size() == p.m_dataSize);
    // The data size is at most 2^32 - 1 - 32 for a ByteArray-held packet to fit.
    ESS_ASSERT(p.m_dataSize <= 0xFFFFFFFFu - CStlHeaderSize);
    PutBe(h + 0, p.m_magic, 4);
    PutBe(h + 4, p.m_srcId, 8);
    PutBe(h + 12, p.m_sessionId, 4);
    PutBe(h + 16, p.m_packetNum, 2);
    PutBe(h + 18, p.m_cmd, 2);
    PutBe(h + 20, p.m_dataSize, 4);
    PutBe(h + 24, p.m_dataCrc, 4);
    PutBe(h + 28, StlCrc32(h, 28), 4);
}

} // namespace

Utils::ByteArray StlPacketSerializer::Serialize(const StlPacket& p)
{
    Utils::ByteArray out(CStlHeaderSize, 0, CStlHeaderSize + p.m_dataSize);
    WriteHeader(p, out.Data());
    if (p.m_dataSize > 0) out.Append(p.m_data, false);
    return out;
}

std::vector<Utils::ByteArray> StlPacketSerializer::SerializePieces(const StlPacket& p, unsigned maxPiece)
{
    ESS_ASSERT(maxPiece > 0);
    uint8_t head[CStlHeaderSize];
    WriteHeader(p, head);
    const uint64_t total = uint64_t(CStlHeaderSize) + p.m_dataSize;
    std::vector<Utils::ByteArray> out;
    out.reserve(size_t((total + maxPiece - 1) / maxPiece));
    for (uint64_t off = 0; off < total; off += maxPiece) {
        const unsigned n = unsigned(std::min<uint64_t>(maxPiece, total - off));
        Utils::ByteArray piece(0u, 0, n);
        unsigned taken = 0;
        if (off < CStlHeaderSize) {
            taken = std::min(n, unsigned(CStlHeaderSize - off));
            piece.Append(head + off, taken, false);
        }
        if (taken < n) {
            const unsigned dataOff = unsigned(off + taken - CStlHeaderSize);
            piece.Append(p.m_data.Data() + dataOff, n - taken, false);
        }
        out.push_back(std::move(piece));
    }
    return out;
}

std::unique_ptr<StlPacket> StlPacketSerializer::ProcessData(const Utils::ByteArray& ba)
{
    ESS_ASSERT(!ba.IsNull());
    if (m_pending) return CollectBody(ba);
    if (m_begin == m_buff.size()) {
        // Nothing buffered: the chunk is parsed where it is, and only what is left of
        // it after a packet or a pending packet's start waits in the buffer.
        m_buff.clear();
        m_begin = 0;
        m_chunk = &ba;
        m_chunkPos = 0;
        std::unique_ptr<StlPacket> p = Parse();
        m_chunk = nullptr;
        m_buff.insert(m_buff.end(), ba.Data() + m_chunkPos, ba.Data() + ba.Size());
        return p;
    }
    // Move the pending bytes down once the consumed prefix is at least as long: each
    // byte is moved a bounded number of times on average.
    if (m_begin > 0 && m_begin >= m_buff.size() - m_begin) {
        m_buff.erase(m_buff.begin(), m_buff.begin() + ptrdiff_t(m_begin));
        m_begin = 0;
    }
    if (ba.Size() > 0) m_buff.insert(m_buff.end(), ba.Data(), ba.Data() + ba.Size());
    return Parse();
}

std::unique_ptr<StlPacket> StlPacketSerializer::Next() { return Parse(); }

void StlPacketSerializer::NoteFault(const StlPacket& head, const std::string& what)
{
    m_fault = what + " (" + head.ToString() + ")";
}

const uint8_t* StlPacketSerializer::FindHeader(const uint8_t* from, const uint8_t* end)
{
    for (const uint8_t* p = from; end - p >= ptrdiff_t(CStlHeaderSize); ++p) {
        p = static_cast<const uint8_t*>(std::memchr(p, CMagicBytes[0], size_t(end - p) - CStlHeaderSize + 1));
        if (!p) return nullptr;
        if (std::memcmp(p, CMagicBytes, 4) != 0) continue;
        uint32_t crc = 0, size = 0;
        BeCursor c(p + 20, 12);
        c.Read(size);
        c.Read(crc);  // the data CRC, skipped
        c.Read(crc);
        if (crc == StlCrc32(p, 28) && size <= CStlMaxDataSize) return p;
    }
    return nullptr;
}

namespace {
// Announced data sizes from which a packet's data is collected from its chunks.
constexpr uint32_t CCollectFrom = 64 * 1024;
// A stretch of a chunk smaller than this, or one that would keep a much larger chunk
// alive, is copied into a buffer of the reader's own instead of kept: a peer that
// sends its data a byte at a time must not cost bookkeeping per byte.
constexpr unsigned CKeepFrom = 1024;
// Capacity of such a buffer, never more than the data still missing.
constexpr unsigned CStageSize = 16 * 1024;
} // namespace

void StlPacketSerializer::Keep(const Utils::ByteArray& ba, unsigned offset, unsigned size)
{
    if (size == 0) return;
    if (size < CKeepFrom || ba.Capacity() / 2 > size) {
        Stage(ba.Data() + offset, size);
        return;
    }
    ESS_ASSERT(size <= m_pending->m_dataSize - m_collected);
    m_collected += size;
    m_pieces.push_back(Piece{ba, offset, size});
    m_ownLast = false;
}

void StlPacketSerializer::Stage(const uint8_t* p, unsigned size)
{
    if (size == 0) return;
    const unsigned missing = m_pending->m_dataSize - m_collected;
    ESS_ASSERT(size <= missing);
    m_collected += size;
    if (m_ownLast) {
        Piece& last = m_pieces.back();
        const unsigned n = std::min(last.m_chunk.Capacity() - last.m_size, size);
        last.m_chunk.Append(p, n, false);
        last.m_size += n;
        p += n;
        size -= n;
        if (size == 0) return;
    }
    Utils::ByteArray own(p, size, std::max(size, std::min(missing, CStageSize)));
    m_pieces.push_back(Piece{std::move(own), 0, size});
    m_ownLast = true;
}

void StlPacketSerializer::ForgetPending()
{
    m_pending.reset();
    m_pieces.clear();
    m_collected = 0;
    m_ownLast = false;
}

// Takes a chunk's share of the packet being collected; once complete, the data is put
// together and checked, and what followed it in the chunk is buffered. A damaged one
// goes back into the buffer, without the magic's first byte, to be searched like any
// damaged packet.
std::unique_ptr<StlPacket> StlPacketSerializer::CollectBody(const Utils::ByteArray& ba)
{
    const unsigned take = std::min(m_pending->m_dataSize - m_collected, ba.Size());
    // A whole header among the bytes that would be data: the packet was cut short there.
    // (One split across chunks is not seen: the data CRC then catches the cut.)
    if (const uint8_t* next = FindHeader(ba.Data(), ba.Data() + take)) {
        NoteFault(*m_pending, fmt::format("data cut after {} of {} bytes by the next packet",
                                          m_collected + unsigned(next - ba.Data()), m_pending->m_dataSize));
        ForgetPending();
        m_buff.assign(next, ba.Data() + ba.Size());
        m_begin = 0;
        m_progress = true;
        return nullptr;
    }
    Keep(ba, 0, take);
    m_progress = true;
    if (m_collected < m_pending->m_dataSize) return nullptr;

    // The only copy of the data: into a buffer of the announced size, now that every
    // byte of it has arrived. Data that came as one whole chunk is shared instead.
    Utils::ByteArray body;
    const Piece& first = m_pieces.front();
    if (m_pieces.size() == 1 && first.m_offset == 0 && first.m_size == first.m_chunk.Size()) {
        body = first.m_chunk;
    } else {
        body = Utils::ByteArray(0u, 0, m_collected);
        for (const Piece& piece : m_pieces) body.Append(piece.m_chunk.Data() + piece.m_offset, piece.m_size, false);
    }
    std::unique_ptr<StlPacket> pack = std::move(m_pending);
    ForgetPending();
    m_buff.clear();
    m_begin = 0;
    if (StlCrc32(body.Data(), body.Size()) != pack->m_dataCrc) {
        NoteFault(*pack, "data CRC differs from the header's");
        m_buff.insert(m_buff.end(), m_pendingHead + 1, m_pendingHead + CStlHeaderSize);
        m_buff.insert(m_buff.end(), body.Data(), body.Data() + body.Size());
        m_buff.insert(m_buff.end(), ba.Data() + take, ba.Data() + ba.Size());
        return Parse();
    }
    m_buff.insert(m_buff.end(), ba.Data() + take, ba.Data() + ba.Size());
    pack->m_data = std::move(body);
    return pack;
}

void StlPacketSerializer::Reset()
{
    m_fault.clear();
    m_scanKey = 0;
    ForgetPending();
    m_buff.clear();
    m_begin = 0;
    m_progress = false;
    ++m_resets;
}

void StlPacketSerializer::Drop(size_t count)
{
    if (count > 0) m_progress = true;
    if (m_chunk) {
        m_chunkPos += count;
        return;
    }
    m_begin += count;
    if (m_begin >= m_buff.size()) {
        m_buff.clear();
        m_begin = 0;
    }
}

std::unique_ptr<StlPacket> StlPacketSerializer::Parse()
{
    m_progress = false;
    const uint8_t* base = m_chunk ? m_chunk->Data() + m_chunkPos : m_buff.data() + m_begin;
    const size_t n = m_chunk ? m_chunk->Size() - m_chunkPos : m_buff.size() - m_begin;

    const uint8_t* found = nullptr;
    if (n >= 4) {
        const uint8_t* p = base;
        const uint8_t* last = base + n - 4;
        while (p <= last) {
            p = static_cast<const uint8_t*>(std::memchr(p, CMagicBytes[0], size_t(last - p) + 1));
            if (!p) break;
            if (std::memcmp(p, CMagicBytes, 4) == 0) {
                found = p;
                break;
            }
            ++p;
        }
    }
    if (!found) {
        // The last 4 bytes may hold the start of a magic split across chunks.
        if (n > 4) Drop(n - 4);
        return nullptr;
    }
    const size_t beginPos = size_t(found - base);
    ESS_ASSERT(beginPos < n);
    if (n - beginPos < CStlHeaderSize) {
        Drop(beginPos);
        return nullptr;
    }

    auto pack = std::make_unique<StlPacket>();
    BeCursor c(found, n - beginPos);
    c.Read(pack->m_magic);
    c.Read(pack->m_srcId);
    c.Read(pack->m_sessionId);
    c.Read(pack->m_packetNum);
    c.Read(pack->m_cmd);
    c.Read(pack->m_dataSize);
    c.Read(pack->m_dataCrc);
    const uint32_t crc = StlCrc32(found, 28);
    c.Read(pack->m_headerCrc);
    ESS_ASSERT(!c.Failed());

    // A damaged header, or one announcing more than any packet may carry: drop up to
    // and including the magic's first byte and search again behind it.
    if (crc != pack->m_headerCrc || pack->m_dataSize > CStlMaxDataSize) {
        if (crc == pack->m_headerCrc)
            NoteFault(*pack, fmt::format("declared data size above the limit of {}", CStlMaxDataSize));
        Drop(beginPos + 1);
        return nullptr;
    }
    // Computed in 64 bits: no size can wrap.
    if (uint64_t(n - beginPos) < uint64_t(CStlHeaderSize) + pack->m_dataSize) {
        // A whole header among the bytes that would be data: the packet was cut short
        // there. Each data byte is searched once, however the packet arrives.
        const uint8_t* data = found + CStlHeaderSize;
        const size_t have = n - beginPos - CStlHeaderSize;
        if (m_scanKey != pack->m_headerCrc) {
            m_scanKey = pack->m_headerCrc;
            m_scanned = 0;
        }
        const size_t from = m_scanned > CStlHeaderSize ? m_scanned - CStlHeaderSize : 0;
        m_scanned = have;
        if (const uint8_t* next = FindHeader(data + std::min(from, have), data + have)) {
            NoteFault(*pack, fmt::format("data cut after {} of {} bytes by the next packet", size_t(next - data),
                                         pack->m_dataSize));
            m_scanKey = 0;
            Drop(size_t(next - base));
            return nullptr;
        }
        // A packet of many chunks: its data is collected from the chunks from here on
        // instead of through the reassembly buffer.
        if (pack->m_dataSize >= CCollectFrom) {
            std::memcpy(m_pendingHead, found, CStlHeaderSize);
            m_pending = std::move(pack);
            const unsigned have = unsigned(n - beginPos - CStlHeaderSize);
            if (m_chunk) Keep(*m_chunk, unsigned(found + CStlHeaderSize - m_chunk->Data()), have);
            else Stage(found + CStlHeaderSize, have);
            Drop(n);
            return nullptr;
        }
        Drop(beginPos);
        return nullptr;
    }
    m_scanKey = 0;
    const uint8_t* data = found + CStlHeaderSize;
    if (StlCrc32(data, pack->m_dataSize) != pack->m_dataCrc) {
        NoteFault(*pack, "data CRC differs from the header's");
        Drop(beginPos + 1);
        return nullptr;
    }
    if (pack->m_dataSize > 0) pack->m_data = Utils::ByteArray(data, pack->m_dataSize);
    Drop(beginPos + CStlHeaderSize + pack->m_dataSize);
    return pack;
}

} // namespace SessTranspLayer
