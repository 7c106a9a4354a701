/*
 * Compares the WAV files written by MsWaveWriter byte by byte with a header built separately here.
 * Header, Le32 and Le16 compose the expected bytes; finished output is read after the block that
 * holds the writer, because the sizes in the header are final once its destructor has run. Real
 * files live in a TempDir, while a full disk and the size limit are played through QIODevice
 * objects. The last test covers two free helpers, a folder maker and a float conversion.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <QBuffer>
#include <QIODevice>

#include "TestSupport/TempDir.h"
#include "Utils/Core/MsWaveWriter.h"
#include "TestSupport/Fatal.h"

using namespace TestSupport;

using Utils::MsWaveWriter;

namespace {

// Little-endian bytes whatever the host order: 368 is 0x170 and gives 70 01 00 00. The braces
// select the character-list constructor of std::string, so zero bytes are kept instead of ending
// the string.
std::string Le32(std::uint32_t v)
{
    return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}
std::string Le16(std::uint32_t v) { return {char(v), char(v >> 8)}; }

// The result is 56 bytes long. The RIFF size leaves out its own first 8 bytes, hence dataSize +
// 48. bps counts bytes per sample: 2 at rate 8000 gives byte rate 16000, block size 2 and 16 bits.
// The channel count is fixed at 1.
std::string Header(std::uint32_t dataSize, int format, std::uint32_t rate, std::uint32_t bps)
{
    return "RIFF" + Le32(dataSize + 48) + "WAVE" + "fmt " + Le32(16) + Le16(format) + Le16(1) +
           Le32(rate) + Le32(rate * bps) + Le16(bps) + Le16(bps * 8) + "fact" + Le32(4) +
           Le32(dataSize / bps) + "data" + Le32(dataSize);
}

// Accepts at most m_room bytes, then reports short writes.
class LimitedDevice : public QIODevice
{
public:
    // QIODevice refuses writes until it is open, so the device opens itself and can be handed over
    // ready for use.
    explicit LimitedDevice(qint64 room) : m_room(room) { open(QIODevice::WriteOnly); }
    bool isSequential() const override { return false; }
    bool seek(qint64 pos) override { return QIODevice::seek(pos); }
    // Bytes still accepted. A seek gives nothing back, so rewriting bytes already written uses up
    // room as well.
    qint64 m_room;
protected:
    qint64 readData(char*, qint64) override { return -1; }
    // With 1 byte of room and a 2-byte sample this returns 1, and 0 from then on. It does not
    // return -1, so the caller has to compare the count with the length it asked for.
    qint64 writeData(const char*, qint64 len) override
    {
        qint64 n = std::min(len, m_room);
        m_room -= n;
        return n;
    }
};

} // namespace

TEST(MsWaveWriter, HeaderBytes)
{
    TempDir tmp;
    {
        MsWaveWriter w(QString::fromStdString(tmp / "empty.wav"), MsWaveWriter::Pcm16, 1, 8000);
    }
    const std::string empty = ReadFile(tmp / "empty.wav");
    EXPECT_EQ(56u, empty.size());
    EXPECT_EQ(Header(0, 1, 8000, 2), empty);

    std::string samples;
    {
        MsWaveWriter w(QString::fromStdString(tmp / "pcm.wav"), MsWaveWriter::Pcm16, 1, 8000);
        // Before the destructor the header of the start (data size 0) is in place.
        EXPECT_EQ(Header(0, 1, 8000, 2), ReadFile(tmp / "pcm.wav").substr(0, 56));
        for (int i = 0; i < 160; ++i)
        {
            // The largest product is 159 * 397 = 63123, so the values climb from -32768 to 30355
            // and cover both signs.
            const int s = (i * 397) % 65536 - 32768;
            EXPECT_TRUE(w.Add(s));
            // The conversion keeps the two's complement bits, so -32768 is expected as 00 80.
            samples += Le16(std::uint32_t(s));
        }
    }
    const std::string pcm = ReadFile(tmp / "pcm.wav");
    EXPECT_EQ(Header(320, 1, 8000, 2) + samples, pcm);   // RIFF 368, byte rate 16000, 160 frames

    {
        MsWaveWriter w(QString::fromStdString(tmp / "alaw.wav"), MsWaveWriter::ALaw, 1, 8000);
        w.Add(0xD5);
        w.Add(0x1234);   // only the lowest byte
    }
    // A-law has format code 6 and one byte per sample, so the byte rate equals the sample rate.
    EXPECT_EQ(Header(2, 6, 8000, 1) + "\xD5\x34", ReadFile(tmp / "alaw.wav"));
}

TEST(MsWaveWriter, Errors)
{
    TempDir tmp;
    EXPECT_THROW(MsWaveWriter(QString::fromStdString(tmp / "no/such/f.wav"), MsWaveWriter::Pcm16, 1, 8000),
                 MsWaveWriter::CantOpenFileForWrite);
    EXPECT_THROW(MsWaveWriter(QString::fromStdString(tmp / "f.wav"), MsWaveWriter::CodecFormat(2), 1, 8000),
                 MsWaveWriter::BadFormat);

    // Never an existing file (it stays as it was), never through a link; the file is 0600.
    std::ofstream(tmp / "old.wav") << "keep";
    const std::string outside = tmp / "outside.wav";
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // the writer tries the link.
    std::ofstream(outside) << "theirs";
    ::symlink(outside.c_str(), (tmp / "link.wav").c_str());
    ::symlink((tmp / "none.wav").c_str(), (tmp / "dangling.wav").c_str());
    for (const char* name : {"old.wav", "link.wav", "dangling.wav"})
        EXPECT_THROW(MsWaveWriter(QString::fromStdString(tmp / name), MsWaveWriter::Pcm16, 1, 8000),
                     MsWaveWriter::CantOpenFileForWrite)
            << name;
    EXPECT_EQ(ReadFile(tmp / "old.wav"), "keep");
    EXPECT_EQ(ReadFile(outside), "theirs");
    // An ordinary create through the dangling link would have made its target, so the target must
    // still be missing.
    EXPECT_FALSE(std::ifstream(tmp / "none.wav").good());
    {
        // A usual umask could strip the group and other bits and hide a wrong mode. It is
        // process-wide, so it is put back right after the file is created.
        const mode_t old = ::umask(0);   // the mode comes from the writer, not the umask
        MsWaveWriter w(QString::fromStdString(tmp / "new.wav"), MsWaveWriter::Pcm16, 1, 8000);
        ::umask(old);
    }
    struct stat st{};
    ASSERT_EQ(::stat((tmp / "new.wav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A full disk: the header fits, the third sample does not.
    auto dev = std::make_shared<LimitedDevice>(56 + 4 + 1);
    // 61 bytes of room: 56 for the header and 4 for two samples leave 1 byte, half of the third
    // sample.
    MsWaveWriter w(dev, MsWaveWriter::Pcm16, 1, 8000);
    EXPECT_TRUE(w.Add(1));
    EXPECT_TRUE(w.Add(2));
    EXPECT_THROW(w.Add(3), MsWaveWriter::IoError);
}

TEST(MsWaveWriter, StopsBeforeTheSizeWraps)
{
    // At the maximum the RIFF size field is exactly 0xFFFFFFFF; one more data byte would wrap it
    // to 0.
    EXPECT_EQ(0xFFFFFFFFu, MsWaveWriter::MaxDataSize + 48);
    auto buf = std::make_shared<QBuffer>();
    buf->open(QIODevice::ReadWrite);
    {
        // The limit of 5 is not a multiple of the sample size: two samples take 4 bytes and a
        // third would make 6. Reaching the limit is reported by a false result, not by an
        // exception, and no half sample is written.
        MsWaveWriter w(buf, MsWaveWriter::Pcm16, 1, 8000, 5);
        EXPECT_TRUE(w.Add(1));
        EXPECT_TRUE(w.Add(2));
        EXPECT_FALSE(w.Add(3));   // would pass the limit
        EXPECT_FALSE(w.Add(4));
        EXPECT_EQ(4u, w.DataSize());
    }
    EXPECT_EQ(Header(4, 1, 8000, 2) + Le16(1) + Le16(2), buf->data().toStdString());
}

TEST(MsWaveWriterDeathTest, OnlyMono)
{
    TempDir tmp;
    EXPECT_EXIT(
        {
            MsWaveWriter w(QString::fromStdString(tmp / "st.wav"), MsWaveWriter::Pcm16, 2, 8000);
            w.Add(0);
        },
        testing::ExitedWithCode(3), ::TestSupport::FatalText("m_chCount == 1"));
}

TEST(MsWaveWriter, DebugCallsFolderAndSaturation)
{
    TempDir tmp;
    EXPECT_EQ(L"", Utils::DebugCallsFolder(L""));
    const std::wstring folder = Utils::DebugCallsFolder(tmp.Path().wstring());
    EXPECT_EQ((tmp.Path() / "DebugCalls").wstring(), folder);
    EXPECT_TRUE(boost::filesystem::is_directory(folder));
    // A folder that cannot be made means no recording, not the current folder.
    WriteFile(tmp / "file", "x");
    EXPECT_EQ(L"", Utils::DebugCallsFolder((tmp.Path() / "file").wstring()));

    EXPECT_EQ(32767, Utils::FloatToInt16Saturate(40000.0f));
    EXPECT_EQ(-32768, Utils::FloatToInt16Saturate(-40000.0f));
    // The fraction is cut toward zero; rounding would give -2.
    EXPECT_EQ(-1, Utils::FloatToInt16Saturate(-1.9f));
    EXPECT_EQ(32767, Utils::FloatToInt16Saturate(32767.0f));
}
