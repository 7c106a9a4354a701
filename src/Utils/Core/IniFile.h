#pragma once
#include <memory>
#include <string>
#include <vector>

#include <QString>

#include "ESS/Exception.h"
#include "Utils/Core/IBasicInterface.h"
#include "Utils/Core/ManagedList.h"

class QTextCodec;

namespace Utils {

class IniFileParseError : public ESS::Exception
{
public:
    using ESS::Exception::Exception;
};

// One "name = value" line. Names and values are bytes, compared exactly.
class IniFileItem
{
public:
    class ConvertException : public ESS::Exception
    {
    public:
        using ESS::Exception::Exception;
    };

    IniFileItem(const std::string& name, const std::string& value, int line)
        : m_name(name), m_value(value), m_line(line) {}

    const std::string& Name() const { return m_name; }
    const std::string& Value() const { return m_value; }
    int Line() const { return m_line; }   // zero-based line index in the input

    // "0"/"1", or (ASCII case-insensitively) "F"/"FALSE"/"T"/"TRUE". Anything else sets
    // *error and gives false, or without error throws ConvertException.
    bool AsBool(bool* error = nullptr) const;
    [[noreturn]] void ThrowConvertException(const std::string& typeName) const;

private:
    std::string m_name;
    std::string m_value;
    int m_line;
};

class IniFileSection
{
public:
    class ItemNotFound : public ESS::Exception
    {
    public:
        using ESS::Exception::Exception;
    };

    explicit IniFileSection(const std::string& name) : m_name(name) {}

    const std::string& Name() const { return m_name; }
    const ManagedList<IniFileItem>& Items() const { return m_items; }

    // First item of that name, or null.
    IniFileItem* FindItem(const std::string& name) const;
    // Takes ownership of item (fatal when null); with checkDuplicates a repeated name
    // throws IniFileParseError "Duplicate item <name>" (and item is deleted).
    void AddItem(IniFileItem* item, bool checkDuplicates);
    [[noreturn]] static void ThrowItemNotFound(const std::string& name);

private:
    std::string m_name;
    ManagedList<IniFileItem> m_items;
};

// The parser's line source.
class IIniFileDataSource : public IBasicInterface
{
public:
    virtual bool Eof() const = 0;
    // Fatal at the end.
    virtual std::string ReadNextLine() = 0;
};

// INI text parsed into sections of items. Filled by one Load, then only read (any
// number of threads may read it). Syntax errors throw IniFileParseError.
class IniFile
{
public:
    class SectionNotFound : public ESS::Exception
    {
    public:
        using ESS::Exception::Exception;
    };

    struct ParseParams
    {
        std::string m_lineComment = "//";
        std::string m_blockCommentBegin = "/*";
        std::string m_blockCommentEnd = "*/";
        char m_quoteChar = '"';
        bool m_sectionsAllowed = true;
        bool m_duplicateSectionsAllowed = false;
        bool m_duplicateItemsAllowed = false;
        // Keys whose values are secrets: a parse error on such a line shows the key
        // and "<hidden>" instead of the line.
        std::vector<std::string> m_hiddenValueKeys;
    };

    // Lines of a container (begin/end over elements that conv turns into bytes).
    template<class Container, class Conv>
    class ContDataSrc : public IIniFileDataSource
    {
    public:
        ContDataSrc(const Container& lines, Conv conv)
            : m_conv(conv), m_pos(lines.begin()), m_end(lines.end()) {}
        bool Eof() const override { return m_pos == m_end; }
        std::string ReadNextLine() override
        {
            ESS_ASSERT(!Eof());
            return m_conv(*m_pos++);
        }
    private:
        Conv m_conv;
        typename Container::const_iterator m_pos, m_end;
    };

    IniFile() = default;
    IniFile(const IniFile&) = delete;
    IniFile& operator=(const IniFile&) = delete;
    virtual ~IniFile() = default;

    // Items before the first section go to the section "default"; afterwards at least
    // one section exists.
    void Load(IIniFileDataSource& source, const ParseParams& params);

    const ManagedList<IniFileSection>& Sections() const { return m_sections; }
    IniFileSection* FindSection(const std::string& name) const;
    IniFileSection* AddSection(const std::string& name, bool checkDuplicates);
    [[noreturn]] static void ThrowSectionNotFound(const std::string& name);

    // The line without comments; updates the block-comment depth. On a block-comment
    // end without an open block, error is set and the result is empty.
    static std::string StripComments(const std::string& raw, const ParseParams& params,
                                     int& blockDepth, std::string& error);
    // Empty, or an ASCII letter followed by letters, digits, "_", "-" or spaces.
    static void CheckIdentifier(const std::string& name, int line, const std::string& data);

private:
    ManagedList<IniFileSection> m_sections;
};

namespace IniFileUtils {
// message, then " at <line>; data: <data>" when line >= 0.
[[noreturn]] void ThrowParseError(const std::string& message, int line, const std::string& data);
}

// An INI file read from disk through a codec. Items are given as bytes in the local
// code page (UTF-8) when the codec is Windows-1251 (such files are read as UTF-8 when
// valid UTF-8, else as Windows-1251); with any other codec, in that codec.
// Throws IStoragable::IoError and the parser's exceptions; nothing half-loaded remains.
class QtIniFile : public IniFile
{
public:
    // Converts decoded text to bytes. Fatal for a null name ("pEncoding != 0") or one
    // Qt does not know ("m_pCodec != 0").
    class ConvertFunctor
    {
    public:
        explicit ConvertFunctor(const char* pEncoding);
        std::string operator()(const QString& text) const;
    private:
        QTextCodec* m_pCodec;
    };

    QtIniFile(const QString& path, const char* codecName, const ParseParams& params);
};

} // namespace Utils
