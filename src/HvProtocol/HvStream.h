#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "HvProtocol/HvCommand.h"
#include "KtMeta/KtMetaMsgpackSerializer.h"
#include "Utils/Core/ByteArray.h"

namespace HvProtocol {

class Packet;

// The six header fields covered by the checksum, in wire order.
struct PackHeader
{
    uint8_t isRequest = 0;  // truth value: sent by the asking side
    uint8_t silent = 0;     // truth value: the receiver does not log the packet
    int32_t cmd = 0;
    int32_t contextToDispatch = 0;
    int32_t contextToReply = 0;
    int32_t ver = 0;
};

// The header as carried on the stream (26 bytes, big-endian).
struct StreamPackHeader : PackHeader
{
    uint32_t payloadSize = 0;
    uint32_t crc = 0;  // CRC-32 of the first 18 encoded bytes
};

// Largest payload a peer may announce; a larger size breaks the stream when its header
// arrives, before anything is buffered for it.
inline constexpr uint32_t CMaxPayloadSize = 16u * 1024 * 1024;

// The encoded length of a StreamPackHeader: 26. Any thread.
unsigned HeaderSize();
// CRC-32 of the six covered fields as encoded on the wire.
uint32_t HeaderCrc(const PackHeader& h);
// Writes the eight fields big-endian into out (HeaderSize() bytes).
void WriteHeaderFields(const StreamPackHeader& h, uint8_t* out);
// Reads the eight fields from HeaderSize() bytes; no check.
StreamPackHeader ReadHeaderFields(const uint8_t* in);
// The 26 header bytes of h with the given payload size and a fresh CRC.
Utils::ByteArray SerializeStreamHeader(const PackHeader& h, uint32_t payloadSize);

// A received stream that cannot be cut into packets any more (bad header checksum,
// oversized payload): the link must be closed.
class BrokenStream : public ESS::Exception
{
public:
    using ESS::Exception::Exception;
};

namespace Detail {
void FinishPacket(const PackHeader& header, Utils::ByteArray& bytes);
}

// The whole packet of msg: header (the caller's six fields, with payloadSize and crc
// filled in) and the positional msgpack payload. Any thread.
template<class T>
Utils::ByteArray MakePacket(const PackHeader& header, const T& msg)
{
    Utils::ByteArray res(0u, 0, 256);
    res.Fill(HeaderSize(), 0);
    KtMeta::KtMetaMsgpackSerializer::Serialize(msg, res);
    Detail::FinishPacket(header, res);
    return res;
}

// Cuts a received byte stream back into packets. Chunks are queued by reference; each
// packet's bytes are copied once. Owned and used by one endpoint on its thread.
class PackReceiver
{
public:
    using Sink = std::function<void(const uint8_t* p, unsigned n)>;

    PackReceiver(int version, const CommandList& recvList);

    // Null and empty chunks are ignored; so is everything once the stream is broken.
    void PutData(const Utils::ByteArray& chunk);

    // The next complete packet, or empty while the buffered bytes hold none.
    // Throws BrokenStream for a bad header (the receiver then stays broken and
    // returns nothing more), and BadIncomingPacket for a well-framed packet that fails
    // validation or decoding (its bytes are consumed; the next packet can follow).
    std::shared_ptr<Packet> ExtractPacket();

    // Removes the first count buffered bytes (count <= buffered) and hands them to
    // sink, one call per chunk touched.
    void PeekBytes(unsigned count, const Sink& sink);
    // Takes the next header's bytes and checks its CRC and payload size.
    std::shared_ptr<StreamPackHeader> PeekHeader();

    unsigned BufferedBytes() const { return m_bufferSize; }
    bool IsBroken() const { return m_broken; }

private:
    [[noreturn]] void Break(const std::wstring& reason);

    int m_version;
    const CommandList& m_recvList;
    unsigned m_bufferSize = 0;
    std::deque<Utils::ByteArray> m_buffer;
    unsigned m_frontOffset = 0;  // bytes of m_buffer.front() already taken
    std::shared_ptr<StreamPackHeader> m_pendingHeader;
    bool m_broken = false;
};

// Follows the packet boundaries of a byte stream through the headers' payload sizes,
// whatever the chunking, to find an in-band marker (a short byte string that no valid
// header can start with) standing where a header would, and to notice a broken frame
// (bad header CRC, oversized payload) as soon as its header is in. Bytes that may
// begin the marker are held back until it is known whether they do. Owned by one
// transport, used on its thread.
class BoundaryScanner
{
public:
    struct Result
    {
        Utils::ByteArray data;  // stream bytes to pass on (may be empty)
        bool marker = false;    // the marker stood after data; later bytes are dropped
        std::wstring broken;    // not empty: a broken header stood after data; the
                                // same text as the receiver's; later bytes are dropped
    };

    // Fatal for an empty marker or one not shorter than a header.
    explicit BoundaryScanner(const Utils::ByteArray& marker);

    Result Feed(const Utils::ByteArray& chunk);
    bool MarkerFound() const { return m_found; }

private:
    std::string m_marker;
    uint8_t m_header[32] = {};
    unsigned m_headerHave = 0;
    bool m_candidate = false;  // the header bytes so far equal the marker's start
    uint64_t m_skip = 0;       // payload bytes still to pass over
    bool m_found = false;
    std::wstring m_broken;
};

} // namespace HvProtocol
