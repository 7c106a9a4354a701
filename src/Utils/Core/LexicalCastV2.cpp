/*
 * Holds the parts of the lexical casts that need no template: raising the error, wording its
 * message and matching the bool texts.
 */
#include "Utils/Core/LexicalCastV2.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

void ThrowBadLexicalCast(const std::wstring& message, const ESS::CppLocation& where)
{
    ESS::Throw<BadLexicalCast>(BadLexicalCast(message, where));
}

std::wstring FormatLexicalCastError(const std::string& reason, const std::wstring& valueText,
                                    const std::string& sourceTypeName,
                                    const std::string& targetTypeName)
{
    return fmt::format(L"Can't cast '{}' -> '{}', value '{}': {}", Utils::Widen(sourceTypeName),
                       Utils::Widen(targetTypeName), valueText, Utils::Widen(reason));
}

// Compares the whole text, without trimming or folding case, so " 1", "tRUE" and an empty string
// give none, which Convert turns into boost::bad_lexical_cast.
boost::optional<bool> ParseBoolText(const std::string& text)
{
    static const char* const falseTexts[] = {"0", "F", "FALSE", "f", "false", "False"};
    static const char* const trueTexts[] = {"1", "T", "TRUE", "t", "true", "True"};
    for (const char* t : falseTexts)
        if (text == t) return false;
    for (const char* t : trueTexts)
        if (text == t) return true;
    return boost::none;
}
