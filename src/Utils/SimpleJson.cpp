/*
 * Builds JSON objects from named values and writes them as wide text. A JsonObject keeps its
 * members in a vector in the order they were added, and ToText hands that vector to a fresh
 * Writer, which walks nested values recursively and appends to one string. Strings and names
 * inside a JsonValue are UTF-8 and are widened on the way out, while the top-level names are wide
 * already. The nesting level drives the indentation, so each increment needs its decrement.
 */
#include "Utils/SimpleJson.h"

#include <cmath>

#include <fmt/format.h>

#include "Utils/StringUtils.h"

namespace Utils {

namespace {

class Writer
{
public:
    // Asking for single-line arrays also switches pretty printing on for the whole document, and
    // RawUtf8 cancels AlwaysEscapeNonAscii when both are given.
    explicit Writer(unsigned options)
        : m_pretty(options & (JsonObject::PrettyPrint | JsonObject::SingleLineArrays)),
          m_singleLineArrays(options & JsonObject::SingleLineArrays),
          m_rawUtf8(options & JsonObject::RawUtf8),
          m_escNonAscii((options & JsonObject::AlwaysEscapeNonAscii) && !(options & JsonObject::RawUtf8)),
          m_removeZeros(options & JsonObject::RemoveTrailingZeros) {}

    // Writes the top-level object straight from the vector, not from a JsonValue, which keeps
    // insertion order and repeated names.
    void Members(const std::vector<std::pair<std::wstring, JsonValue>>& members)
    {
        m_out += L'{';
        NewLine();
        ++m_level;
        for (size_t i = 0; i < members.size(); ++i)
        {
            Member(members[i].first, members[i].second);
            if (i + 1 < members.size()) m_out += L',';
            NewLine();
        }
        --m_level;
        Indent();
        m_out += L'}';
    }

    void Value(const JsonValue& v)
    {
        switch (v.type())
        {
        case JsonValue::value_t::object:
        {
            m_out += L'{';
            NewLine();
            ++m_level;
            size_t i = 0;
            for (auto it = v.begin(); it != v.end(); ++it, ++i)
            {
                Member(Utf8ToUnicode(it.key()), it.value());
                if (i + 1 < v.size()) m_out += L',';
                NewLine();
            }
            --m_level;
            Indent();
            m_out += L'}';
            break;
        }
        case JsonValue::value_t::array: Array(v); break;
        case JsonValue::value_t::string: String(Utf8ToUnicode(v.get<std::string>())); break;
        case JsonValue::value_t::boolean: m_out += v.get<bool>() ? L"true" : L"false"; break;
        case JsonValue::value_t::number_integer: m_out += std::to_wstring(v.get<std::int64_t>()); break;
        // Kept apart from the signed case because values above 2^63 - 1 do not fit int64_t.
        case JsonValue::value_t::number_unsigned: m_out += std::to_wstring(v.get<std::uint64_t>()); break;
        case JsonValue::value_t::number_float: Real(v.get<double>()); break;
        default: m_out += L"null"; break;
        }
    }

    std::wstring Text() const { return m_out; }

private:
    void Member(const std::wstring& name, const JsonValue& v)
    {
        Indent();
        String(name);
        if (m_pretty) m_out += L' ';
        m_out += L':';
        if (m_pretty) m_out += L' ';
        Value(v);
    }

    void Array(const JsonValue& v)
    {
        // One nested object or array is enough to send the whole array to the multi-line form.
        bool composite = false;
        for (const auto& e : v) composite = composite || e.is_structured();
        if (m_singleLineArrays && !composite)
        {
            m_out += L"[ ";
            for (size_t i = 0; i < v.size(); ++i)
            {
                if (i) m_out += L", ";
                Value(v[i]);
            }
            // The opening already ended in a space, so an empty array gives "[ ]" and the values 1
            // and 2 give "[ 1, 2 ]".
            m_out += v.empty() ? L"]" : L" ]";
            return;
        }
        m_out += L'[';
        NewLine();
        ++m_level;
        for (size_t i = 0; i < v.size(); ++i)
        {
            Indent();
            Value(v[i]);
            if (i + 1 < v.size()) m_out += L',';
            NewLine();
        }
        --m_level;
        Indent();
        m_out += L']';
    }

