// The ring over a plain buffer: capacity, wrap-around, order, and offsets that a peer
// (or a foreign segment) corrupted.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QtSharedMemTransp/Buff.h"

namespace {

using QtSharedMemTransp::Detail::Buff;

// Two offset words, size data bytes and a guard area that must stay untouched.
struct PlainRing
{
    explicit PlainRing(std::uint32_t size) : words((8 + size + 64 + 3) / 4, 0xA5A5A5A5u), ring(Ctrl(), size)
    {
        SetWrite(0);
        SetRead(0);
        guard = Guard();
    }
    unsigned char* Ctrl() { return reinterpret_cast<unsigned char*>(words.data()); }
    void SetWrite(std::uint32_t v) { words[0] = v; }
    void SetRead(std::uint32_t v) { words[1] = v; }
    std::uint32_t WriteOffs() const { return words[0]; }
    std::uint32_t ReadOffs() const { return words[1]; }
    std::string All() { return std::string(reinterpret_cast<char*>(Ctrl()), words.size() * 4); }
    std::string Guard() { return All().substr(8 + ring.Size()); }

    bool Put(const std::string& s) { return ring.Write(reinterpret_cast<const unsigned char*>(s.data()), unsigned(s.size())); }
    std::string Take()
    {
        Utils::ByteArray b;
        EXPECT_TRUE(ring.Read(b));
        return b.IsEmpty() ? std::string() : std::string(reinterpret_cast<const char*>(b.Data()), b.Size());
    }
    std::uint32_t Free()
    {
        std::uint32_t f = 0;
        EXPECT_TRUE(ring.BytesForWrite(f));
        return f;
    }

    std::vector<std::uint32_t> words;
    Buff ring;
    std::string guard;
};

std::string Pattern(unsigned n, unsigned start)
{
    std::string s;
    for (unsigned i = 0; i < n; ++i) s += char('a' + (start + i) % 26);
    return s;
}

TEST(Buff, FillsToSizeMinusOneExactly)
{
    PlainRing r(16);
    EXPECT_EQ(r.Free(), 15u);
    ASSERT_TRUE(r.Put(Pattern(15, 0)));
    EXPECT_EQ(r.Free(), 0u);
    EXPECT_FALSE(r.Put("x"));  // no room: nothing written
    EXPECT_EQ(r.WriteOffs(), 15u);
    EXPECT_EQ(r.Take(), Pattern(15, 0));
    EXPECT_EQ(r.Free(), 15u);
    EXPECT_EQ(r.Take(), "");  // empty: nothing, offsets unchanged
    EXPECT_EQ(r.ReadOffs(), 15u);
    EXPECT_EQ(r.Guard(), r.guard);
}

// A chunk that crosses the end of the data area comes out in order in one read, and the
// offsets wrap to the start.
TEST(Buff, ChunkCrossingTheEndArrivesInOrderInOneRead)
{
    PlainRing r(16);
    ASSERT_TRUE(r.Put(Pattern(10, 0)));
    EXPECT_EQ(r.Take(), Pattern(10, 0));
    ASSERT_TRUE(r.Put(Pattern(12, 10)));  // 6 bytes to the end, 6 from the start
    EXPECT_EQ(r.WriteOffs(), 6u);
    EXPECT_EQ(r.Take(), Pattern(12, 10));
    EXPECT_EQ(r.ReadOffs(), 6u);
    // Exactly up to the end: the offset wraps to 0.
    ASSERT_TRUE(r.Put(Pattern(10, 22)));
    EXPECT_EQ(r.WriteOffs(), 0u);
    EXPECT_EQ(r.Take(), Pattern(10, 22));
    EXPECT_EQ(r.ReadOffs(), 0u);
    EXPECT_EQ(r.Guard(), r.guard);
}

// A long stream through rings of several sizes, in chunks of varying sizes up to the free
// room: every byte arrives once, in order, whatever the wrap position.
TEST(Buff, StreamSurvivesEveryWrapPosition)
{
    for (std::uint32_t size : {2u, 3u, 5u, 8u, 17u, 64u}) {
        SCOPED_TRACE(size);
        PlainRing r(size);
        const std::string stream = Pattern(2000, 3);
        std::string got;
        std::size_t sent = 0;
        unsigned step = 0;
        while (got.size() < stream.size()) {
            const std::uint32_t free = r.Free();
            const std::size_t n = std::min<std::size_t>({free, stream.size() - sent, 1 + (step++ * 7) % size});
            ASSERT_TRUE(r.Put(stream.substr(sent, n)));
            sent += n;
            if (step % 3 != 0) got += r.Take();  // sometimes two writes before a read
        }
        EXPECT_EQ(got, stream);
        EXPECT_EQ(r.Guard(), r.guard);
    }
}

TEST(Buff, SizesBelowTwoHoldNothing)
{
    for (std::uint32_t size : {0u, 1u}) {
        PlainRing r(size);
        EXPECT_EQ(r.Free(), 0u);
        EXPECT_TRUE(r.Put(""));
        EXPECT_FALSE(r.Put("x"));
        EXPECT_EQ(r.Take(), "");
        EXPECT_EQ(r.Guard(), r.guard);
    }
}

// Offsets are peer input: one outside the ring makes every operation fail without
// touching memory, whatever it would have read or written.
TEST(Buff, CorruptOffsetsAreRefusedWithoutTouchingMemory)
{
    struct Case
    {
        std::uint32_t size, write, read;
    } cases[] = {
        {16, 16, 0},          {16, 0, 16},         {16, 0xFFFFFFFFu, 3}, {16, 5, 0x80000000u},
        {0, 1, 0},            {1, 0, 1},           {4096, 4096, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " " << c.write << " " << c.read);
        PlainRing r(c.size);
        r.SetWrite(c.write);
        r.SetRead(c.read);
        const std::string before = r.All();
        std::uint32_t free = 0;
        Utils::ByteArray out;
        EXPECT_FALSE(r.ring.Check());
        EXPECT_FALSE(r.ring.BytesForWrite(free));
        EXPECT_FALSE(r.ring.Read(out));
        EXPECT_TRUE(out.IsEmpty());
        EXPECT_FALSE(r.Put("abc"));
        EXPECT_EQ(r.All(), before);
    }
}

// A reader that moves its offset back shrinks the free room: a write that no longer fits
// is refused instead of overwriting unread bytes.
TEST(Buff, WriteRefusedWhenTheReaderWentBack)
{
    PlainRing r(16);
    ASSERT_TRUE(r.Put(Pattern(10, 0)));
    EXPECT_EQ(r.Take(), Pattern(10, 0));
    r.SetRead(2);  // behind the write offset 10: 8 bytes "unread", 7 free
    const std::string before = r.All();
    EXPECT_FALSE(r.Put(Pattern(9, 0)));
    EXPECT_EQ(r.All(), before);
    EXPECT_TRUE(r.Put(Pattern(7, 0)));
}

} // namespace
