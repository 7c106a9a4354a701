/*
 * Parses a JSON language list into a map keyed by code and validates it in the constructor.
 * Structural errors throw, while an empty list or an unusable default is fatal.
 */
#include "Brand/BrandLanguages.h"

#include "ESS/Assert.h"
#include "Utils/Core/JsonNode.h"
#include "Utils/Core/StringUtils.h"

namespace Brand {

BrandLanguages::BrandLanguages(const std::string& json)
{
    // The file's texts are UTF-8 here: a non-ASCII name arrives as written.
    const Utils::JsonNode root(Utils::Utf8ToUnicode(json));
    const Utils::JsonNode& languages = root[L"languages"];
    m_default = root[L"default"].AsString();
    // The first character of the node's text tells an array from an object or a plain value before
    // the loop indexes it.
    const std::wstring text = languages.ToJsonText();
    if (text.empty() || text[0] != L'[')
        ESS_THROW_MSG(Utils::JsonNode::Error, L"Node 'languages' is not an array");
    const unsigned lngCount = languages.Size();
    ESS_ASSERT(lngCount > 0 && "No language in node `languages`");
    bool defaultOk = false;
    for (unsigned i = 0; i < lngCount; ++i) {
        const Utils::JsonNode& lang = languages[i];
        const std::wstring name = lang[L"name"].AsString();
        const std::wstring code = lang[L"code"].AsString();
        const std::wstring layout = lang[L"layout"].AsString();
        if (code == m_default) defaultOk = true;
        // emplace ignores a code that is already present, so the first of two equal codes keeps
        // its name and layout.
        m_languages.emplace(code, std::make_pair(name, layout));
    }
    ESS_ASSERT(defaultOk && "invalid default data in node `languages`");
    // Reached with an empty default when some element has an empty code too, since the check above
    // then passes.
    ESS_ASSERT(!m_default.empty() && "default code not found in node `languages`");
}

} // namespace Brand
