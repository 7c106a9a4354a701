/*
 * Parses INI text into sections that own their items. Load pulls lines from an IIniFileDataSource,
 * lets StripComments cut the comments, then either opens a section or hands an item from MakeItem
 * to the current one. Load keeps the block comment depth and passes it by reference, since a block
 * may span lines. Syntax errors leave through ThrowParseError. QtIniFile feeds the same parser
 * from a file on disk and does all its work in the constructor.
 */
#include "Utils/Core/IniFile.h"

#include <QTextCodec>

#include "ESS/Assert.h"
#include "Utils/Core/StringList.h"
#include "Utils/Core/StringUtils.h"
#include "Utils/Core/TextCodecs.h"

namespace Utils {

namespace {

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

std::unique_ptr<IniFileItem> MakeItem(const std::string& text, int line, char quoteChar)
{
    // Without '=' eq is npos, so the whole line becomes the name and the value stays empty. Only
    // the first '=' splits: a=b=c gives the value b=c.
    const size_t eq = text.find('=');
    std::string name = Trim(text.substr(0, eq));
    std::string value = eq == std::string::npos ? std::string() : Trim(text.substr(eq + 1));
    // The size check keeps a lone quote character, which is both front and back, from being
    // stripped. Only the outer pair goes, and blanks inside it survive because trimming came
    // first.
    if (value.size() >= 2 && value.front() == quoteChar && value.back() == quoteChar)
        value = value.substr(1, value.size() - 2);
    return std::make_unique<IniFileItem>(name, value, line);
}

// The line as an error message may show it: a line of a secret key loses its value.
std::string ShownData(const std::string& raw, const IniFile::ParseParams& params)
{
    if (params.m_hiddenValueKeys.empty()) return raw;
    const std::string name = Trim(raw.substr(0, raw.find('=')));
    for (const auto& key : params.m_hiddenValueKeys)
        if (name == key) return key + " = <hidden>";
    return raw;
}

} // namespace

void IniFileUtils::ThrowParseError(const std::string& message, int line, const std::string& data)
{
    std::string text = message;
    if (line >= 0) text += " at " + std::to_string(line) + "; data: " + data;
    ESS_THROW_MSG(IniFileParseError, LocaleStringToUnicode(text));
}

// ---- items and sections

bool IniFileItem::AsBool(bool* error) const
{
    if (error) *error = false;
    if (m_value == "0") return false;
    if (m_value == "1") return true;
    const std::string up = UpCaseCopy(m_value);
    if (up == "FALSE" || up == "F") return false;
    if (up == "TRUE" || up == "T") return true;
    if (error)
    {
        *error = true;
        return false;
    }
    ThrowConvertException("bool");
}

void IniFileItem::ThrowConvertException(const std::string& typeName) const
{
    ESS_THROW_MSG(ConvertException,
                  LocaleStringToUnicode("Can't convert item's " + m_name + " value " + m_value + " to " +
                                        typeName + " in line " + std::to_string(m_line)));
}

IniFileItem* IniFileSection::FindItem(const std::string& name) const
{
    for (IniFileItem* item : m_items)
        if (item->Name() == name) return item;
    return nullptr;
}

void IniFileSection::AddItem(IniFileItem* pItem, bool checkDuplicates)
{
    ESS_ASSERT(pItem != 0);
    // Ownership is taken before the duplicate check, so that its throw frees the item.
    std::unique_ptr<IniFileItem> item(pItem);
    // Line -1 leaves position and data out of the message, as neither is known here.
    if (checkDuplicates && FindItem(item->Name()))
        IniFileUtils::ThrowParseError("Duplicate item " + item->Name(), -1, "");
    m_items.Add(item.release());
}

void IniFileSection::ThrowItemNotFound(const std::string& name)
{
    ESS_THROW_MSG(ItemNotFound, LocaleStringToUnicode("Item not found, name " + name));
}

// ---- the file

IniFileSection* IniFile::FindSection(const std::string& name) const
{
    for (IniFileSection* s : m_sections)
        if (s->Name() == name) return s;
    return nullptr;
}

IniFileSection* IniFile::AddSection(const std::string& name, bool checkDuplicates)
{
    if (checkDuplicates && FindSection(name))
        IniFileUtils::ThrowParseError("Duplicate section, name " + name, -1, "");
    // The new section stays with the unique_ptr until the list has it, so a bad name frees it and
    // leaves the file unchanged.
    auto section = std::make_unique<IniFileSection>(name);
    CheckIdentifier(name, -1, "");
    m_sections.Add(section.get());
    return section.release();
}

void IniFile::ThrowSectionNotFound(const std::string& name)
{
    ESS_THROW_MSG(SectionNotFound, LocaleStringToUnicode("Section not found, name " + name));
}

void IniFile::CheckIdentifier(const std::string& name, int line, const std::string& data)
{
    // An empty name passes, so "[]" opens a section with no name.
    if (name.empty()) return;
    bool ok = IsAsciiLetter(name[0]);
    for (size_t i = 1; ok && i < name.size(); ++i)
    {
        const char c = name[i];
        ok = IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_' || c == '-' || c == ' ';
    }
    if (!ok) IniFileUtils::ThrowParseError("Bad identificator " + name, line, data);
}

std::string IniFile::StripComments(const std::string& raw, const ParseParams& params,
                                   int& blockDepth, std::string& error)
{
    // The extra space lets a closing marker at the very end of the line be seen.
    const std::string s = Trim(raw) + " ";
    const std::string& lc = params.m_lineComment;
    const std::string& bb = params.m_blockCommentBegin;
    const std::string& be = params.m_blockCommentEnd;
    int quotes = 0;
    std::string out;
    for (size_t p = 0; p < s.size(); ++p)
    {
        // Markers count only outside quotes, that is while the number of quote characters so far
        // is even. The count starts anew with each line.
        if (s[p] == params.m_quoteChar) ++quotes;
        if (quotes % 2 == 0)
        {
            if (s.compare(p, bb.size(), bb) == 0) ++blockDepth;
            if (p >= be.size() && s.compare(p - be.size(), be.size(), be) == 0)
            {
                if (blockDepth < 1)
                {
                    error = "Can't close global comment";
                    return {};
                }
                --blockDepth;
            }
            if (s.compare(p, lc.size(), lc) == 0) break;
        }
        if (blockDepth < 1) out += s[p];
    }
    return Trim(out);
}

void IniFile::Load(IIniFileDataSource& source, const ParseParams& params)
{
    // An empty marker would match at every position; an empty line comment marker would blank
    // every line.
    ESS_ASSERT(!params.m_lineComment.empty() && !params.m_blockCommentBegin.empty() &&
               !params.m_blockCommentEnd.empty());
    IniFileSection* current = nullptr;
    int depth = 0;
    int line = -1;
    while (!source.Eof())
    {
        const std::string raw = source.ReadNextLine();
        ++line;
        std::string error;
        const std::string text = StripComments(raw, params, depth, error);
        if (!error.empty()) IniFileUtils::ThrowParseError(error, line, ShownData(raw, params));
        if (text.empty()) continue;

        if (text[0] == '[')
        {
            if (!params.m_sectionsAllowed) IniFileUtils::ThrowParseError("Sections not allowed", line, raw);
            if (text.back() != ']') IniFileUtils::ThrowParseError("Bad section syntax", line, raw);
            // A lone "[" has failed the test above, so the text has at least two characters and
            // size() - 2 cannot wrap.
            current = AddSection(text.substr(1, text.size() - 2), !params.m_duplicateSectionsAllowed);
            continue;
        }
        // This implicit section is an ordinary one: a later [default] is a duplicate and throws
        // unless duplicate sections are allowed.
        if (!current) current = AddSection("default", true);
        current->AddItem(MakeItem(text, line, params.m_quoteChar).release(),
                         !params.m_duplicateItemsAllowed);
    }
    if (m_sections.IsEmpty()) AddSection("default", true);
}

// ---- from disk

QtIniFile::ConvertFunctor::ConvertFunctor(const char* pEncoding)
{
    ESS_ASSERT(pEncoding != 0);
    // Qt owns the codec, so the functor keeps a plain pointer, and copies of the functor may share
    // it.
    m_pCodec = QTextCodec::codecForName(pEncoding);
    ESS_ASSERT(m_pCodec != 0);
}

std::string QtIniFile::ConvertFunctor::operator()(const QString& text) const
{
    const QByteArray bytes = m_pCodec->fromUnicode(text);
    return std::string(bytes.constData());
}

QtIniFile::QtIniFile(const QString& path, const char* codecName, const ParseParams& params)
{
    StringList lines;
    lines.LoadFromFile(path, codecName);
    // Windows-1251 is the Windows programs' local code page; here the local one is UTF-8.
    ConvertFunctor conv(IsWindows1251(codecName) ? Codecs::Utf8 : codecName);
    // src holds iterators into lines, so lines must stay alive and unchanged until Load returns.
    ContDataSrc<QStringList, ConvertFunctor> src(lines, conv);
    Load(src, params);
}

} // namespace Utils
