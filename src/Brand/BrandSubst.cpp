/*
 * Keeps a map from tokens such as "<OS>" to values and replaces them in texts. Load expands values
 * while filling the map, so an item can use those before it; Substitute then works on the finished
 * entries.
 */
#include "Brand/BrandSubst.h"

#include "ESS/Assert.h"
#include "Platform/OsVersion.h"
#include "Utils/Core/IniFile.h"
#include "Utils/Core/StringUtils.h"

namespace Brand {

void BrandSubst::AddSubst(const std::wstring& key, const std::wstring& value, bool substituteValue)
{
    m_entries[L"<" + key + L">"] = substituteValue ? Substitute(value) : value;
}

void BrandSubst::AddSubst(const std::string& key, const std::string& value, bool substituteValue)
{
    AddSubst(Utils::Utf8ToUnicode(key), Utils::Utf8ToUnicode(value), substituteValue);
}

void BrandSubst::AddOSSubst(int osType)
{
    switch (osType) {
    case 0: AddSubst(std::wstring(L"OS"), std::wstring(L"Windows"), false); break;
    case 1: AddSubst(std::wstring(L"OS"), std::wstring(L"Mac"), false); break;
    case 2: AddSubst(std::wstring(L"OS"), std::wstring(L"Linux"), false); break;
    default: ESS_HALT(L"Unknown OS type.");
    }
}

void BrandSubst::AddOSSubst() { AddOSSubst(Platform::GetOsVersion().osType); }

void BrandSubst::Load(const Utils::IniFile& file)
{
    Clear();
    // Added first so that the items of "Subst" can use "<OS>"; an item named "OS" would replace
    // it.
    AddOSSubst();
    const Utils::IniFileSection* section = file.FindSection("Subst");
    if (!section) Utils::IniFile::ThrowSectionNotFound("Subst");
    for (const Utils::IniFileItem* item : section->Items()) AddSubst(item->Name(), item->Value(), true);
}

std::wstring BrandSubst::Substitute(const std::wstring& text, const ValueFilter& filter) const
{
    if (text.find(L'<') == std::wstring::npos) return text;
    std::wstring result = text;
    // Later tokens also apply to text inserted by earlier ones: a "<B>" inside the value of "<A>"
    // is expanded, an "<A>" inside the value of "<B>" stays.
    for (const auto& [token, entryValue] : m_entries) {
        const std::wstring* value = &entryValue;
        std::wstring filtered;
        if (!filter.empty()) {
            // Runs for each entry, whether or not its token occurs in the text.
            filtered = filter(entryValue);
            if (!filtered.empty()) value = &filtered;
        }
        size_t pos = 0;
        while ((pos = result.find(token, pos)) != std::wstring::npos) {
            result.replace(pos, token.size(), *value);
            // Skips the inserted value; a value containing its own token would otherwise loop
            // forever.
            pos += value->size();
        }
    }
    return result;
}

std::wstring BrandSubst::SubstituteLocked(std::recursive_mutex& mutex, const std::wstring& text,
                                          const ValueFilter& filter) const
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return Substitute(text, filter);
}

} // namespace Brand
