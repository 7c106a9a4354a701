#pragma once
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>

#include <boost/lexical_cast.hpp>
#include <boost/optional.hpp>

#include "ESS/Exception.h"
#include "Utils/Core/StringUtils.h"

// The one failure of every lexical cast: "Can't cast '<from>' -> '<to>', value '<v>': <reason>".
class BadLexicalCast : public ESS::Exception
{
public:
    using ESS::Exception::Exception;
};

// Raises a BadLexicalCast (no attachment) through the hook chain.
[[noreturn]] void ThrowBadLexicalCast(const std::wstring& message, const ESS::CppLocation& where);

std::wstring FormatLexicalCastError(const std::string& reason, const std::wstring& valueText,
                                    const std::string& sourceTypeName,
                                    const std::string& targetTypeName);

// "0", "F", "FALSE", "f", "false", "False" / "1", "T", "TRUE", "t", "true", "True", exactly;
// empty for anything else.
boost::optional<bool> ParseBoolText(const std::string& text);

namespace LexicalCastDetails {

// The names the failure message shows (fixed, so they read the same on every platform).
template<class T> struct TypeName;
#define KT_LEXICAL_TYPE_NAME(T, name) \
    template<> struct TypeName<T> { static const char* Get() { return name; } }
KT_LEXICAL_TYPE_NAME(int, "int");
KT_LEXICAL_TYPE_NAME(unsigned int, "unsigned int");
KT_LEXICAL_TYPE_NAME(long, "long");
KT_LEXICAL_TYPE_NAME(short, "short");
KT_LEXICAL_TYPE_NAME(unsigned short, "unsigned short");
KT_LEXICAL_TYPE_NAME(unsigned char, "unsigned char");
KT_LEXICAL_TYPE_NAME(bool, "bool");
KT_LEXICAL_TYPE_NAME(float, "float");
KT_LEXICAL_TYPE_NAME(double, "double");
KT_LEXICAL_TYPE_NAME(std::uint64_t, "unsigned __int64");
KT_LEXICAL_TYPE_NAME(std::string,
    "class std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> >");
KT_LEXICAL_TYPE_NAME(std::wstring,
    "class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class std::allocator<wchar_t> >");
#undef KT_LEXICAL_TYPE_NAME

// The pairs (To, From) that exist; no other pair compiles.
template<class To, class From> struct Supported : std::false_type {};
#define KT_LEXICAL_PAIR(To, From) template<> struct Supported<To, From> : std::true_type {}
KT_LEXICAL_PAIR(std::wstring, int);
KT_LEXICAL_PAIR(std::wstring, unsigned int);
KT_LEXICAL_PAIR(std::wstring, std::uint64_t);
KT_LEXICAL_PAIR(std::wstring, double);
KT_LEXICAL_PAIR(std::string, int);
KT_LEXICAL_PAIR(std::string, long);
KT_LEXICAL_PAIR(std::string, unsigned int);
KT_LEXICAL_PAIR(std::string, unsigned short);
KT_LEXICAL_PAIR(std::string, unsigned char);
KT_LEXICAL_PAIR(std::string, bool);
KT_LEXICAL_PAIR(std::string, double);
KT_LEXICAL_PAIR(std::string, std::string);
KT_LEXICAL_PAIR(int, std::string);
KT_LEXICAL_PAIR(long, std::string);
KT_LEXICAL_PAIR(short, std::string);
KT_LEXICAL_PAIR(unsigned int, std::string);
KT_LEXICAL_PAIR(unsigned short, std::string);
KT_LEXICAL_PAIR(unsigned int, std::wstring);
KT_LEXICAL_PAIR(bool, std::string);
KT_LEXICAL_PAIR(double, std::string);
KT_LEXICAL_PAIR(float, std::string);
#undef KT_LEXICAL_PAIR

template<class To, class From>
To Convert(const From& value)
{
    if constexpr (std::is_same_v<To, bool>) {
        boost::optional<bool> b = ParseBoolText(value);
        if (!b) throw boost::bad_lexical_cast();
        return *b;
    } else if constexpr (std::is_same_v<To, long>) {
        // long is 32-bit in the system's texts and protocols, whatever the platform's long.
        return long(boost::lexical_cast<std::int32_t>(value));
    } else {
        return boost::lexical_cast<To>(value);
    }
}

// The source value as the failure message shows it.
template<class From>
std::wstring ValueText(const From& value)
{
    if constexpr (std::is_same_v<From, std::wstring>) {
        return value;
    } else if constexpr (std::is_same_v<From, std::string>) {
        return Utils::Widen(value);
    } else {
        std::wostringstream s;
        if constexpr (std::is_same_v<From, unsigned char>) s << unsigned(value);
        else s << value;
        return s.str();
    }
}

} // namespace LexicalCastDetails

// Converts value or raises BadLexicalCast (through the hook chain). Integers: optional
// sign, decimal digits only, range-checked (an unsigned target takes "-n" modulo 2^N);
// floating: boost's rules plus inf/nan words; bool: ParseBoolText.
template<class To, class From>
To LexicalCastImpl(const From& value)
{
    static_assert(LexicalCastDetails::Supported<To, From>::value, "no such lexical cast");
    try {
        return LexicalCastDetails::Convert<To>(value);
    } catch (const boost::bad_lexical_cast& e) {
        ThrowBadLexicalCast(
            FormatLexicalCastError(e.what(), LexicalCastDetails::ValueText(value),
                                   LexicalCastDetails::TypeName<From>::Get(),
                                   LexicalCastDetails::TypeName<To>::Get()),
            ESS_HERE);
    }
}

// As LexicalCastImpl, but a failure returns the fallback when it is set. The hooks see
// the failure either way.
template<class To, class From>
To LexicalCast(const From& value, const boost::optional<To>& fallback = boost::optional<To>())
{
    try {
        return LexicalCastImpl<To>(value);
    } catch (const BadLexicalCast&) {
        if (fallback) return *fallback;
        throw;
    }
}

namespace Utils {

using ::LexicalCast;
using ::LexicalCastImpl;

// The value written into a wide string stream with default flags; never fails. Small
// unsigned integers print as numbers, never as characters.
template<class T>
std::wstring StreamToWString(const T& value)
{
    static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, "numbers only");
    std::wostringstream s;
    if constexpr (std::is_same_v<T, unsigned char> || std::is_same_v<T, unsigned short>)
        s << unsigned(value);
    else
        s << value;
    return s.str();
}

} // namespace Utils
