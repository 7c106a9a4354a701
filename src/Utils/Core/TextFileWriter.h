#pragma once
#include <memory>
#include <string>

#include <QString>

#include "ESS/Exception.h"

class QFile;
class QTextStream;

namespace Utils {

// Writes lines of text to a file through a named Qt codec, optionally flushing each
// line and prefixing it with the local time ("d.MM hh:mm:ss: "). A new file starts
// with a byte-order mark. Not locked: the owner serialises use.
class TextFileWriter
{
public:
    class Error : public ESS::Exception
    {
    public:
        using ESS::Exception::Exception;
    };

    // Throws Error "Can't open file <path>" or "Bad codec <name>" (an empty name keeps
    // Qt's default codec); no file stays open after a throw.
    TextFileWriter(const QString& path, bool append, bool flushEachLine, bool timePrefix,
                   const std::string& codecName);
    // Takes over a file its caller opened for writing; isNew asks for the byte-order mark.
    TextFileWriter(std::unique_ptr<QFile> openedFile, bool isNew, bool flushEachLine,
                   bool timePrefix, const std::string& codecName);
    ~TextFileWriter();

    // True when the stream reported no error after the text.
    bool WriteLine(const QString& text);

private:
    void Setup(bool isNew, bool timePrefix, const std::string& codecName);

    std::unique_ptr<QFile> m_file;
    std::unique_ptr<QTextStream> m_stream;
    bool m_flushEachLine;
    QString m_timeFormat;
};

} // namespace Utils
