#pragma once
// Typed look-up of one key of a text options map.
#include <map>
#include <string>

#include <boost/optional.hpp>

#include "ESS/Assert.h"
#include "ESS/CppLocation.h"
#include "Utils/Core/LexicalCastV2.h"
#include "Utils/Core/StringUtils.h"

namespace Utils {

using OptionsMap = std::map<std::string, std::string>;

// Empty when the key is absent (exact, case-sensitive match); the converted value
// when it converts. A value that does not convert is fatal with assertOnError
// ("Exception for value '<key>' <conversion text>"), else empty.
template<class T>
boost::optional<T> Extract(const OptionsMap& map, const std::string& key, bool assertOnError)
{
    const auto i = map.find(key);
    if (i == map.end()) return boost::none;
    try {
        return LexicalCastImpl<T>(i->second);
    } catch (const BadLexicalCast& e) {
        const std::wstring msg = L"Exception for value '" + LocaleStringToUnicode(key) + L"' " + e.FullText();
        if (assertOnError) ESS::FailAssertion(msg, ESS_HERE);
        return boost::none;
    }
}

} // namespace Utils
