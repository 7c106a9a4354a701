/*
 * Checks how a byte stream becomes packets: the layout of the 26-byte header, its CRC, reassembly
 * from chunks of differing sizes, and the texts for refused input. The receiver tests run through
 * Collector, which hands each chunk to a PackReceiver and then drains the packets that are
 * complete. The scanner tests cut a stream with Pieces and feed it to a BoundaryScanner, which
 * passes packet bytes on until it meets a marker or a broken header. Two kinds of failure are kept
 * apart: BrokenStream ends the stream, BadIncomingPacket costs one packet.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "HvProtocol/HvPacket.h"
#include "HvProtocol/HvStream.h"
#include "HvProtocol/tests/TestTypes.h"
#include "Utils/Core/StringUtils.h"

using namespace HvProtocol;
using namespace HvProtocolTest;

namespace {

std::string Message(const ESS::BaseException& e) { return Utils::UnicodeToUtf8(e.Message()); }

// Feeds chunks and collects every packet; the first exception ends the run.
struct Collector
{
    // Declared before rx because members are initialised in this order and rx is built from list;
    // swapping the two would hand over an unconstructed list.
    ReqList list;
    PackReceiver rx{1, list};
    std::vector<std::shared_ptr<Packet>> packets;

    void Feed(const Utils::ByteArray& chunk)
    {
        // Packets are drained after each chunk, so BufferedBytes() afterwards counts only what
        // does not yet make a packet. If extraction throws, packets taken earlier stay in the
        // collection.
        rx.PutData(chunk);
        while (auto p = rx.ExtractPacket()) packets.push_back(p);
    }
    void FeedInPieces(const Utils::ByteArray& all, unsigned piece)
    {
        // The last piece may be shorter: 60 bytes cut by 26 give 26, 26 and 8.
        for (unsigned pos = 0; pos < all.Size(); pos += piece)
            Feed(Utils::ByteArray(all.Data() + pos, std::min(piece, all.Size() - pos)));
    }
    int ValueAt(size_t i) const { return packets.at(i)->As<ReqInt>()->m_v; }
};

} // namespace

TEST(HvHeader, WorkedExampleAndSize)
{
    EXPECT_EQ(26u, HeaderSize());
    Utils::ByteArray h = SerializeStreamHeader(Header(false, 1), 0);
    // In order: isRequest, silent, then big-endian cmd (1), contextToDispatch, contextToReply, ver
    // (1) and payload size (0), four bytes each, and the CRC last: 2 + 5 * 4 + 4 = 26.
    EXPECT_EQ("00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 00 cd 8a 26 5e", Hex(h));
    EXPECT_EQ(0xcd8a265eu, HeaderCrc(Header(false, 1)));

    StreamPackHeader back = ReadHeaderFields(h.Data());
    EXPECT_EQ(1, back.cmd);
    EXPECT_EQ(1, back.ver);
    EXPECT_EQ(0xcd8a265eu, back.crc);
}

TEST(HvHeader, FieldsAreBigEndianAndPacketCarriesPayloadSize)
{
    // The arguments run cmd, ver, contextToDispatch, contextToReply, while on the wire ver comes
    // after both contexts. Negative values appear in two's complement: -2 as ff ff ff fe.
    PackHeader h = Header(true, 0x01020304, -1, 0x0a0b0c0d, -2);
    h.silent = 1;
    Utils::ByteArray p = MakePacket(h, ReqInt(5));
    // 22 bytes print as 22 * 3 - 1 = 65 characters, which cuts the text just before the CRC.
    EXPECT_EQ("01 01 01 02 03 04 0a 0b 0c 0d ff ff ff fe ff ff ff ff 00 00 00 02", Hex(p).substr(0, 65));
    EXPECT_EQ("03 05", p.ToString(0, 26));
    // The size in this packet is 2, yet its CRC equals the one computed without a size, so the
    // size field lies outside the checksum.
    EXPECT_EQ(ReadHeaderFields(p.Data()).crc, HeaderCrc(h));
}

TEST(HvHeader, CrcCoversTheFirstEighteenBytesAndItself)
{
    const Utils::ByteArray good = MakePacket(Header(true, 0), ReqInt(7));
    for (unsigned i = 0; i < good.Size(); ++i) {
        if (i >= 18 && i < 21) continue; // the size's high bytes: over the limit, refused for that
        Utils::ByteArray bad(good.Data(), good.Size());
        bad.Data()[i] ^= 0x10;
        Collector c;
        bool broken = false;
        try {
            c.Feed(bad);
        } catch (const BrokenStream&) {
            broken = true;
        } catch (const BadIncomingPacket&) {
        }
        // Bytes 0 to 17 are summed and 22 to 25 hold the sum, so damage there must break the
        // stream. At byte 21 the size 2 becomes 18, and the receiver merely waits for more
        // payload. Bytes 26 and 27 are payload, where damage costs at most that packet.
        const bool covered = i < 18 || (i >= 22 && i < 26);
        EXPECT_EQ(covered, broken) << "byte " << i;
    }
}

TEST(HvReceiver, ReassemblesWhateverTheChunking)
{
    std::vector<Utils::ByteArray> parts;
    for (int i = 0; i < 4; ++i) parts.push_back(MakePacket(Header(true, 0), ReqInt(100 + i)));
    parts.push_back(MakePacket(Header(true, 1), ReqText(std::string(300, 'x'))));
    const Utils::ByteArray all = Concat(parts);

    // 25, 26 and 27 end the first chunk one byte short of the header's end, exactly at it and one
    // byte past it; 1 delivers byte by byte, and 1000 delivers the five packets at once.
    for (unsigned piece : {1u, 2u, 25u, 26u, 27u, 64u, 1000u}) {
        Collector c;
        c.FeedInPieces(all, piece);
        ASSERT_EQ(5u, c.packets.size()) << piece;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(100 + i, c.ValueAt(i));
        EXPECT_EQ(std::string(300, 'x'), c.packets[4]->As<ReqText>()->m_text);
        EXPECT_EQ(0u, c.rx.BufferedBytes());
    }
}

TEST(HvReceiver, ThreePacketsAndAStartKeepTheRest)
{
    Utils::ByteArray p = MakePacket(Header(true, 0), ReqInt(1));
    Utils::ByteArray fourth = MakePacket(Header(true, 0), ReqInt(4));
    Collector c;
    // The chunk ends 10 bytes into the fourth header: three packets come out and the fragment has
    // to survive until the next chunk.
    c.Feed(Concat({p, p, p, Utils::ByteArray(fourth.Data(), 10)}));
    EXPECT_EQ(3u, c.packets.size());
    EXPECT_EQ(10u, c.rx.BufferedBytes());
    c.Feed(Utils::ByteArray(fourth.Data() + 10, fourth.Size() - 10));
    ASSERT_EQ(4u, c.packets.size());
    EXPECT_EQ(4, c.ValueAt(3));
    EXPECT_EQ(0u, c.rx.BufferedBytes());
}

TEST(HvReceiver, HeaderIsCheckedAsSoonAsItsLastByteArrives)
{
    Utils::ByteArray head = SerializeStreamHeader(Header(true, 0), 2);
    Collector c;
    c.Feed(Utils::ByteArray(head.Data(), 25));
    EXPECT_EQ(25u, c.rx.BufferedBytes());
    // The count drops from 25 to 0 because the completed header is checked and taken out of the
    // buffer before any payload has arrived.
    c.Feed(Utils::ByteArray(head.Data() + 25, 1));
    EXPECT_EQ(0u, c.rx.BufferedBytes()); // the header is pending, waiting for its payload
    c.Feed(Utils::ByteArray());          // empty chunks change nothing
    c.Feed(Bytes({0x03}));
    EXPECT_TRUE(c.packets.empty());
    c.Feed(Bytes({0x09}));
    ASSERT_EQ(1u, c.packets.size());
    EXPECT_EQ(9, c.ValueAt(0));

    Utils::ByteArray bad = SerializeStreamHeader(Header(true, 0), 2);
    // Byte 25 is the low byte of the big-endian CRC, so flipping its lowest bit makes the stored
    // value actual ^ 1.
    bad.Data()[25] ^= 1;
    Collector c2;
    try {
        c2.Feed(bad);
        FAIL() << "no error";
    } catch (const BrokenStream& e) {
        const uint32_t actual = HeaderCrc(Header(true, 0));
        EXPECT_EQ("CRC code mismatch: actual(" + std::to_string(actual) + ") != expected(" +
                      std::to_string(actual ^ 1) + ")",
                  Message(e));
    }
    EXPECT_TRUE(c2.rx.IsBroken());
    c2.Feed(MakePacket(Header(true, 0), ReqInt(1))); // a broken stream takes nothing more
    EXPECT_TRUE(c2.packets.empty());
    EXPECT_EQ(0u, c2.rx.BufferedBytes());
}

// The CRC of these headers is valid, since it leaves the size out; the limit check refuses them
// without waiting for a payload byte. The sizes tried are 16777217, one past the limit, and the
// largest 32-bit value, which would wrap if the 26 header bytes were added to it in 32 bits.
TEST(HvReceiver, OversizedPayloadBreaksTheStreamAtItsHeader)
{
    for (uint32_t size : {CMaxPayloadSize + 1, 0xFFFFFFFFu}) {
        Collector c;
        try {
            c.Feed(SerializeStreamHeader(Header(true, 0), size));
            FAIL() << "no error";
        } catch (const BrokenStream& e) {
            EXPECT_EQ("Packet payload size " + std::to_string(size) + " exceeds the limit of 16777216 bytes",
                      Message(e));
        }
    }
    Collector c; // the limit itself is accepted and waited for
    c.Feed(SerializeStreamHeader(Header(true, 0), CMaxPayloadSize));
    EXPECT_FALSE(c.rx.IsBroken());
}

// Each case puts one well-framed but unacceptable packet ahead of a good one. The receiver has to
// consume the whole bad packet, or the good one could not come out intact afterwards.
TEST(HvReceiver, RefusedPacketsNameTheirReasonAndLeaveTheStreamInStep)
{
    struct Case
    {
        const char* name;
        Utils::ByteArray bytes;
        std::string text;
    };
    const std::string leftover = "After deserialization 1 bytes left unused. Possibly wrong input data.";
    // The type name in brackets appears only in the last three texts, where the payload failed to
    // decode. Command 2 is the first one out of range, as ReqList registers 0 and 1. In {3, 1, 0}
    // the bytes 03 01 make up the whole ReqInt, leaving one over.
    const Case cases[] = {
        {"answer to a request receiver", RawPacket(Header(false, 0), {1, 2}),
         "Bad incoming packet PACKET resp cmd = 0 contextToDispatch = 0 contextToReply = 0 ver = 1 data[2] "
         "{01 02}; Bad req/resp in packet"},
        {"version 2", RawPacket(Header(true, 0, 2), {3, 1}),
         "Bad incoming packet PACKET req cmd = 0 contextToDispatch = 0 contextToReply = 0 ver = 2 data[2] "
         "{03 01}; Bad version 2"},
        {"version -1", RawPacket(Header(true, 0, -1), {3, 1}),
         "Bad incoming packet PACKET req cmd = 0 contextToDispatch = 0 contextToReply = 0 ver = -1 data[2] "
         "{03 01}; Bad version -1"},
        {"command = count", RawPacket(Header(true, 2), {3, 1}),
         "Bad incoming packet PACKET req cmd = 2 contextToDispatch = 0 contextToReply = 0 ver = 1 data[2] "
         "{03 01}; bad command"},
        {"negative command", RawPacket(Header(true, -1), {}),
         "Bad incoming packet PACKET req cmd = -1 contextToDispatch = 0 contextToReply = 0 ver = 1 data[0] "
         "{}; bad command"},
        {"bytes left over", RawPacket(Header(true, 0), {3, 1, 0}),
         "Bad incoming packet PACKET req cmd = 0 [ReqInt] contextToDispatch = 0 contextToReply = 0 ver = 1 "
         "data[3] {03 01 00}; " + leftover},
        {"wrong field type", RawPacket(Header(true, 0), {0x0a, 0xa1, 0x41}),
         "Bad incoming packet PACKET req cmd = 0 [ReqInt] contextToDispatch = 0 contextToReply = 0 ver = 1 "
         "data[3] {0a a1 41}; Another type expected: expected: 3, actual: 10"},
        {"data kept out of the text", RawPacket(Header(true, 1), {3, 1}),
         "Bad incoming packet PACKET req cmd = 1 [ReqText] contextToDispatch = 0 contextToReply = 0 ver = 1 "
         "data[2] {hidden}; Another type expected: expected: 10, actual: 3"},
    };
    for (const Case& k : cases) {
        Collector c;
        try {
            // Both packets arrive in one chunk, so the exception leaves Feed with the good one
            // still buffered; the loop below picks it up.
            c.Feed(Concat({k.bytes, MakePacket(Header(true, 0), ReqInt(42))}));
            ADD_FAILURE() << k.name << ": no error";
        } catch (const BadIncomingPacket& e) {
            EXPECT_EQ(k.text, Message(e)) << k.name;
        }
        // The next packet follows in step.
        while (auto p = c.rx.ExtractPacket()) c.packets.push_back(p);
        ASSERT_EQ(1u, c.packets.size()) << k.name;
        EXPECT_EQ(42, c.ValueAt(0)) << k.name;
    }
}

TEST(HvReceiver, EmptyPayloadAndRequestFlagAsTruthValue)
{
    Collector c;
    // ReqInt needs its field, so zero payload bytes are refused. The same collector is used again
    // below, which shows that the stream did not break.
    EXPECT_THROW(c.Feed(RawPacket(Header(true, 0), {})), BadIncomingPacket);

    PackHeader h = Header(true, 0);
    // A flag of 2 must still count as a request: non-zero is enough, not just 1.
    h.isRequest = 2;
    c.Feed(RawPacket(h, {3, 5}));
    ASSERT_EQ(1u, c.packets.size());
    EXPECT_EQ(5, c.ValueAt(0));
    EXPECT_FALSE(c.packets[0]->As<ReqText>());
}

TEST(HvPacket, TextOfAnOutgoingPacket)
{
    PackHeader h = Header(true, 0, 1, 3, 4);
    Utils::ByteArray p = MakePacket(h, ReqText(std::string(20, 'a')));
    const std::string type = CommandList::TypeNameOf<ReqText>();
    // The name shown is the type argument, not a lookup: command 0 appears with ReqText although
    // ReqList has ReqInt there. data[22] counts the payload only, 2 bytes and 20 letters, without
    // the 26 of the header.
    EXPECT_EQ("PACKET req cmd = 0 [ReqText] contextToDispatch = 3 contextToReply = 4 ver = 1 data[22]",
              Packet::ToString(h, p, type, false, true));
    // The dump stops after 16 bytes, here 2 and 14 letters, and marks the cut with (...).
    EXPECT_EQ("PACKET req cmd = 0 [ReqText] contextToDispatch = 3 contextToReply = 4 ver = 1 data[22] "
              "{0a b4 61 61 61 61 61 61 61 61 61 61 61 61 61 61 (...)}",
              Packet::ToString(h, p, type, true, true));
}

// ---------------------------------------------------------------- boundary scanner

namespace {

// 17 bytes, fewer than a header's 26, so a marker can be complete where a header would still be
// partial.
const Utils::ByteArray g_marker(std::string("TcpTranspCmd Disc"));

struct ScanOut
{
    std::vector<uint8_t> data;
    bool marker = false;
};

// One scanner serves the chunks in turn, as a marker or header may begin in one and end in
// another. Feeding goes on after the marker, so later bytes passed on by mistake would show up in
// data.
ScanOut Scan(const std::vector<Utils::ByteArray>& chunks)
{
    BoundaryScanner s(g_marker);
    ScanOut out;
    for (const auto& c : chunks) {
        auto r = s.Feed(c);
        auto v = Vec(r.data);
        out.data.insert(out.data.end(), v.begin(), v.end());
        out.marker = out.marker || r.marker;
    }
    return out;
}

// An empty input gives no pieces.
std::vector<Utils::ByteArray> Pieces(const Utils::ByteArray& all, unsigned piece)
{
    std::vector<Utils::ByteArray> res;
    for (unsigned pos = 0; pos < all.Size(); pos += piece)
        res.push_back(Utils::ByteArray(all.Data() + pos, std::min(piece, all.Size() - pos)));
    return res;
}

} // namespace

TEST(HvBoundaryScanner, FindsTheMarkerAtAnyPacketBoundaryWhateverTheChunking)
{
    const Utils::ByteArray p1 = MakePacket(Header(true, 0), ReqInt(1));
    // A payload that holds the marker's bytes is payload, not a marker.
    const Utils::ByteArray p2 = MakePacket(Header(true, 1), ReqText("TcpTranspCmd Disc"));
    // These bytes follow the marker and must not be passed on, so the expected data leaves them
    // out.
    const Utils::ByteArray tail = Bytes({1, 2, 3});

    const Utils::ByteArray stream = Concat({p1, p2, g_marker, tail});
    const std::vector<uint8_t> before = Vec(Concat({p1, p2}));
    for (unsigned piece : {1u, 2u, 5u, 16u, 17u, 26u, 40u, 1000u}) {
        ScanOut out = Scan(Pieces(stream, piece));
        EXPECT_TRUE(out.marker) << piece;
        EXPECT_EQ(before, out.data) << piece;
    }

    // The very start of a stream counts as a packet boundary too.
    ScanOut alone = Scan({g_marker});
    EXPECT_TRUE(alone.marker);
    EXPECT_TRUE(alone.data.empty());

    // Without a marker, nothing may still be held back once the last packet is complete.
    ScanOut none = Scan(Pieces(Concat({p2, p1}), 3));
    EXPECT_FALSE(none.marker);
    EXPECT_EQ(Vec(Concat({p2, p1})), none.data);
}

TEST(HvBoundaryScanner, AMarkerStartThatTurnsOutOtherwiseIsPassedOnWhole)
{
    // A well-formed header whose first 14 bytes spell "TcpTranspCmd D": held back, then
    // released when its version differs from the marker.
    auto be = [](const char* four) { return int32_t(uint32_t(uint8_t(four[0])) << 24 | uint32_t(uint8_t(four[1])) << 16 |
                                                    uint32_t(uint8_t(four[2])) << 8 | uint8_t(four[3])); };
    // On the wire cmd fills bytes 2 to 5, contextToDispatch 6 to 9 and contextToReply 10 to 13, so
    // 'T', 'c', "pTra", "nspC" and "md D" spell the marker's first 14 bytes. Byte 14 is then 00,
    // the top byte of version 1, where the marker has 'i'.
    PackHeader h = Header(true, be("pTra"), 1, be("nspC"), be("md D"));
    h.isRequest = 'T';
    h.silent = 'c';
    const Utils::ByteArray p = RawPacket(h, {3, 1});
    ASSERT_EQ(0, std::memcmp(p.Data(), "TcpTranspCmd D", 14));
    const std::vector<uint8_t> v = Vec(Concat({p, p}));
    // Pieces of 1 and 4 end inside the matching start, which forces the scanner to remember it
    // across calls; 100 brings both packets together.
    for (unsigned piece : {1u, 4u, 16u, 100u}) {
        ScanOut out = Scan(Pieces(Bytes(v), piece));
        EXPECT_FALSE(out.marker) << piece;
        EXPECT_EQ(v, out.data) << piece;
    }
}

TEST(HvBoundaryScanner, StopsAtABrokenHeaderWithTheReceiversReason)
{
    const Utils::ByteArray p1 = MakePacket(Header(true, 0), ReqInt(1));
    Utils::ByteArray badCrc = SerializeStreamHeader(Header(true, 0), 0);
    badCrc.Data()[25] ^= 1;
    const Utils::ByteArray huge = SerializeStreamHeader(Header(true, 0), 0xFFFFFFFFu);
    // The cast gives both elements the type const ByteArray*: badCrc is not const and huge is, and
    // the braced list needs a single type.
    for (const Utils::ByteArray* bad : {static_cast<const Utils::ByteArray*>(&badCrc), &huge}) {
        for (unsigned piece : {1u, 7u, 30u, 1000u}) {
            BoundaryScanner s(g_marker);
            std::vector<uint8_t> passed;
            std::wstring broken;
            for (const auto& c : Pieces(Concat({p1, *bad, p1}), piece)) {
                auto r = s.Feed(c);
                auto v = Vec(r.data);
                passed.insert(passed.end(), v.begin(), v.end());
                // Feeding continues after the failure, so a later result without a reason must not
                // erase the one already seen.
                if (!r.broken.empty()) broken = r.broken;
            }
            EXPECT_FALSE(broken.empty()) << piece;
            // The packet before is passed whole, nothing after the bad header's start.
            ASSERT_GE(passed.size(), p1.Size()) << piece;
            // Up to 25 bytes of the bad header may have gone out, since its CRC is complete only
            // with the 26th. The second good packet, 28 bytes long, would exceed this bound.
            EXPECT_LT(passed.size(), p1.Size() + 26) << piece;
            EXPECT_EQ(Vec(p1), std::vector<uint8_t>(passed.begin(), passed.begin() + p1.Size())) << piece;
        }
    }
}
