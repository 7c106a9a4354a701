#pragma once
#include <QString>
#include <QStringList>

#include "ESS/Exception.h"
#include "Utils/Core/IBasicInterface.h"

class QTextStream;

namespace Utils {

// An object that saves itself to and loads itself from a text file through a named
// codec. One thread at a time.
class IStoragable : public IBasicInterface
{
public:
    // "<path> - <reason>".
    class IoError : public ESS::Exception
    {
    public:
        using ESS::Exception::Exception;
    };

    virtual void SaveToStream(QTextStream& stream) const = 0;
    virtual void LoadFromStream(QTextStream& stream) = 0;

    // A path starting ":/" is a Qt resource and skips the regular-file test. A file
    // declared Windows-1251 is read as UTF-8 when its bytes are valid UTF-8.
    // Throws IoError ("isn`t a file", "can`t open"); the object is unchanged then.
    void LoadFromFile(const QString& path, const char* codecName);
    // Throws IoError ("can`t open", "can`t resize", "bad codec").
    void SaveToFile(const QString& path, const char* codecName) const;
};

// Lines of text without their terminators.
class StringList : public IStoragable, public QStringList
{
public:
    using QStringList::QStringList;
    StringList() = default;

    void SaveToStream(QTextStream& stream) const override;
    void LoadFromStream(QTextStream& stream) override;
};

} // namespace Utils