    void Real(double d)
    {
        if (!std::isfinite(d)) { m_out += L"null"; return; }   // JSON has no NaN or infinity
        // 17 significant digits identify every double, but 0.1 then reads 0.10000000000000001.
        // With 16 it is 0.1000000000000000, trimmed below to 0.1, at the price that neighbouring
        // doubles may read alike. The # keeps the point and the zeros.
        std::string s = m_removeZeros ? fmt::format("{:#.16g}", d) : fmt::format("{:#.17g}", d);
        if (m_removeZeros)
        {
            // The exponent is set aside first so that its own zeros survive: 1.000000000000000e+20
            // becomes 1.0e+20.
            size_t exp = s.find_first_of("eE");
            std::string mant = s.substr(0, exp), tail = exp == std::string::npos ? "" : s.substr(exp);
            size_t dot = mant.find('.');
            if (dot != std::string::npos)
            {
                size_t last = mant.find_last_not_of('0');
                if (last == dot) last = dot + 1;   // keep one digit after the point
                mant.erase(last + 1);
            }
            s = mant + tail;
        }
        m_out += Utf8ToUnicode(s);
    }

    void Escape(unsigned c)
    {
        m_out += Utf8ToUnicode(fmt::format("\\u{:04X}", c));
    }

    void String(const std::wstring& s)
    {
        m_out += L'"';
        for (wchar_t wc : s)
        {
            const unsigned c = unsigned(wc);
            switch (wc)
            {
            case L'"': m_out += L"\\\""; continue;
            case L'\\': m_out += L"\\\\"; continue;
            case L'\b': m_out += L"\\b"; continue;
            case L'\f': m_out += L"\\f"; continue;
            case L'\n': m_out += L"\\n"; continue;
            case L'\r': m_out += L"\\r"; continue;
            case L'\t': m_out += L"\\t"; continue;
            default: break;
            }
            if (c < 0x20 || c == 0x7f) Escape(c);   // never raw: that would not be JSON
            else if (c < 0x80 || !m_escNonAscii) m_out += wc;
            else if (c > 0xFFFF)
            {
                // An escape holds 16 bits, so a larger code point needs a surrogate pair: for
                // U+1F600 v is 0xF600, its upper part 0x3D gives D83D and its lower ten bits 0x200
                // give DE00.
                const unsigned v = c - 0x10000;
                Escape(0xD800 + (v >> 10));
                Escape(0xDC00 + (v & 0x3FF));
            }
            else Escape(c);
        }
        m_out += L'"';
    }

    void NewLine() { if (m_pretty) m_out += L'\n'; }
    void Indent() { if (m_pretty) m_out.append(size_t(m_level) * 4, L' '); }

    bool m_pretty, m_singleLineArrays, m_rawUtf8, m_escNonAscii, m_removeZeros;
    int m_level = 0;
    std::wstring m_out;
};

} // namespace

JsonObject::JsonObject(const JsonValue& value)
{
    // Comes before the loop because only an object has keys to read.
    CheckType(value);
    for (auto it = value.begin(); it != value.end(); ++it)
        m_members.emplace_back(Utf8ToUnicode(it.key()), it.value());
}

void JsonObject::CheckType(const JsonValue& value) const
{
    if (!value.is_object()) ESS_THROW_MSG(JsonError, L"Not an object.");
}

// Existing names are not looked up: adding one twice writes it twice.
void JsonObject::Add(const std::wstring& name, const JsonValue& value)
{
    m_members.emplace_back(name, value);
}

void JsonObject::Add(const std::wstring& name, const std::wstring& value)
{
    m_members.emplace_back(name, JsonValue(UnicodeToUtf8(value)));
}

void JsonObject::Add(const std::wstring& name, const JsonObject& value)
{
    JsonValue obj = JsonValue::object();
    // Keyed assignment, unlike the member vector, holds one value per name, so a name repeated in
    // the nested object keeps its last value. This is a copy: later additions to the nested object
    // do not show here.
    for (const auto& [n, v] : value.m_members) obj[UnicodeToUtf8(n)] = v;
    m_members.emplace_back(name, obj);
}

std::wstring JsonObject::ToText(unsigned options) const
{
    Writer w(options);
    w.Members(m_members);
    return w.Text();
}

} // namespace Utils
