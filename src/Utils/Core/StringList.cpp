/*
 * Loads and saves text-backed objects: the base class handles files, codecs and errors, and hands
 * the derived class an open text stream through LoadFromStream and SaveToStream. StringList is the
 * simplest such class, one entry per line. Failures leave as IoError, and on loading they are
 * raised before the object is touched.
 */
#include "Utils/Core/StringList.h"

#include <QFile>
#include <QFileInfo>
#include <QTextCodec>
#include <QTextStream>

#include "Utils/Core/TextCodecs.h"

namespace Utils {

namespace {

[[noreturn]] void ThrowIoError(const QString& path, const char* reason, const ESS::CppLocation& where)
{
    ESS::Throw(IStoragable::IoError(QString("%1 - %2").arg(path, reason).toStdWString(), where));
}

} // namespace

void IStoragable::LoadFromFile(const QString& path, const char* codecName)
{
    if (!path.startsWith(":/") && !QFileInfo(path).isFile())
        ThrowIoError(path, "isn`t a file", ESS_HERE);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        ThrowIoError(path, "can`t open", ESS_HERE);
    // Configuration files are small; reading them whole lets the codec be chosen by content.
    QByteArray bytes = file.readAll();
    // readAll returns whatever it got when a read fails, so only the error state tells a failed
    // read from an empty file.
    if (file.error() != QFileDevice::NoError)
        ThrowIoError(path, "can`t read", ESS_HERE);
    QTextCodec* codec = CodecForBytes(bytes, codecName);
    if (!codec) ThrowIoError(path, "bad codec", ESS_HERE);
    QTextStream stream(&bytes, QIODevice::ReadOnly);
    stream.setCodec(codec);
    LoadFromStream(stream);
}

void IStoragable::SaveToFile(const QString& path, const char* codecName) const
{
    QTextCodec* codec = codecName ? QTextCodec::codecForName(codecName) : nullptr;
    // A null name ends here too. The test comes before the open because opening for writing
    // empties the file, so a bad codec name leaves the old contents in place.
    if (!codec) ThrowIoError(path, "bad codec", ESS_HERE);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        ThrowIoError(path, "can`t open", ESS_HERE);
    if (!file.resize(0))
        ThrowIoError(path, "can`t resize", ESS_HERE);
    QTextStream stream(&file);
    stream.setCodec(codec);
    SaveToStream(stream);
    stream.flush();
    // Two buffers are emptied in turn, the stream's and then the file's; a write that fails in
    // either is reported.
    if (stream.status() != QTextStream::Ok || !file.flush())
        ThrowIoError(path, "can`t write", ESS_HERE);
}

void StringList::LoadFromStream(QTextStream& stream)
{
    clear();
    for (;;)
    {
        QString line = stream.readLine();
        // Null marks the end of the text, while a blank line is empty but not null: "a\n\nb" loads
        // as three entries.
        if (line.isNull()) break;
        append(line);
    }
}

void StringList::SaveToStream(QTextStream& stream) const
{
    for (const QString& line : *this) stream << line << Qt::endl;
}

} // namespace Utils
