/*
 * Writes text lines to a file through a Qt stream. Both constructors end up with an open file and
 * pass it to Setup, which attaches the stream and applies the codec, time format and byte-order
 * mark before the first line is written. The stream points to the file without owning it, so the
 * file must outlive the stream.
 */
#include "Utils/Core/TextFileWriter.h"

#include <QDateTime>
#include <QFile>
#include <QTextCodec>
#include <QTextStream>

namespace Utils {

TextFileWriter::TextFileWriter(const QString& path, bool append, bool flushEachLine,
                               bool timePrefix, const std::string& codecName)
    : m_file(std::make_unique<QFile>(path)), m_flushEachLine(flushEachLine)
{
    // Asked before the open, which creates a missing file and would make the answer always true.
    const bool existed = m_file->exists();
    QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Text;
    mode |= append ? QIODevice::Append : QIODevice::Truncate;
    if (!m_file->open(mode))
        ESS_THROW_MSG(Error, L"Can't open file " + path.toStdWString());
    Setup(!existed, timePrefix, codecName);
}

TextFileWriter::TextFileWriter(std::unique_ptr<QFile> openedFile, bool isNew, bool flushEachLine,
                               bool timePrefix, const std::string& codecName)
    : m_file(std::move(openedFile)), m_flushEachLine(flushEachLine)
{
    // The file is owned by now, so a throw here or in Setup also closes it.
    if (!m_file || !m_file->isWritable())
        ESS_THROW_MSG(Error, L"Can't open file " + (m_file ? m_file->fileName().toStdWString() : L""));
    Setup(isNew, timePrefix, codecName);
}

void TextFileWriter::Setup(bool isNew, bool timePrefix, const std::string& codecName)
{
    m_stream = std::make_unique<QTextStream>(m_file.get());
    if (!codecName.empty())
    {
        QTextCodec* codec = QTextCodec::codecForName(codecName.c_str());
        if (!codec)
            ESS_THROW_MSG(Error, L"Bad codec " + QString::fromStdString(codecName).toStdWString());
        m_stream->setCodec(codec);
    }
    if (timePrefix) m_timeFormat = "d.MM hh:mm:ss";
    // Only sets a flag: the mark goes out ahead of the first text, and only with a Unicode codec.
    if (isNew) m_stream->setGenerateByteOrderMark(true);
}

TextFileWriter::~TextFileWriter()
{
    m_stream.reset();   // writes out what it buffered before the file closes
    m_file.reset();
}

bool TextFileWriter::WriteLine(const QString& text)
{
    if (!m_timeFormat.isEmpty())
        *m_stream << QDateTime::currentDateTime().toString(m_timeFormat) << ": ";
    *m_stream << text;
    // Taken before the line end and the flush, so true does not mean that the line has reached the
    // disk.
    const bool ok = m_stream->status() == QTextStream::Ok;
    *m_stream << "\n";
    if (m_flushEachLine) m_stream->flush();
    return ok;
}

} // namespace Utils
