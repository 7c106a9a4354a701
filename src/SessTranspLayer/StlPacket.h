#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "KtMeta/KtMetaEnum.h"
#include "Utils/Core/ByteArray.h"

namespace SessTranspLayer {

// Commands of the session protocol, carried on the wire as u16.
class StlCmd : public KtMeta::SmartEnumT<StlCmd>
{
public:
    enum Value : int32_t
    {
        cmdConnect = 0,
        cmdConnected = 1,
        cmdDisc = 2,
        cmdDisconnected = 3,
        cmdPing = 4,
        cmdPong = 5,
        cmdData = 6,
        nonInitialize = 7,  // a record that was never filled; never sent
    };

    using SmartEnumT::SmartEnumT;
    static const KtMeta::EnumRawInfo& Table();

    // The name of a wire value, or "<n>(Can`t resolve)" outside the table.
    static std::string NameOf(uint16_t raw);
};

// The magic number that starts every packet (bytes 45 00 6F A9).
inline constexpr uint32_t CStlMagic = 0x45006FA9;
// Bytes before the data.
inline constexpr unsigned CStlHeaderSize = 32;
// Largest data size a header may announce. A larger one is treated as a damaged header,
// so that a peer cannot make the reader keep every later byte.
inline constexpr uint32_t CStlMaxDataSize = 16u * 1024 * 1024;

// One session packet. m_cmd holds the raw wire value, which a peer may send outside
// the StlCmd table.
struct StlPacket
{
    uint32_t m_magic = CStlMagic;
    uint64_t m_srcId = 0;
    uint32_t m_sessionId = 0;
    uint16_t m_packetNum = 0;
    uint16_t m_cmd = StlCmd::nonInitialize;
    uint32_t m_dataSize = 0;
    uint32_t m_dataCrc = 0;
    uint32_t m_headerCrc = 0;  // filled by the reader only
    Utils::ByteArray m_data;   // shared, not copied

    StlPacket() = default;
    // A packet to send: data size and data CRC from data; header CRC 0.
    StlPacket(uint64_t srcId, uint32_t sessionId, uint16_t packetNum, StlCmd::Value cmd,
              const Utils::ByteArray& data = Utils::ByteArray());

    // "Cmd:<name>, SessionId:<id>, num:<n>, sz:<size>".
    std::string ToString() const;
};

// Standard CRC-32 of the bytes (0 for none).
uint32_t StlCrc32(const void* p, unsigned size);

// Writes packets and reassembles them from the chunks in which the channel delivers
// bytes, resynchronising on the magic after damage. One reader belongs to one
// connection; no lock. Peer bytes never reach an assertion: damaged or oversized
// headers and damaged data are dropped. A frame dropped although its header was whole
// (a damaged body, a size above the limit, data cut short by the next packet's header)
// is also told to the caller (TakeFault), which decides what it costs.
class StlPacketSerializer
{
public:
    // The 32-byte header followed by the data, in one allocation. Fatal
    // "p.m_data.Size() == p.m_dataSize" when the record disagrees with its data.
    static Utils::ByteArray Serialize(const StlPacket& p);
    // The same bytes cut into pieces of at most maxPiece bytes (fatal 0), each piece
    // made with one copy of its bytes; the order of the result is the wire order.
    static std::vector<Utils::ByteArray> SerializePieces(const StlPacket& p, unsigned maxPiece);

    // Appends a chunk (fatal "!ba.IsNull()" for a buffer without data object) and
    // returns the first complete valid packet in the buffer, or null. Further packets
    // stay buffered: take them with Next.
    std::unique_ptr<StlPacket> ProcessData(const Utils::ByteArray& ba);
    // One more parsing step over what is buffered, without new bytes: the next packet,
    // or null. Call it while it returns packets or Progress() says bytes were dropped.
    std::unique_ptr<StlPacket> Next();
    // Whether the last ProcessData or Next consumed or dropped buffered bytes.
    bool Progress() const { return m_progress; }
    // What was wrong with the last frame dropped with a whole header since the last
    // call ("" none), with the header's text; clears it.
    std::string TakeFault() { return std::exchange(m_fault, std::string()); }

    // Forgets the buffered bytes (the storage stays allocated).
    void Reset();
    // Number of buffered bytes not yet consumed.
    unsigned BufferedSize() const { return unsigned(m_buff.size() - m_begin + m_collected + (m_pending ? CStlHeaderSize : 0)); }
    // Counts Reset calls: lets a caller see that the reader was emptied under it.
    unsigned ResetCount() const { return m_resets; }

private:
    // A stretch of a chunk that holds part of a pending packet's data.
    struct Piece
    {
        Utils::ByteArray m_chunk;
        unsigned m_offset = 0;
        unsigned m_size = 0;
    };

    std::unique_ptr<StlPacket> Parse();
    void NoteFault(const StlPacket& head, const std::string& what);
    // The first whole, valid header in [from, end) that a cut packet's data would hide.
    static const uint8_t* FindHeader(const uint8_t* from, const uint8_t* end);
    void Drop(size_t count);
    std::unique_ptr<StlPacket> CollectBody(const Utils::ByteArray& ba);
    void Keep(const Utils::ByteArray& ba, unsigned offset, unsigned size);
    void Stage(const uint8_t* p, unsigned size);
    void ForgetPending();

    // A packet whose valid header announced more data than had arrived. The chunks that
    // carry its data are kept as they came (shared, not copied), so what it holds is
    // what arrived, whatever the header announced; with its last byte the data is
    // copied once into a buffer of exactly the announced size. While it is collected
    // the reassembly buffer is empty.
    std::unique_ptr<StlPacket> m_pending;
    uint8_t m_pendingHead[CStlHeaderSize] = {};
    std::vector<Piece> m_pieces;
    unsigned m_collected = 0;
    bool m_ownLast = false;  // the last piece is the reader's own buffer, with room

    // Reassembly buffer: bytes [m_begin, size) are pending. Consumed bytes are only
    // skipped and the rest moved down when that is cheap, so reassembly stays linear
    // in the bytes received.
    std::vector<uint8_t> m_buff;
    size_t m_begin = 0;
    // While ProcessData parses a chunk in place (nothing was buffered): the chunk and
    // the first of its bytes not yet consumed.
    const Utils::ByteArray* m_chunk = nullptr;
    size_t m_chunkPos = 0;
    bool m_progress = false;
    unsigned m_resets = 0;
    std::string m_fault;
    // The data of the buffered incomplete packet already searched for a next header:
    // that packet's header CRC and the count of its data bytes searched.
    uint32_t m_scanKey = 0;
    size_t m_scanned = 0;
};

} // namespace SessTranspLayer
