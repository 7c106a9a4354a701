/*
 * Writes a JSON value, or a list of named members, as text in the layout and real style a
 * JsonTextFormat asks for. Value picks the form by the node's type and recurses through Object and
 * Array, and every piece is appended to one output string that Text hands over at the end. Spaced
 * has its own one-line branches, while Pretty and Compact run the same code, in which NewLine and
 * Indent write nothing for Compact. Reals go through JsonRealText, which also works on its own.
 */
#include "Utils/Core/JsonText.h"

#include <cmath>

#include <fmt/format.h>

#include "Utils/Core/StringUtils.h"

namespace Utils {

namespace {

using Layout = JsonTextFormat::Layout;

// A template because nlohmann::json and ordered_json are distinct types with the same interface.
// The format is held by reference and must outlive the writer.
template<class Json>
class Writer
{
public:
    explicit Writer(const JsonTextFormat& format) : m_format(format) {}

    using Member = std::pair<std::wstring, const Json*>;

    void Object(const std::vector<Member>& members)
    {
        if (m_format.layout == Layout::Spaced) {
            // Without this case both inner blanks would be written, giving two between the braces.
            if (members.empty()) {
                m_out += L"{ }";
                return;
            }
            m_out += L"{ ";
            for (size_t i = 0; i < members.size(); ++i) {
                if (i) m_out += L", ";
                String(members[i].first);
                m_out += L": ";
                Value(*members[i].second);
            }
            m_out += L" }";
            return;
        }
        // Shared by Compact and Pretty. The level rises after the opening brace and falls before
        // the closing one, so Pretty puts the members four blanks deeper than the brace that ends
        // them.
        m_out += L'{';
        NewLine();
        ++m_level;
        for (size_t i = 0; i < members.size(); ++i) {
            Indent();
            String(members[i].first);
            m_out += Pretty() ? L" : " : L":";
            Value(*members[i].second);
            if (i + 1 < members.size()) m_out += L',';
            NewLine();
        }
        --m_level;
        Indent();
        m_out += L'}';
    }

    void Value(const Json& v)
    {
        switch (v.type()) {
        case Json::value_t::object: {
            std::vector<Member> members;
            members.reserve(v.size());
            for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(Utf8ToUnicode(it.key()), &it.value());
            Object(members);
            break;
        }
        case Json::value_t::array: Array(v); break;
        case Json::value_t::string: String(Utf8ToUnicode(v.template get<std::string>())); break;
        case Json::value_t::boolean: m_out += v.template get<bool>() ? L"true" : L"false"; break;
        case Json::value_t::number_integer: m_out += std::to_wstring(v.template get<std::int64_t>()); break;
        // Kept apart from the signed case: a value above 9223372036854775807 fits only in the
        // unsigned type.
        case Json::value_t::number_unsigned: m_out += std::to_wstring(v.template get<std::uint64_t>()); break;
        case Json::value_t::number_float: m_out += JsonRealText(v.template get<double>(), m_format.reals); break;
        // Null lands here, and so do binary and discarded values, which have no JSON form.
        default: m_out += L"null"; break;
        }
    }

    // Moves the string out, so call it once, after the last write.
    std::wstring Text() { return std::move(m_out); }

private:
    bool Pretty() const { return m_format.layout == Layout::Pretty; }

    void Array(const Json& v)
    {
        // One array or object among the elements is enough to split this array in Pretty, even
        // with singleLineArrays. For [1,[2]] the outer array takes several lines and the inner one
        // stays as [ 2 ].
        bool composite = false;
        for (const auto& e : v) composite = composite || e.is_structured();
        const bool oneLine = m_format.layout == Layout::Spaced || (Pretty() && m_format.singleLineArrays && !composite);
        if (oneLine) {
            m_out += L"[ ";
            for (size_t i = 0; i < v.size(); ++i) {
                if (i) m_out += L", ";
                Value(v[i]);
            }
            m_out += v.empty() ? L"]" : L" ]";
            return;
        }
        m_out += L'[';
        NewLine();
        ++m_level;
        for (size_t i = 0; i < v.size(); ++i) {
            Indent();
            Value(v[i]);
            if (i + 1 < v.size()) m_out += L',';
            NewLine();
        }
        --m_level;
        Indent();
        m_out += L']';
    }

