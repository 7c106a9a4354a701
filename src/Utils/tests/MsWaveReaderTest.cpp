/*
 * Checks the WAV reader against files assembled byte by byte. WaveBuilder makes the chunks, the
 * test saves them to a temporary path, and MsWaveReader either opens the file or throws. Accepted
 * files are read through an Iterator for one channel, and the collected samples are compared with
 * the expected numbers. One test varies the chunk layout, the other the sample width.
 */
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "Utils/Core/MsWave.h"
#include "WaveBuilder.h"

using Utils::MsWaveReader;
using WaveTest::WaveBuilder;

namespace {

// The process id keeps test processes running side by side from overwriting each other's files.
std::string TempPath(const std::string& name)
{
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp ? tmp : "/tmp") + "/mswave_" + std::to_string(::getpid()) + "_" + name;
}

// The mask keeps the low 16 bits of the two's complement form, so -2 is stored as 0xFFFE.
std::vector<uint8_t> Samples16(std::initializer_list<int> v)
{
    WaveBuilder b;
    for (int s : v) b.U16(unsigned(s) & 0xFFFF);
    return b.bytes;
}

} // namespace

TEST(MsWaveReader, ChunkLayouts)
{
    const auto fmt = WaveBuilder::Fmt(1, 1, 8000, 16);
    const auto data = Samples16({1, -2, 3});
    struct Case { const char* what; std::vector<uint8_t> file; bool ok; };
    auto body = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return WaveBuilder::Riff(out);
    };
    // declared lets the size in the chunk header differ from the bytes that follow. It is 64 bits
    // wide so that 0xFFFFFFF0 stays a positive size, distinct from the default -1.
    auto chunk = [](const std::string& id, const std::vector<uint8_t>& b, int64_t declared = -1) {
        WaveBuilder w;
        w.Chunk(id, b, declared);
        return w.bytes;
    };
    const std::vector<uint8_t> list4(4, 'x');
    // fmt must be the first chunk, but others may stand between it and data. "data cut short"
    // declares 100 bytes where 6 exist and is refused, not shortened. The huge size would wrap a
    // 32-bit position: 0xFFFFFFF0 + 16 is 0, so adding it carelessly could lead back into the
    // file.
    const Case cases[] = {
        {"plain", body({chunk("fmt ", fmt), chunk("data", data)}), true},
        {"fmt of 18", body({chunk("fmt ", WaveBuilder::Fmt(1, 1, 8000, 16, 2)), chunk("data", data)}), true},
        {"LIST between", body({chunk("fmt ", fmt), chunk("LIST", list4), chunk("data", data)}), true},
        {"chunk before fmt", body({chunk("LIST", list4), chunk("fmt ", fmt), chunk("data", data)}), false},
        {"short fmt", body({chunk("fmt ", std::vector<uint8_t>(fmt.begin(), fmt.begin() + 14)), chunk("data", data)}),
         false},
        {"data cut short", body({chunk("fmt ", fmt), chunk("data", data, 100)}), false},
        {"huge chunk", body({chunk("fmt ", fmt), chunk("LIST", list4, 0xFFFFFFF0), chunk("data", data)}), false},
        {"fmt past end", body({chunk("fmt ", fmt, 4000)}), false},
        {"no data", body({chunk("fmt ", fmt), chunk("LIST", list4)}), false},
        {"empty data", body({chunk("fmt ", fmt), chunk("data", {})}), false},
        {"not RIFF", {'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, false},
        {"not WAVE", {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'X'}, false},
        {"truncated header", {'R', 'I', 'F'}, false},
        {"ends in chunk header", body({chunk("fmt ", fmt), {'d', 'a', 't', 'a', 6}}), false},
        {"empty file", {}, false},
    };
    for (const Case& c : cases)
    {
        const std::string path = TempPath("case.wav");
        WaveBuilder::Save(path, c.file);
        if (c.ok)
        {
            MsWaveReader r(QString::fromStdString(path));
            EXPECT_EQ(r.Format().SampleRate, 8000u) << c.what;
            MsWaveReader::Iterator it(r, 0);
            // Three 16-bit mono samples are 6 bytes, so a count of 3 shows that header bytes and
            // skipped chunks were not taken for samples.
            ASSERT_EQ(it.Count(), 3) << c.what;
            std::vector<int> got;
            for (; !it.AtEnd(); it.Next()) got.push_back(it.Get());
            EXPECT_EQ(got, (std::vector<int>{1, -2, 3})) << c.what;
        }
        else
        {
            EXPECT_THROW(MsWaveReader(QString::fromStdString(path)), Utils::MsWaveBase::BadFormat) << c.what;
        }
        std::remove(path.c_str());
    }
    // A file that cannot be opened is told apart from one with bad content.
    EXPECT_THROW(MsWaveReader(QString::fromStdString(TempPath("missing.wav"))), MsWaveReader::OpenError);
}

TEST(MsWaveReader, WidthsChannelsAndSignExtension)
{
    struct Case { unsigned bits; std::vector<uint8_t> bytes; std::vector<int> ch1; };
    // Samples are little-endian and the two channels alternate. In the 24-bit row the last three
    // bytes 00 00 80 form 0x800000; its top bit is the sign, so the result must be -8388608 and
    // not 8388608. The 8-bit row expects signed values too: 0xFF is -1.
    const Case cases[] = {
        {8, {0x01, 0xFF, 0x80, 0x7F}, {-1, 127}},
        {16, {0, 0, 0xFE, 0xFF, 0, 0, 0x00, 0x80}, {-2, -32768}},
        {24, {0, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0x00, 0x00, 0x80}, {-1, -8388608}},
        {32, {0, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0x05, 0, 0, 0}, {-2, 5}},
    };
    for (const Case& c : cases)
    {
        WaveBuilder w;
        w.Chunk("fmt ", WaveBuilder::Fmt(1, 2, 8000, c.bits));
        w.Chunk("data", c.bytes);
        const std::string path = TempPath("w.wav");
        WaveBuilder::Save(path, WaveBuilder::Riff(w.bytes));
        MsWaveReader r(QString::fromStdString(path));
        // Channel 1 is the second of each pair. The first channel holds other values in every row,
        // so a wrong starting offset or step shows up in the result.
        MsWaveReader::Iterator it(r, 1);
        std::vector<int> got;
        for (; !it.AtEnd(); it.Next()) got.push_back(it.Get());
        EXPECT_EQ(got, c.ch1) << c.bits;
        std::remove(path.c_str());
    }
}
