#pragma once
// Wave files: the writer (MsWaveWriter.h) and the reader of PCM, A-law and mu-law
// RIFF/WAVE files.
#include <cstdint>

#include <QByteArray>
#include <QDataStream>
#include <QString>

#include "Utils/Core/MsWaveWriter.h"

namespace Utils {

// Reads a whole wave file into memory at construction. Input is outside data: every
// chunk size is checked against the bytes the file really holds, and a file that
// breaks the format throws BadFormat; nothing is read past the end. One thread.
class MsWaveReader : public MsWaveBase
{
public:
    class OpenError : public MsWaveException
    {
    public:
        using MsWaveException::MsWaveException;
    };

    struct FmtChunk
    {
        uint16_t Format = 0;  // 1 PCM, 6 A-law, 7 mu-law
        uint16_t Channels = 0;
        uint32_t SampleRate = 0;
        uint32_t ByteRate = 0;
        uint16_t BlockAlign = 0;
        uint16_t BitsPerSample = 0;
    };

    // Samples of one channel, from the first. The owner must outlive it; the channel must
    // exist and the sample width be 8, 16, 24 or 32 bits (fatal otherwise: check
    // Format() first).
    class Iterator
    {
    public:
        Iterator(MsWaveReader& owner, int channel);
        ~Iterator();
        Iterator(const Iterator&) = delete;
        Iterator& operator=(const Iterator&) = delete;

        bool AtEnd() const { return m_pos >= m_samplesCount; }
        int Pos() const { return m_pos; }
        int Count() const { return m_samplesCount; }
        void Next() { ++m_pos; }
        // The sample at Pos(), sign-extended (8-bit samples too). Fatal past the end.
        int Get() const;

    private:
        MsWaveReader& m_owner;
        int m_chNum;
        int m_bytesPerSample;
        int m_samplesCount;
        uint32_t m_signMask;
        int m_pos = 0;
    };

    // Throws OpenError when the file cannot be read, BadFormat when it is not a wave
    // file this reader understands (no "fmt " first, a short "fmt ", a chunk past the
    // end, no data).
    explicit MsWaveReader(const QString& fileName);
    ~MsWaveReader();
    MsWaveReader(const MsWaveReader&) = delete;
    MsWaveReader& operator=(const MsWaveReader&) = delete;

    const FmtChunk& Format() const;
    const QByteArray& Data() const { return m_data; }

    void LoadFromStream(QDataStream& stream);
    // size bytes, or an empty array when fewer are left (or size is not positive).
    static QByteArray ReadBytes(QDataStream& stream, int size);
    QByteArray SearchAndReadData(QDataStream& stream, int64_t remaining);

    void IteratorFree();

private:
    friend class Iterator;
    FmtChunk m_fmt;
    QByteArray m_data;
    int m_iteratorUsageCount = 0;
};

} // namespace Utils
