#pragma once
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>

#include <QDataStream>
#include <QString>

#include "ESS/Exception.h"

class QIODevice;

namespace Utils {

class MsWaveBase
{
public:
    // Numbered as the WAVE format tag.
    enum CodecFormat { Pcm16 = 1, ALaw = 6, MuLaw = 7 };

    class MsWaveException : public ESS::Exception
    {
    public:
        using ESS::Exception::Exception;
    };
    class BadFormat : public MsWaveException
    {
    public:
        using MsWaveException::MsWaveException;
    };

    // Throws BadFormat for a value outside the table.
    static int BytesPerSample(CodecFormat format);
};

// Writes a mono RIFF/WAVE file sample by sample (56-byte header with a "fact" chunk,
// little-endian). The sizes in the file are right once the writer is destroyed.
// Owned and used by one thread.
class MsWaveWriter : public MsWaveBase
{
public:
    class CantOpenFileForWrite : public MsWaveException
    {
    public:
        using MsWaveException::MsWaveException;
    };
    class IoError : public MsWaveException
    {
    public:
        using MsWaveException::MsWaveException;
    };

    // The largest data size whose RIFF size (data size + 48) still fits in 32 bits.
    static constexpr std::uint32_t MaxDataSize = 0xFFFFFFFFu - 48u;

    // Creates a new file, mode 0600; an existing file or a link at path is refused
    // (CantOpenFileForWrite). Throws CantOpenFileForWrite, BadFormat or IoError.
    MsWaveWriter(const QString& path, CodecFormat format, int channels, int sampleRate);
    // On any open device; maxDataSize caps the sample bytes (at most MaxDataSize).
    MsWaveWriter(std::shared_ptr<QIODevice> device, CodecFormat format, int channels,
                 int sampleRate, std::uint32_t maxDataSize = MaxDataSize);
    // Rewrites the header with the final sizes and closes the device.
    ~MsWaveWriter();

    MsWaveWriter(const MsWaveWriter&) = delete;
    MsWaveWriter& operator=(const MsWaveWriter&) = delete;

    // Mono only (fatal otherwise). Writes the lowest bytes of sample, least significant
    // first. Returns false, dropping the sample, once the size limit is reached (the
    // file stays a valid WAVE file); throws IoError on a short write.
    bool Add(int sample);

    std::uint32_t DataSize() const { return m_dataSize; }

    // Throws IoError when fewer bytes were written than given.
    static void WriteBytes(QDataStream& stream, const QByteArray& bytes);

private:
    void Init(std::shared_ptr<QIODevice> device, CodecFormat format, int channels,
              int sampleRate, std::uint32_t maxDataSize);
    void WriteHeader();
    void Flush();

    std::shared_ptr<QIODevice> m_device;
    QDataStream m_stream;
    std::uint32_t m_dataSize = 0;
    std::uint32_t m_maxDataSize = MaxDataSize;
    bool m_full = false;
    CodecFormat m_format = Pcm16;
    int m_chCount = 1;
    int m_sampleRate = 0;
    int m_bytesPerSample = 2;
};

// dataPath/"DebugCalls", made when missing. Empty when dataPath is empty or the
// folder cannot be made (logged to the debug log): then nothing is recorded.
std::wstring DebugCallsFolder(const std::wstring& dataPath);

// The same over the application paths (AppUtils::AppPaths, or anything with DataPath()):
// the data folder of the running application mode; its std::runtime_error "Incorrect
// running mode." passes through. A template, so the utilities need not know the
// configuration component.
template<class TAppPaths>
    requires requires(const TAppPaths& p) { { p.DataPath() } -> std::convertible_to<std::wstring>; }
std::wstring DebugCallsFolder(const TAppPaths& paths)
{
    return DebugCallsFolder(std::wstring(paths.DataPath()));
}

// 32767 above 32767, -32768 below -32768, else truncated toward zero.
int FloatToInt16Saturate(float x);

} // namespace Utils
