/*
 * Keeps the output directions in the order they were added, refuses duplicates by a linear search
 * on the name, and describes the set as text. The description asks each formatter and device for
 * its own state, so it shows their condition at the time of the call.
 */
#include "KtLogV2/KtLogDirectionsV2.h"

#include <typeinfo>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "ESS/Assert.h"
#include "Platform/Base/TypeName.h"
#include "Utils/Core/StringUtils.h"

namespace KtLogV2 {

namespace {

// The bare class name of the object's most derived type, without any namespace.
template<class T>
std::wstring Part(T& object, const std::wstring& text)
{
    // KtLogV2::DevNull becomes DevNull.
    std::string name = Platform::CleanTypeName(typeid(object).name());
    const std::size_t pos = name.rfind("::");
    if (pos != std::string::npos) name = name.substr(pos + 2);
    std::wstring part = Utils::LocaleStringToUnicode(name);
    if (!text.empty()) part += L" '" + text + L"'";
    return part;
}

} // namespace

void LogDirections::Add(const Direction& dir)
{
    ESS_ASSERT(dir.Valid());
    if (Find(dir.m_id) != m_items.end())
        ESS_HALT(L"Dublicate direction: " + Utils::LocaleStringToUnicode(dir.m_id));
    m_items.push_back(dir);
}

LogDirections::Items::iterator LogDirections::Find(const std::string& id)
{
    for (auto it = m_items.begin(); it != m_items.end(); ++it)
        if (it->m_id == id) return it;
    return m_items.end();
}

LogDirections::Items::const_iterator LogDirections::Find(const std::string& id) const
{
    // The cast only reuses the search above, which changes nothing.
    return const_cast<LogDirections*>(this)->Find(id);
}

std::wstring LogDirections::ToText(const Direction& dir)
{
    // Both pointers are dereferenced, so the direction must be valid; Add ensures this, but direct
    // edits of m_items do not.
    return fmt::format(L"id '{}'; formatter {}; device {}", Utils::LocaleStringToUnicode(dir.m_id),
                       Part(*dir.m_formatter, dir.m_formatter->State()),
                       Part(*dir.m_device, dir.m_device->Describe()));
}

std::wstring LogDirections::ToText() const
{
    std::wstring text;
    for (std::size_t i = 0; i < m_items.size(); ++i) {
        if (i) text += L"\n";
        text += ToText(m_items[i]);
    }
    return text;
}

} // namespace KtLogV2
