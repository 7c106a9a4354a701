#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "SessTranspLayer/StlPacket.h"
#include "TestSupport/AllocCount.h"
#include "TestSupport/FatalAssertion.h"

using namespace SessTranspLayer;

namespace {

// Bitwise CRC-32 (IEEE 802.3), independent of the table-driven one under test.
uint32_t RefCrc(const uint8_t* p, size_t n)
{
    uint32_t c = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int b = 0; b < 8; ++b) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

std::vector<uint8_t> Bytes(const Utils::ByteArray& b) { return {b.Data(), b.Data() + b.Size()}; }
Utils::ByteArray Ba(const std::vector<uint8_t>& v) { return Utils::ByteArray(v.data(), unsigned(v.size())); }
Utils::ByteArray TextBytes(const std::string& s) { return Utils::ByteArray(s.data(), unsigned(s.size())); }

std::vector<uint8_t> Packet(StlCmd::Value cmd, const std::string& data = "", uint16_t num = 1)
{
    return Bytes(StlPacketSerializer::Serialize(StlPacket(0x0102030405060708ull, 77, num, cmd,
                                                          data.empty() ? Utils::ByteArray() : TextBytes(data))));
}

// A header with a valid header CRC and the given fields.
std::vector<uint8_t> Header(uint32_t dataSize, uint32_t dataCrc)
{
    StlPacket p(5, 6, 7, StlCmd::cmdData);
    auto h = Bytes(StlPacketSerializer::Serialize(p));
    for (int i = 0; i < 4; ++i) h[20 + i] = uint8_t(dataSize >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) h[24 + i] = uint8_t(dataCrc >> (24 - 8 * i));
    const uint32_t crc = RefCrc(h.data(), 28);
    for (int i = 0; i < 4; ++i) h[28 + i] = uint8_t(crc >> (24 - 8 * i));
    return h;
}

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST(StlPacket, EveryCommandIsWrittenByteExactWithBothCrcs)
{
    for (int cmd = 0; cmd <= 6; ++cmd) {
        SCOPED_TRACE(cmd);
        const std::string data = cmd == StlCmd::cmdData ? "hello" : "";
        const auto w = Packet(StlCmd::Value(cmd), data, 0xBEEF);
        ASSERT_EQ(w.size(), 32 + data.size());
        const std::vector<uint8_t> head = {0x45, 0x00, 0x6F, 0xA9, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 77,
                                           0xBE, 0xEF, 0, uint8_t(cmd), 0, 0, 0, uint8_t(data.size())};
        EXPECT_EQ(std::vector<uint8_t>(w.begin(), w.begin() + 24), head);
        const uint32_t dataCrc = data.empty() ? 0 : RefCrc(w.data() + 32, data.size());
        EXPECT_EQ(Be32(&w[24]), dataCrc);
        EXPECT_EQ(Be32(&w[28]), RefCrc(w.data(), 28));
        EXPECT_EQ(std::string(w.begin() + 32, w.end()), data);
    }
    // A known value: the standard check string.
    EXPECT_EQ(StlCrc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(StlCrc32("", 0), 0u);
}

TEST(StlPacket, TextNamesTheCommandOrItsNumber)
{
    StlPacket p(1, 7, 3, StlCmd::cmdPing);
    EXPECT_EQ(p.ToString(), "Cmd:cmdPing, SessionId:7, num:3, sz:0");
    p.m_cmd = 9;
    EXPECT_EQ(p.ToString(), "Cmd:9(Can`t resolve), SessionId:7, num:3, sz:0");
    StlPacket fresh;
    EXPECT_EQ(fresh.m_magic, CStlMagic);
    EXPECT_EQ(fresh.m_cmd, StlCmd::nonInitialize);
}

TEST(StlPacketReader, PacketSplitAtEveryPositionComesWithItsLastByte)
{
    const auto w = Packet(StlCmd::cmdData, std::string(50, 'x'));
    for (size_t cut = 1; cut < w.size(); ++cut) {
        SCOPED_TRACE(cut);
        StlPacketSerializer r;
        EXPECT_FALSE(r.ProcessData(Ba({w.begin(), w.begin() + ptrdiff_t(cut)})));
        auto p = r.ProcessData(Ba({w.begin() + ptrdiff_t(cut), w.end()}));
        ASSERT_TRUE(p);
        EXPECT_EQ(std::string(p->m_data.Data(), p->m_data.Data() + p->m_data.Size()), std::string(50, 'x'));
        EXPECT_EQ(r.BufferedSize(), 0u);
    }
    // Byte by byte, after garbage.
    StlPacketSerializer r;
    const auto g = Cat({1, 2, 0x45, 0x00, 3, 4, 5, 6, 7}, w);
    for (size_t i = 0; i < g.size(); ++i) {
        auto p = r.ProcessData(Ba({g[i]}));
        ASSERT_EQ(bool(p), i + 1 == g.size()) << i;
    }
}

TEST(StlPacketReader, GarbageKeepsOnlyAPossibleMagicStart)
{
    StlPacketSerializer r;
    EXPECT_FALSE(r.ProcessData(Ba({9, 9, 9, 9, 9, 9, 9, 9, 9, 9})));
    EXPECT_EQ(r.BufferedSize(), 4u);
    // 45 00 6F at the end of one chunk and A9 at the start of the next form a magic.
    const auto w = Packet(StlCmd::cmdPing);
    StlPacketSerializer s;
    EXPECT_FALSE(s.ProcessData(Ba({7, 7, 7, 7, 7, 0x45, 0x00, 0x6F})));
    EXPECT_TRUE(s.ProcessData(Ba({w.begin() + 3, w.end()})));
    // An empty chunk is allowed; a null one is a programming error.
    EXPECT_FALSE(s.ProcessData(Utils::ByteArray("", 0)));
    EXPECT_EXIT(s.ProcessData(Utils::ByteArray()), testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion("!ba.IsNull()", "StlPacket.cpp", "ProcessData"));
}

TEST(StlPacketReader, DamageIsDroppedAndTheNextPacketFound)
{
    const auto good = Packet(StlCmd::cmdData, "payload", 2);
    auto badHeader = Packet(StlCmd::cmdPing);
    badHeader[10] ^= 0x01;
    auto badData = Packet(StlCmd::cmdData, "abc");
    badData[33] ^= 0x10;
    const auto crcWithoutData = Header(0, 0x1234);
    const auto oversized = Header(CStlMaxDataSize + 1, 0);
    struct Case { const char* name; std::vector<uint8_t> damaged; };
    const Case cases[] = {{"header", badHeader}, {"data", badData}, {"crc without data", crcWithoutData},
                          {"above 16 MiB", oversized}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StlPacketSerializer r;
        auto p = r.ProcessData(Ba(Cat(c.damaged, good)));
        // The damaged one is never returned; the good one follows once the reader
        // has dropped the damaged bytes (Next keeps parsing what is buffered).
        while (!p && r.Progress()) p = r.Next();
        ASSERT_TRUE(p);
        EXPECT_EQ(p->m_packetNum, 2);
        EXPECT_EQ(r.BufferedSize(), 0u);
    }
}

TEST(StlPacketReader, TwoPacketsInOneChunkComeOneByOne)
{
    StlPacketSerializer r;
    auto p = r.ProcessData(Ba(Cat(Packet(StlCmd::cmdPing, "", 1), Packet(StlCmd::cmdPong, "", 2))));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->m_cmd, StlCmd::cmdPing);
    auto q = r.Next();
    ASSERT_TRUE(q);
    EXPECT_EQ(q->m_cmd, StlCmd::cmdPong);
    EXPECT_FALSE(r.Next());
    EXPECT_FALSE(r.Progress());
}

TEST(StlPacketReader, HugeDeclaredSizesNeverHoldTheStream)
{
    // 0xFFFFFFFF: refused like a damaged header, so the packet behind it is found and
    // nothing is kept for the announced body.
    for (uint32_t size : {0xFFFFFFFFu, CStlMaxDataSize + 1}) {
        SCOPED_TRACE(size);
        StlPacketSerializer r;
        EXPECT_FALSE(r.ProcessData(Ba(Header(size, 0))));
        EXPECT_LE(r.BufferedSize(), 32u);
        auto p = r.ProcessData(Ba(Packet(StlCmd::cmdPing)));
        while (!p && r.Progress()) p = r.Next();
        EXPECT_TRUE(p);
    }
    // Exactly the limit is a packet the reader waits for.
    StlPacketSerializer r;
    EXPECT_FALSE(r.ProcessData(Ba(Header(CStlMaxDataSize, 0))));
    EXPECT_EQ(r.BufferedSize(), 32u);
    r.Reset();
    EXPECT_EQ(r.BufferedSize(), 0u);
}

TEST(StlPacketReader, RandomChunkingOfManyPacketsLosesNothing)
{
    std::mt19937 rnd(7);
    std::vector<uint8_t> stream;
    std::vector<std::string> sent;
    for (int i = 0; i < 200; ++i) {
        // Now and then a packet large enough to be collected from its chunks.
        std::string d(i % 10 == 3 ? 60000 + rnd() % 100000 : rnd() % 3000, char('a' + i % 26));
        if (i % 7 == 0) stream.insert(stream.end(), {0x45, 0x00, 0x6F, 0xA9, 1, 2, 3});  // false magic
        sent.push_back(d);
        const std::vector<uint8_t> packet = Packet(StlCmd::cmdData, d, uint16_t(i));
        stream.insert(stream.end(), packet.begin(), packet.end());
    }
    StlPacketSerializer r;
    std::vector<std::string> got;
    for (size_t pos = 0; pos < stream.size();) {
        const size_t n = std::min(stream.size() - pos, size_t(1 + rnd() % (rnd() % 2 ? 5000 : 70000)));
        auto p = r.ProcessData(Ba({stream.begin() + ptrdiff_t(pos), stream.begin() + ptrdiff_t(pos + n)}));
        pos += n;
        for (;;) {
            if (p) got.emplace_back(p->m_data.IsNull() ? "" : std::string(p->m_data.Data(), p->m_data.Data() + p->m_data.Size()));
            if (!p && !r.Progress()) break;
            p = r.Next();
        }
    }
    EXPECT_EQ(got, sent);
}

// A large packet costs one buffer of its size, whatever the chunks it comes in: the
// chunks are kept until the last byte, then copied once. Chunks too small to keep are
// gathered in buffers of the reader's own first. A header alone costs what arrived,
// whatever it announced; a damaged large packet gives way to the one behind it.
TEST(StlPacketReader, LargeDataIsCopiedOnceIntoOneBufferOfItsSize)
{
    // Under a sanitizer the bytes are not counted: the packets are still checked.
    const bool counted = TestSupport::AllocCountAvailable();
    const size_t size = 1 << 20;
    std::string data(size, 'q');
    for (size_t i = 0; i < size; i += 4093) data[i] = char(i / 4093);
    const auto good = Packet(StlCmd::cmdData, data, 3);
    auto damaged = good;
    damaged[32 + size / 2] ^= 0x04;
    const auto next = Packet(StlCmd::cmdPing, "", 4);

    struct Case { const char* name; std::vector<uint8_t> stream; size_t chunk; size_t maxBytes; };
    const Case cases[] = {
        {"64 KiB chunks", good, 65535, size + 16 * 1024},
        {"5000-byte chunks", good, 5000, size + 16 * 1024},
        {"100-byte chunks", good, 100, 2 * size + 32 * 1024},
        {"damaged, then a ping", Cat(damaged, next), 65535, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Utils::ByteArray> chunks;
        for (size_t off = 0; off < c.stream.size(); off += c.chunk)
            chunks.push_back(Ba({c.stream.begin() + ptrdiff_t(off),
                                 c.stream.begin() + ptrdiff_t(std::min(c.stream.size(), off + c.chunk))}));
        StlPacketSerializer r;
        std::vector<std::unique_ptr<StlPacket>> got;
        TestSupport::StartAllocCount();
        for (const Utils::ByteArray& chunk : chunks)
            for (auto p = r.ProcessData(chunk); p || r.Progress(); p = r.Next())
                if (p) got.push_back(std::move(p));
        TestSupport::StopAllocCount();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(r.BufferedSize(), 0u);
        if (c.maxBytes == 0) {
            EXPECT_EQ(got[0]->m_packetNum, 4);
            continue;
        }
        if (counted) EXPECT_LE(TestSupport::AllocatedBytes(), c.maxBytes);
        const Utils::ByteArray& d = got[0]->m_data;
        EXPECT_EQ(d.Capacity(), size);
        EXPECT_TRUE(std::string(d.Data(), d.Data() + d.Size()) == data);
    }

    StlPacketSerializer r;
    const auto h = Header(CStlMaxDataSize, 0x1234);
    TestSupport::StartAllocCount();
    EXPECT_FALSE(r.ProcessData(Ba(Cat(h, std::vector<uint8_t>(10, 7)))));
    TestSupport::StopAllocCount();
    EXPECT_EQ(r.BufferedSize(), 42u);
    if (counted) EXPECT_LE(TestSupport::AllocatedBytes(), 32u * 1024);
}

TEST(StlPacketDeath, WritingARecordThatDisagreesWithItsData)
{
    StlPacket p(1, 2, 3, StlCmd::cmdData, TextBytes("abc"));
    p.m_dataSize = 4;
    EXPECT_EXIT(StlPacketSerializer::Serialize(p), testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion("p.m_data.Size() == p.m_dataSize", "StlPacket.cpp", "WriteHeader"));
}
