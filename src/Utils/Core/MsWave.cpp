/*
 * Parses a RIFF/WAVE file into a format record and one block of sample bytes, and decodes single
 * samples from that block on demand. The constructor hands a little-endian stream to
 * LoadFromStream, which checks the header and the format chunk, then lets SearchAndReadData walk
 * the chunks that follow. Iterators decode straight from the reader's block and are counted in the
 * reader, whose destructor asserts that none is left.
 */
#include "Utils/Core/MsWave.h"

#include <climits>
#include <cstdint>

#include <QFile>

#include "ESS/Assert.h"

namespace Utils {

namespace {

// QDataStream reads without a buffer of its own, so the device position is also the parse
// position. A stream without a device counts as having nothing left.
int64_t BytesLeft(QDataStream& s)
{
    QIODevice* d = s.device();
    return d ? d->size() - d->pos() : 0;
}

// Hex keeps unprintable ids readable in the message: "LIST" is shown as 4c495354.
std::wstring Id(const QByteArray& id)
{
    return QString::fromLatin1(id.toHex()).toStdWString();
}

[[noreturn]] void Bad(const std::wstring& why)
{
    ESS_THROW_MSG(MsWaveBase::BadFormat, L"BadFormat: " + why);
}

QByteArray ReadId(QDataStream& s)
{
    QByteArray id = MsWaveReader::ReadBytes(s, 4);
    if (id.size() != 4) Bad(L"file ends inside a chunk header");
    return id;
}

uint32_t ReadU32(QDataStream& s)
{
    // A short read would merely set the stream status and yield 0, which could pass for a real
    // size.
    if (BytesLeft(s) < 4) Bad(L"file ends inside a chunk header");
    quint32 v = 0;
    s >> v;
    return v;
}

} // namespace

MsWaveReader::MsWaveReader(const QString& fileName)
{
    QFile f(fileName);
    if (!f.open(QIODevice::ReadOnly))
        ESS_THROW_MSG(OpenError, L"OpenError: " + fileName.toStdWString() + L": " + f.errorString().toStdWString());
    QDataStream stream(&f);
    stream.setByteOrder(QDataStream::LittleEndian);
    LoadFromStream(stream);
}

MsWaveReader::~MsWaveReader()
{
    ESS_ASSERT(m_iteratorUsageCount == 0);
}

const MsWaveReader::FmtChunk& MsWaveReader::Format() const
{
    ESS_ASSERT(m_fmt.Format != 0);
    return m_fmt;
}

QByteArray MsWaveReader::ReadBytes(QDataStream& stream, int size)
{
    // Checking the length before allocating keeps a huge size field in a small file from reserving
    // memory for it.
    if (size <= 0 || BytesLeft(stream) < size) return QByteArray();
    QByteArray out(size, Qt::Uninitialized);
    if (stream.readRawData(out.data(), size) != size) return QByteArray();
    return out;
}

void MsWaveReader::LoadFromStream(QDataStream& stream)
{
    stream.setByteOrder(QDataStream::LittleEndian);
    if (ReadBytes(stream, 4) != "RIFF") Bad(L"no RIFF header");
    const uint32_t riffSize = ReadU32(stream);
    if (ReadBytes(stream, 4) != "WAVE") Bad(L"not WAVE");
    const QByteArray fmtId = ReadId(stream);
    if (fmtId != "fmt ") Bad(L"first chunk is " + Id(fmtId) + L", not \"fmt \"");
    const uint32_t fmtSize = ReadU32(stream);
    if (fmtSize < 16) Bad(L"\"fmt \" chunk shorter than 16 bytes");
    if (int64_t(fmtSize) > BytesLeft(stream)) Bad(L"\"fmt \" chunk runs past the end of the file");
    FmtChunk fmt;
    // These fields take 2+2+4+4+2+2 = 16 bytes; what a longer chunk holds beyond them is skipped,
    // 2 bytes for a size of 18.
    stream >> fmt.Format >> fmt.Channels >> fmt.SampleRate >> fmt.ByteRate >> fmt.BlockAlign >> fmt.BitsPerSample;
    if (fmtSize > 16 && stream.skipRawData(int(fmtSize - 16)) != int(fmtSize - 16))
        Bad(L"\"fmt \" chunk runs past the end of the file");
    if (stream.status() != QDataStream::Ok) Bad(L"\"fmt \" chunk cannot be read");
    // 0 marks "nothing loaded"; no wave file uses it.
    if (fmt.Format == 0) Bad(L"format 0");
    // The RIFF size also counts "WAVE" (4 bytes) and the format chunk with its 8-byte header. With
    // size 148 and a 16-byte format chunk, 148 - 4 - 24 = 120 bytes of chunks follow. The value is
    // signed because a too small RIFF size makes it negative; the walk then ends at once and the
    // load fails with "no data".
    const int64_t remaining = int64_t(riffSize) - 4 - (int64_t(fmtSize) + 8);
    QByteArray data = SearchAndReadData(stream, remaining);
    if (data.isEmpty()) Bad(L"no data");
    // Stored only after every check has passed, so a throw leaves the previous format and data in
    // place.
    m_fmt = fmt;
    m_data = data;
}

QByteArray MsWaveReader::SearchAndReadData(QDataStream& stream, int64_t remaining)
{
    QByteArray data;
    while (remaining > 4)
    {
        const QByteArray id = ReadId(stream);
        const uint32_t size = ReadU32(stream);
        if (int64_t(size) > BytesLeft(stream) || size > uint32_t(INT32_MAX))
            Bad(L"chunk " + Id(id) + L" runs past the end of the file");
        // The walk goes on after this chunk, so the last of several data chunks wins.
        if (id == "data")
        {
            data = size > 0 ? ReadBytes(stream, int(size)) : QByteArray();
            if (size > 0 && data.isEmpty()) Bad(L"data chunk cannot be read");
        }
        else if (size > 0 && stream.skipRawData(int(size)) != int(size))
        {
            Bad(L"chunk " + Id(id) + L" cannot be skipped");
        }
        if (stream.status() != QDataStream::Ok) Bad(L"read error");
        remaining -= int64_t(size) + 8;
    }
    return data;
}

void MsWaveReader::IteratorFree()
{
    ESS_ASSERT(m_iteratorUsageCount > 0);
    --m_iteratorUsageCount;
}

MsWaveReader::Iterator::Iterator(MsWaveReader& owner, int channel)
    : m_owner(owner), m_chNum(channel)
{
    const FmtChunk& f = owner.Format();
    ESS_ASSERT(channel >= 0 && channel < f.Channels);
    ESS_ASSERT(f.BitsPerSample % 8 == 0 && f.BitsPerSample >= 8 && f.BitsPerSample <= 32);
    m_bytesPerSample = f.BitsPerSample / 8;
    // Rounds down, so an incomplete last frame is ignored: 10 bytes of 16-bit stereo give 2
    // samples per channel. The channel assert above also rules out a division by zero.
    m_samplesCount = int(owner.m_data.size() / f.Channels / m_bytesPerSample);
    // Holds the bits above the sample width, 0xFFFF0000 for 16 bits. Width 32 is handled apart
    // because shifting a 32-bit value by 32 is undefined.
    m_signMask = f.BitsPerSample >= 32 ? 0u : ~((uint32_t(1) << f.BitsPerSample) - 1);
    ++owner.m_iteratorUsageCount;
}

MsWaveReader::Iterator::~Iterator()
{
    m_owner.IteratorFree();
}

int MsWaveReader::Iterator::Get() const
{
    ESS_ASSERT(m_pos < m_samplesCount);
    // Channels are interleaved: in 16-bit stereo, channel 1 at position 3 starts at byte 2 * (2 *
    // 3 + 1) = 14.
    const size_t off = size_t(m_bytesPerSample) * (size_t(m_owner.m_fmt.Channels) * size_t(m_pos) + size_t(m_chNum));
    const auto* p = reinterpret_cast<const uint8_t*>(m_owner.m_data.constData()) + off;
    uint32_t v = 0;
    for (int i = 0; i < m_bytesPerSample; ++i) v |= uint32_t(p[i]) << (8 * i);
    // The last byte is the most significant and carries the sign: bytes FE FF give 0xFFFE, which
    // the mask extends to 0xFFFFFFFE, that is -2.
    if (p[m_bytesPerSample - 1] & 0x80) v |= m_signMask;
    return int(v);
}

} // namespace Utils
