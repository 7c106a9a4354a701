/*
 * Writes a WAVE file whose sizes are unknown until the end, and holds two helpers for call
 * recording. Both constructors meet in Init, which writes a header with data size 0; Add then
 * appends samples and counts their bytes, and the destructor writes the header again over the
 * first one with the final count. Failed writes throw IoError, except in the destructor, which
 * logs them.
 */
#include "Utils/Core/MsWaveWriter.h"

#include <cmath>

#include <fcntl.h>
#include <unistd.h>

#include <QFile>

#include <boost/filesystem/path.hpp>

#include "ESS/Assert.h"
#include "Utils/Core/DebugLogFile.h"
#include "Utils/Core/FileUtils.h"

namespace Utils {

namespace {

// Works on the unsigned bit pattern, so negative samples come out in two's complement: -2 in 2
// bytes becomes FE FF.
void PutLe(QByteArray& out, std::uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i) out.append(char((v >> (8 * i)) & 0xFF));
}

} // namespace

int MsWaveBase::BytesPerSample(CodecFormat format)
{
    switch (format)
    {
    case Pcm16: return 2;
    case ALaw:
    case MuLaw: return 1;
    }
    ESS_THROW_MSG(BadFormat, L"BadFormat");
}

MsWaveWriter::MsWaveWriter(const QString& path, CodecFormat format, int channels, int sampleRate)
{
    // A recording of a call is the user's alone: a new file, never an existing one or
    // one reached through a link that someone else placed there.
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) ESS_THROW_MSG(CantOpenFileForWrite, L"CantOpenFileForWrite");
    auto file = std::make_shared<QFile>();
    // A successful open passes the descriptor to the QFile, which closes it; after a failed one it
    // must be closed by hand.
    if (!file->open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle))
    {
        ::close(fd);
        ESS_THROW_MSG(CantOpenFileForWrite, L"CantOpenFileForWrite");
    }
    Init(file, format, channels, sampleRate, MaxDataSize);
}

MsWaveWriter::MsWaveWriter(std::shared_ptr<QIODevice> device, CodecFormat format, int channels,
                           int sampleRate, std::uint32_t maxDataSize)
{
    Init(std::move(device), format, channels, sampleRate, maxDataSize);
}

void MsWaveWriter::Init(std::shared_ptr<QIODevice> device, CodecFormat format, int channels,
                        int sampleRate, std::uint32_t maxDataSize)
{
    ESS_ASSERT(device);
    m_device = std::move(device);
    m_stream.setDevice(m_device.get());
    m_stream.setByteOrder(QDataStream::LittleEndian);
    m_dataSize = 0;
    m_format = format;
    m_chCount = channels;
    m_sampleRate = sampleRate;
    m_bytesPerSample = BytesPerSample(format);
    // The cap keeps m_dataSize + 48 in the header from wrapping, whatever limit the caller passes.
    m_maxDataSize = std::min(maxDataSize, MaxDataSize);
    WriteHeader();
    // An unfinished file keeps at least a valid header in front of its samples.
    Flush();
}

// Does nothing for a device that is not a file, since the cast then gives null.
void MsWaveWriter::Flush()
{
    // A buffered file reports a failed write of earlier samples here or at a later write.
    if (auto* file = qobject_cast<QFileDevice*>(m_device.get()))
        if (!file->flush()) ESS_THROW_MSG(IoError, L"IoError");
}

MsWaveWriter::~MsWaveWriter()
{
    // An exception must not leave a destructor, so a failure here is only logged and the device is
    // still closed.
    try
    {
        WriteHeader();
        Flush();
    }
    catch (const std::exception& e)
    {
        DebugLogFile::Write(L"MsWaveWriter: can't finish the header: " + ESS::ToWString(e.what()), true);
    }
    m_stream.setDevice(nullptr);
    // Closed explicitly because the device is shared, and another owner may keep it alive after
    // the writer is gone.
    m_device->close();
}

void MsWaveWriter::WriteBytes(QDataStream& stream, const QByteArray& bytes)
{
    int written = stream.writeRawData(bytes.constData(), bytes.size());
    if (written != bytes.size()) ESS_THROW_MSG(IoError, L"IoError");
}

void MsWaveWriter::WriteHeader()
{
    const std::uint32_t bps = std::uint32_t(m_bytesPerSample);
    const std::uint32_t ch = std::uint32_t(m_chCount);
    QByteArray h;
    h.append("RIFF", 4);
    // The RIFF size leaves out its own id and size field: 56 header bytes - 8 = 48.
    PutLe(h, m_dataSize + 48, 4);
    h.append("WAVE", 4);
    h.append("fmt ", 4);
    PutLe(h, 16, 4);
    PutLe(h, std::uint32_t(m_format), 2);
    PutLe(h, ch, 2);
    PutLe(h, std::uint32_t(m_sampleRate), 4);
    PutLe(h, ch * std::uint32_t(m_sampleRate) * bps, 4);
    PutLe(h, bps * ch, 2);
    PutLe(h, bps * 8, 2);
    h.append("fact", 4);
    PutLe(h, 4, 4);
    // Samples per channel: 320 data bytes of 16-bit mono give 160. The test avoids dividing by
    // zero when the channel count is 0.
    PutLe(h, ch && bps ? m_dataSize / ch / bps : 0, 4);
    h.append("data", 4);
    PutLe(h, m_dataSize, 4);

    // Remembers where the samples end. On the first call this is 0 for a new file, so the position
    // stays behind the header, ready for samples. After 320 data bytes it is 376, and the position
    // returns there once the header is rewritten.
    const qint64 end = m_device->pos();
    if (!m_device->seek(0)) ESS_THROW_MSG(IoError, L"IoError");
    WriteBytes(m_stream, h);
    if (end > h.size() && !m_device->seek(end)) ESS_THROW_MSG(IoError, L"IoError");
}

bool MsWaveWriter::Add(int sample)
{
    ESS_ASSERT(m_chCount == 1);
    if (m_dataSize > m_maxDataSize - std::uint32_t(m_bytesPerSample))
    {
        // The data size no longer changes once a sample is refused, so all later ones are refused
        // too; the flag limits the log to one line.
        if (!m_full)
            DebugLogFile::Write(L"MsWaveWriter: size limit reached, later samples are dropped", true);
        m_full = true;
        return false;
    }
    QByteArray b;
    PutLe(b, std::uint32_t(sample), m_bytesPerSample);
    WriteBytes(m_stream, b);
    // Counted only after a complete write, so the header never includes a sample whose write
    // threw.
    m_dataSize += std::uint32_t(m_bytesPerSample);
    return true;
}

std::wstring DebugCallsFolder(const std::wstring& dataPath)
{
    if (dataPath.empty()) return {};
    const boost::filesystem::path folder = boost::filesystem::path(dataPath) / "DebugCalls";
    if (!EnsureDirectory(folder))
    {
        DebugLogFile::Write(L"Can't make the folder " + folder.wstring() + L": no call recording", true);
        return {};
    }
    return folder.wstring();
}

int FloatToInt16Saturate(float x)
{
    if (std::isnan(x)) return 0;   // converting NaN to int is undefined
    // The limits come before the cast because converting an out-of-range float to int is
    // undefined: 40000.0 gives 32767, while -1.7 passes both tests and gives -1.
    if (x > 32767.0f) return 32767;
    if (x < -32768.0f) return -32768;
    return int(x);
}

} // namespace Utils