    void Escape(unsigned c) { m_out += Utf8ToUnicode(fmt::format("\\u{:04X}", c)); }

    void String(const std::wstring& s)
    {
        m_out += L'"';
        for (wchar_t wc : s) {
            const unsigned c = unsigned(wc);
            switch (wc) {
            case L'"': m_out += L"\\\""; continue;
            case L'\\': m_out += L"\\\\"; continue;
            case L'\b': m_out += L"\\b"; continue;
            case L'\f': m_out += L"\\f"; continue;
            case L'\n': m_out += L"\\n"; continue;
            case L'\r': m_out += L"\\r"; continue;
            case L'\t': m_out += L"\\t"; continue;
            default: break;
            }
            if (c < 0x20 || c == 0x7f) Escape(c);  // never raw: that would not be JSON
            else if (c < 0x80 || !m_format.escapeNonAscii) m_out += wc;
            else if (c > 0xFFFF) {
                const unsigned v = c - 0x10000;
                Escape(0xD800 + (v >> 10));
                Escape(0xDC00 + (v & 0x3FF));
            } else Escape(c);
        }
        m_out += L'"';
    }

    void NewLine()
    {
        if (Pretty()) m_out += L'\n';
    }
    void Indent()
    {
        if (Pretty()) m_out.append(size_t(m_level) * 4, L' ');
    }

    const JsonTextFormat& m_format;
    int m_level = 0;
    std::wstring m_out;
};

} // namespace

std::wstring JsonRealText(double d, JsonTextFormat::Reals reals)
{
    if (!std::isfinite(d)) return L"null";
    using Reals = JsonTextFormat::Reals;
    if (reals == Reals::Shortest) return Utf8ToUnicode(fmt::format("{:.17g}", d));
    if (reals == Reals::AllDigits) return Utf8ToUnicode(fmt::format("{:#.17g}", d));
    // The # flag keeps the point and the trailing zeros, so 1.5 arrives below as 1.500000000000000
    // and is cut to 1.5.
    std::string s = fmt::format("{:#.16g}", d);
    const size_t exp = s.find_first_of("eE");
    // The exponent is set aside so that its own zeros survive the trimming: 1e20 is
    // 1.000000000000000e+20, whose mantissa is cut to 1.0 and rejoined as 1.0e+20.
    std::string mant = s.substr(0, exp), tail = exp == std::string::npos ? "" : s.substr(exp);
    const size_t dot = mant.find('.');
    if (dot != std::string::npos) {
        size_t last = mant.find_last_not_of('0');
        if (last == dot) last = dot + 1;  // keep one digit after the point
        mant.erase(last + 1);
    }
    return Utf8ToUnicode(mant + tail);
}

std::wstring JsonToText(const nlohmann::json& value, const JsonTextFormat& format)
{
    Writer<nlohmann::json> w(format);
    w.Value(value);
    return w.Text();
}

// Members come out in insertion order here, whereas nlohmann::json iterates its keys sorted.
std::wstring JsonToText(const nlohmann::ordered_json& value, const JsonTextFormat& format)
{
    Writer<nlohmann::ordered_json> w(format);
    w.Value(value);
    return w.Text();
}

std::wstring JsonMembersToText(const std::vector<std::pair<std::wstring, nlohmann::ordered_json>>& members,
                               const JsonTextFormat& format)
{
    Writer<nlohmann::ordered_json> w(format);
    std::vector<Writer<nlohmann::ordered_json>::Member> list;
    list.reserve(members.size());
    // Only pointers to the values are taken, which stay valid because the caller's vector outlives
    // the writer.
    for (const auto& [name, value] : members) list.emplace_back(name, &value);
    // Goes straight to Object, since collecting the members in a JSON object first would merge
    // repeated names.
    w.Object(list);
    return w.Text();
}

} // namespace Utils
