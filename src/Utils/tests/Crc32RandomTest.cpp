#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Utils/Core/Crc32.h"
#include "Utils/Core/Random.h"

namespace {

// Bit by bit from the definition, to check the table-driven code against.
unsigned SlowCrc(const unsigned char* p, size_t n, unsigned crc)
{
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

unsigned Crc(const std::string& s) { return Utils::Crc32::Update(s.data(), int(s.size()), 0xFFFFFFFF, true); }

} // namespace

TEST(Crc32, CheckValues)
{
    EXPECT_EQ(0xCBF43926u, Crc("123456789"));
    EXPECT_EQ(0u, Crc(""));
    EXPECT_EQ(0xE8B7BE43u, Crc("a"));
    EXPECT_EQ(0x414FA339u, Crc("The quick brown fox jumps over the lazy dog"));

    constexpr auto table = Utils::Crc32::BuildTable();
    EXPECT_EQ(0x77073096u, table[1]);
    EXPECT_EQ(0x2D02EF8Du, table[255]);

    // A length of 0 or below leaves the value alone, inverted or not.
    EXPECT_EQ(0x12345678u, Utils::Crc32::Update("x", 0, 0x12345678, false));
    EXPECT_EQ(0x12345678u, Utils::Crc32::Update("x", -5, 0x12345678, false));
    EXPECT_EQ(~0x12345678u, Utils::Crc32::Update("x", -5, 0x12345678, true));
}

TEST(Crc32, MatchesBitwiseAtEveryLengthAndAlignment)
{
    // Past 1024 bytes the work goes to zlib: both roads, and chains across them.
    std::vector<unsigned char> data(2100);
    for (size_t i = 0; i < data.size(); ++i) data[i] = (unsigned char)(i * 131 + 7);
    for (size_t offset = 0; offset < 8; ++offset) {
        for (size_t len = 0; len + offset <= data.size(); len += 7) {
            const unsigned expected = ~SlowCrc(&data[offset], len, 0xFFFFFFFF);
            ASSERT_EQ(expected, Utils::Crc32::Update(&data[offset], int(len), 0xFFFFFFFF, true))
                << offset << "/" << len;
        }
    }
    // Chained updates equal one pass.
    for (int head : {100, 1500}) {
        const unsigned part = Utils::Crc32::Update(data.data(), head, 0xFFFFFFFF, false);
        EXPECT_EQ(Utils::Crc32::Update(data.data(), 2100, 0xFFFFFFFF, true),
                  Utils::Crc32::Update(data.data() + head, 2100 - head, part, true))
            << head;
    }
}

TEST(Random, DefaultSeedSequence)
{
    Utils::Random r;
    // seed 1 -> 134775814; the upper half of 134775814 * 0xFFFFFFFF.
    EXPECT_EQ(134775813u, r.Next(0xFFFFFFFF));
    unsigned seed = 134775814u;
    for (int i = 0; i < 5; ++i) {
        seed = seed * 134775813u + 1u;
        EXPECT_EQ(unsigned((unsigned long long)seed * 1000 >> 32), r.Next(1000));
    }
}

TEST(Random, DegenerateRangesStillAdvance)
{
    Utils::Random a(7), b(7);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(0u, a.Next(1));
    EXPECT_EQ(0u, a.Next(0));
    for (int i = 0; i < 11; ++i) b.Next(5);
    EXPECT_EQ(b.Next(0xFFFFFFFF), a.Next(0xFFFFFFFF));  // same number of steps taken
}
