#pragma once
// Look-ups in the brand files that must succeed: a missing section or item throws the
// ini file's own error.
#include <string>

#include "Utils/Core/IniFile.h"

namespace Brand {

inline const Utils::IniFileSection& RequiredSection(const Utils::IniFile& file, const std::string& name)
{
    const Utils::IniFileSection* s = file.FindSection(name);
    if (!s) Utils::IniFile::ThrowSectionNotFound(name);
    return *s;
}

inline const Utils::IniFileItem& RequiredItem(const Utils::IniFileSection& section, const std::string& key)
{
    const Utils::IniFileItem* item = section.FindItem(key);
    if (!item) Utils::IniFileSection::ThrowItemNotFound(key);
    return *item;
}

} // namespace Brand
