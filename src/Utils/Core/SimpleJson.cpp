/*
 * Keeps a JSON object as a list of wide-string names with values and turns it into text: the
 * constructor and Add fill m_members, and ToText maps its option bits to a JsonTextFormat for
 * JsonMembersToText.
 */
#include "Utils/Core/SimpleJson.h"

#include "Utils/Core/JsonText.h"
#include "Utils/Core/StringUtils.h"

namespace Utils {

JsonObject::JsonObject(const JsonValue& value)
{
    CheckType(value);
    for (auto it = value.begin(); it != value.end(); ++it)
        m_members.emplace_back(Utf8ToUnicode(it.key()), it.value());
}

void JsonObject::CheckType(const JsonValue& value) const
{
    if (!value.is_object()) ESS_THROW_MSG(JsonError, L"Not an object.");
}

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
    // Assigning by key means that of equal names in value the last one wins, whereas Add itself
    // appends without looking for an equal name.
    for (const auto& [n, v] : value.m_members) obj[UnicodeToUtf8(n)] = v;
    m_members.emplace_back(name, obj);
}

std::wstring JsonObject::ToText(unsigned options) const
{
    JsonTextFormat f;
    // SingleLineArrays turns on the pretty layout by itself, without PrettyPrint.
    if (options & (PrettyPrint | SingleLineArrays)) f.layout = JsonTextFormat::Layout::Pretty;
    f.singleLineArrays = options & SingleLineArrays;
    f.reals = (options & RemoveTrailingZeros) ? JsonTextFormat::Reals::TrimmedZeros : JsonTextFormat::Reals::AllDigits;
    // RawUtf8 overrides AlwaysEscapeNonAscii when both are set.
    f.escapeNonAscii = (options & AlwaysEscapeNonAscii) && !(options & RawUtf8);
    return JsonMembersToText(m_members, f);
}

} // namespace Utils
