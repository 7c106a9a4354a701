/*
 * Encodes packet headers and cuts received bytes back into packets. On the way out, FinishPacket
 * fills the header space in front of an already serialized payload. On the way in, PackReceiver
 * queues chunks and alternates between taking a 26-byte header and waiting for the payload size it
 * announces. BoundaryScanner walks the same framing without decoding payloads, to spot a marker in
 * a header's place. Both use CheckHeader, so they refuse the same headers with the same text.
 */
#include "HvProtocol/HvStream.h"

#include <cstring>

#include <QtEndian>

#include "HvProtocol/HvPacket.h"
#include "Utils/Core/Crc32.h"

namespace HvProtocol {

namespace {

// Two one-byte flags and four 32-bit fields: 2 + 4 * 4 = 18. The offsets in WriteCovered,
// WriteHeaderFields and ReadHeaderFields are written out by hand and must change together with
// this.
constexpr unsigned CCoveredSize = 18;                // isRequest .. ver
constexpr unsigned CHeaderSize = CCoveredSize + 4 + 4; // + payloadSize + crc

void WriteCovered(const PackHeader& h, uint8_t* out)
{
    out[0] = h.isRequest;
    out[1] = h.silent;
    qToBigEndian<qint32>(h.cmd, out + 2);
    qToBigEndian<qint32>(h.contextToDispatch, out + 6);
    qToBigEndian<qint32>(h.contextToReply, out + 10);
    qToBigEndian<qint32>(h.ver, out + 14);
}

} // namespace

unsigned HeaderSize()
{
    return CHeaderSize;
}

// Runs over the encoded bytes instead of the struct, so padding and host byte order cannot affect
// the result.
uint32_t HeaderCrc(const PackHeader& h)
{
    uint8_t bytes[CCoveredSize];
    WriteCovered(h, bytes);
    return Utils::Crc32::Update(bytes, int(CCoveredSize), 0xFFFFFFFFu, true);
}

void WriteHeaderFields(const StreamPackHeader& h, uint8_t* out)
{
    WriteCovered(h, out);
    qToBigEndian<quint32>(h.payloadSize, out + 18);
    qToBigEndian<quint32>(h.crc, out + 22);
}

StreamPackHeader ReadHeaderFields(const uint8_t* in)
{
    StreamPackHeader h;
    h.isRequest = in[0];
    h.silent = in[1];
    h.cmd = qFromBigEndian<qint32>(in + 2);
    h.contextToDispatch = qFromBigEndian<qint32>(in + 6);
    h.contextToReply = qFromBigEndian<qint32>(in + 10);
    h.ver = qFromBigEndian<qint32>(in + 14);
    h.payloadSize = qFromBigEndian<quint32>(in + 18);
    h.crc = qFromBigEndian<quint32>(in + 22);
    return h;
}

Utils::ByteArray SerializeStreamHeader(const PackHeader& h, uint32_t payloadSize)
{
    StreamPackHeader sh;
    static_cast<PackHeader&>(sh) = h;
    sh.crc = HeaderCrc(h);
    sh.payloadSize = payloadSize;
    Utils::ByteArray res(HeaderSize(), 0);
    WriteHeaderFields(sh, res.Data());
    return res;
}

// Expects the first 26 bytes to be reserved for the header and the rest to be payload: 28 bytes
// give a payloadSize of 2.
void Detail::FinishPacket(const PackHeader& header, Utils::ByteArray& bytes)
{
    ESS_ASSERT(bytes.Size() >= HeaderSize() && "serealizedData.Size() >= HeaderSize()");
    StreamPackHeader sh;
    static_cast<PackHeader&>(sh) = header;
    sh.crc = HeaderCrc(header);
    sh.payloadSize = bytes.Size() - HeaderSize();
    WriteHeaderFields(sh, bytes.Data());
}

// ---------------------------------------------------------------- receiver

PackReceiver::PackReceiver(int version, const CommandList& recvList) : m_version(version), m_recvList(recvList)
{
}

void PackReceiver::PutData(const Utils::ByteArray& chunk)
{
    // Dropping empty chunks keeps the rule that the front chunk has at least one unread byte.
    if (chunk.IsEmpty() || m_broken) return;
    m_buffer.push_back(chunk);
    m_bufferSize += chunk.Size();
}

// Consumes the bytes in spite of its name. The pointer given to sink points into a queued chunk
// that may be popped right after the call, so sink must copy what it needs.
void PackReceiver::PeekBytes(unsigned count, const Sink& sink)
{
    ESS_ASSERT(count <= m_bufferSize && "bytesCount <= m_bufferSize");
    unsigned remaining = count;
    while (remaining != 0) {
        ESS_ASSERT(!m_buffer.empty());
        const Utils::ByteArray& front = m_buffer.front();
        const unsigned size = front.Size() - m_frontOffset;
        const uint8_t* p = front.Data() + m_frontOffset;
        // With 10 bytes in front, taking 4 sets the offset to 4; taking 6 more uses the chunk up,
        // drops it and resets the offset.
        if (remaining >= size) {
            sink(p, size);
            remaining -= size;
            m_buffer.pop_front();
            m_frontOffset = 0;
        } else {
            sink(p, remaining);
            // The tail stays where it is: moving it for every packet would cost the
            // square of the chunk's packet count.
            m_frontOffset += remaining;
            remaining = 0;
        }
    }
    m_bufferSize -= count;
}

void PackReceiver::Break(const std::wstring& reason)
{
    // The state is settled before the throw, so later PutData and ExtractPacket calls return at
    // once.
    m_broken = true;
    m_buffer.clear();
    m_frontOffset = 0;
    m_bufferSize = 0;
    m_pendingHeader.reset();
    ESS_THROW_MSG(BrokenStream, reason);
}

namespace {

// Why a received header breaks the stream; empty when it does not.
std::wstring CheckHeader(const StreamPackHeader& h)
{
    const uint32_t actual = HeaderCrc(h);
    if (actual != h.crc) {
        return L"CRC code mismatch: actual(" + std::to_wstring(actual) + L") != expected(" +
               std::to_wstring(h.crc) + L")";
    }
    // The CRC covers only the first 18 bytes, so the size needs a check of its own. Exactly
    // 16777216 bytes still pass.
    if (h.payloadSize > CMaxPayloadSize) {
        return L"Packet payload size " + std::to_wstring(h.payloadSize) + L" exceeds the limit of " +
               std::to_wstring(CMaxPayloadSize) + L" bytes";
    }
    return {};
}

} // namespace

std::shared_ptr<StreamPackHeader> PackReceiver::PeekHeader()
{
    uint8_t bytes[64];
    unsigned have = 0;
    PeekBytes(HeaderSize(), [&](const uint8_t* p, unsigned n) {
        std::memcpy(bytes + have, p, n);
        have += n;
    });
    ESS_ASSERT(have == HeaderSize() && "headerBytes.size() == HeaderSize()");
    auto h = std::make_shared<StreamPackHeader>(ReadHeaderFields(bytes));
    std::wstring reason = CheckHeader(*h);
    if (!reason.empty()) Break(reason);
    return h;
}

std::shared_ptr<Packet> PackReceiver::ExtractPacket()
{
    if (m_broken) return {};
    if (!m_pendingHeader) {
        if (m_bufferSize < HeaderSize()) return {};
        m_pendingHeader = PeekHeader();
    }
    const uint32_t size = m_pendingHeader->payloadSize;
    // The header is already off the queue and kept across calls, so only payload bytes count: with
    // a size of 12 and 10 bytes buffered, the call returns empty, and 2 more bytes complete the
    // packet.
    if (m_bufferSize < size) return {};

    Utils::ByteArray payload;
    if (size != 0) {
        payload = Utils::ByteArray(0u, 0, size);
        PeekBytes(size, [&](const uint8_t* p, unsigned n) { payload.Append(p, n, false); });
    }
    // The packet's bytes are gone from the queue whatever its fate, so the header is
    // released before validation: a refused packet leaves the stream in step.
    std::shared_ptr<StreamPackHeader> header;
    header.swap(m_pendingHeader);
    return std::make_shared<Packet>(m_version, *header, payload, m_recvList);
}

// ---------------------------------------------------------------- boundary scanner

BoundaryScanner::BoundaryScanner(const Utils::ByteArray& marker)
{
    // A marker shorter than a header is matched or ruled out before the header is complete and
    // gets checked.
    ESS_ASSERT(!marker.IsEmpty() && marker.Size() < HeaderSize());
    m_marker.assign(reinterpret_cast<const char*>(marker.Data()), marker.Size());
}

namespace {

Utils::ByteArray Join(const std::string& prefix, const Utils::ByteArray& chunk, unsigned end)
{
    if (prefix.empty()) {
        if (end == chunk.Size()) return chunk;
        if (end == 0) return {};
        return Utils::ByteArray(chunk.Data(), end);
    }
    Utils::ByteArray res(prefix.data(), unsigned(prefix.size()), unsigned(prefix.size()) + end);
    if (end != 0) res.Append(chunk.Data(), end, false);
    return res;
}

} // namespace

// Reads header positions byte by byte and jumps over payloads. Take the marker XYZ and a chunk
// ending in XY where a header would start: both bytes are held back. If the next chunk starts with
// Z, the marker is found and data is empty; if it starts with another byte, XY is released in
// front of that chunk's bytes.
BoundaryScanner::Result BoundaryScanner::Feed(const Utils::ByteArray& chunk)
{
    Result res;
    if (m_found || !m_broken.empty()) {
        res.marker = m_found;
        res.broken = m_broken;
        return res;
    }
    const unsigned n = chunk.Size();
    if (n == 0) return res;
    const uint8_t* p = chunk.Data();
    const unsigned headerSize = HeaderSize();
    const unsigned npos = ~0u;

    // Bytes held back from earlier chunks: a marker start still pending.
    unsigned heldPrev = m_candidate ? m_headerHave : 0;
    std::string released;
    unsigned candStart = npos;
    unsigned headerStart = 0; // where the current header began in this chunk
    unsigned i = 0;
    while (i < n) {
        if (m_skip != 0) {
            const uint64_t take = std::min<uint64_t>(m_skip, n - i);
            i += unsigned(take);
            m_skip -= take;
            continue;
        }
        const uint8_t b = p[i];
        if (m_headerHave == 0) {
            headerStart = i;
            m_candidate = (char(b) == m_marker[0]);
            if (m_candidate) candStart = i;
        } else if (m_candidate && char(b) != m_marker[m_headerHave]) {
            m_candidate = false;
            candStart = npos;
            if (heldPrev != 0) {
                // The bytes held from earlier chunks are still at the start of m_header; those of
                // this chunk go out with the rest of it.
                released.assign(reinterpret_cast<const char*>(m_header), heldPrev);
                heldPrev = 0;
            }
        }
        m_header[m_headerHave++] = b;
        ++i;
        if (m_candidate && m_headerHave == m_marker.size()) {
            m_found = true;
            res.marker = true;
            res.data = Join(released, chunk, candStart == npos ? 0 : candStart);
            return res;
        }
        if (m_headerHave == headerSize) {
            const StreamPackHeader h = ReadHeaderFields(m_header);
            m_broken = CheckHeader(h);
            if (!m_broken.empty()) {
                res.broken = m_broken;
                // headerStart is still 0 when the header began in an earlier chunk, so no byte of
                // this chunk is passed on.
                res.data = Join(released, chunk, std::min(headerStart, i));
                return res;
            }
            m_skip = h.payloadSize;
            m_headerHave = 0;
            m_candidate = false;
        }
    }
    // A match still open at the end of the chunk is cut off from the data. When it began in an
    // earlier chunk, candStart is npos and no byte of this one goes out.
    const unsigned end = (m_candidate && m_headerHave != 0) ? (candStart == npos ? 0 : candStart) : n;
    res.data = Join(released, chunk, end);
    return res;
}

} // namespace HvProtocol
