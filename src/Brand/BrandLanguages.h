#pragma once
#include <map>
#include <string>
#include <utility>

namespace Brand {

// A language list of the brand file: JSON {"languages": [{"name", "code", "layout"}, ...],
// "default": code}. Values are read as text (numbers in decimal).
class BrandLanguages
{
public:
    BrandLanguages() = default;
    // json holds UTF-8. Malformed JSON, a missing member or a "languages" that is not an
    // array throw Utils::JsonNode::Error. Fatal: no language ("lngCount > 0 ..."), a
    // default that no element has ("defaultOk ..."), an empty default ("!m_default.empty() ...").
    explicit BrandLanguages(const std::string& json);

    // code -> (display name, keyboard layout); the first element of a code stays.
    std::map<std::wstring, std::pair<std::wstring, std::wstring>> m_languages;
    std::wstring m_default;
};

} // namespace Brand
