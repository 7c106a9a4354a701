/*
 * Turns the section "Brands" and the sections of the brands it lists into BrandItem objects, then
 * finds them by name or country. BrandItems::Load reads the list, lets each item fetch its keys
 * through GetBrandItem and makes the first listed brand current through Set. The caller must fill
 * m_commonLanguages beforehand, since its size limits the brands' own lists. m_brands owns the
 * items, and m_pCurBrand merely points at one of them.
 */
#include "Brand/BrandItems.h"
#include "Brand/BrandIni.h"

#include "ESS/Assert.h"
#include "Utils/Core/IniFile.h"
#include "Utils/Core/LexicalCastV2.h"
#include "Utils/Core/ManagedList.h"
#include "Utils/Core/StringUtils.h"

namespace Brand {

// The table drives both the loading below and the tokens of the current substitution set. A new
// row therefore makes its key required for every brand and also defines the token "<key>".
const std::vector<BrandItem::UrlKey>& BrandItem::UrlKeys()
{
    static const std::vector<UrlKey> keys = {
        {"URLCtaJsonUpdate", &BrandItem::m_urlCtaJsonUpdate},
        {"URLForgotPassword", &BrandItem::m_urlForgotPassword},
        {"URLPlatformServer", &BrandItem::m_urlPlatformServer},
        {"URLSupport", &BrandItem::m_urlSupport},
        {"URLUpdateServer", &BrandItem::m_urlUpdateServer},
        {"URLUserGuide", &BrandItem::m_urlUserGuide},
    };
    return keys;
}

// An item found in the brand's section wins even when its value is empty, so a brand can blank out
// a common value. The result belongs to file and is not null, which lets callers dereference it
// unchecked.
const Utils::IniFileItem* BrandItem::GetBrandItem(const Utils::IniFile& file, const std::string& brandName,
                                                  const std::string& key)
{
    // The section itself is optional. In the tests "Asia" sets just its country, so its "BrandId"
    // comes out as the common 10.
    if (const Utils::IniFileSection* own = file.FindSection(brandName))
        if (const Utils::IniFileItem* item = own->FindItem(key)) return item;
    const Utils::IniFileItem* item = RequiredSection(file, "Brands").FindItem(key);
    if (!item) ESS_HALT(L"Brand item not found: " + Utils::Utf8ToUnicode(key));
    return item;
}

void BrandItem::Load(const Utils::IniFile& file, const std::string& name, size_t defaultLanguagesSize)
{
    m_name = name;
    auto text = [&](const char* key) { return GetBrandItem(file, name, key)->Value(); };
    auto flag = [&](const char* key) { return GetBrandItem(file, name, key)->AsBool(); };
    m_uriScheme = text("URIScheme");
    m_syncLanguages = flag("SyncLanguages");
    m_serviceWebUserSettings = text("ServiceWebUserSettings");
    m_serviceWebPhoneSystem = text("ServiceWebPhoneSystem");
    m_hasOldFaxTemplates = flag("HasOldFaxTemplates");
    m_emergencyAlert = flag("EmergencyAlert");
    m_countryName = text("CountryName");
    m_defaultBrand = text("DefaultBrand");
    m_dataCollectionEnabled = flag("DataCollectionEnabled");
    m_dataCollectionPath = text("DataCollectionPath");

    m_languages = BrandLanguages(text("LngList"));
    // Sizes are compared, counted after repeated codes have merged in the map: against three
    // common languages a brand with one passes and a brand with four stops the load. A brand that
    // inherits "LngList" has equal sizes and passes.
    ESS_ASSERT(m_languages.m_languages.size() <= defaultLanguagesSize &&
               "Region langList must be subarray of common langList");

    m_brandId = LexicalCastImpl<std::int32_t>(text("BrandId"));
    m_redirectUri = text("RedirectUri");
    m_ktAppAvailable = flag("KTAppAvailable");
    for (const auto& u : UrlKeys()) this->*u.field = text(u.key);
}

void BrandItems::Load(const Utils::IniFile& file)
{
    // Reset before the map is cleared, because the pointer refers to an item the map owns and
    // would dangle if a later step threw.
    m_pCurBrand = nullptr;
    m_brands.clear();
    m_brandNames.clear();
    const Utils::IniFileSection& brands = RequiredSection(file, "Brands");
    // The name is not compared with the list at this point; an unlisted default shows up when
    // GetBrandByCountry falls back to it.
    m_defaultBrandName = RequiredItem(brands, "DefaultBrand").Value();
    ESS_ASSERT(!m_defaultBrandName.empty());

    Utils::ManagedList<std::string> pieces;
    // "America;Europe;;Asia" yields three names, while ";;" yields none and ends in the fatal
    // error below.
    Utils::Split(RequiredItem(brands, "Brands").Value(), ";", pieces, false);
    for (unsigned i = 0; i < pieces.Size(); ++i)
        if (!pieces[i]->empty()) m_brandNames.push_back(*pieces[i]);
    if (m_brandNames.empty()) ESS_HALT(L"No brands were specified.");

    // A name listed twice is loaded twice, and the later object replaces the earlier one in the
    // map.
    for (const auto& name : m_brandNames) {
        auto item = boost::shared_ptr<BrandItem>(new BrandItem);
        item->Load(file, name, m_commonLanguages.m_languages.size());
        m_brands[name] = item;
    }
    // The vector keeps the order of the file, which the map does not; front() is valid because an
    // empty list has already been refused.
    Set(m_brandNames.front());
}

void BrandItems::Set(const std::string& name)
{
    auto it = m_brands.find(name);
    if (it == m_brands.end()) ESS_HALT(L"Brand not found in brands: " + Utils::Utf8ToUnicode(name));
    m_pCurBrand = it->second.get();
    ESS_ASSERT(m_pCurBrand != 0);
}

const BrandItem& BrandItems::GetBrand(const std::string& name) const
{
    auto it = m_brands.find(name);
    if (it == m_brands.end()) ESS_HALT(L"Brand not found in brands: " + Utils::Utf8ToUnicode(name));
    ESS_ASSERT(it->second.get() != 0);
    return *it->second;
}

const BrandItem& BrandItems::GetBrandByCountry(const std::string& countryName) const
{
    const BrandItem* found = nullptr;
    // The loop goes on after a match, so with "America" and "Asia" both under "USA" the answer is
    // "Asia".
    for (const auto& [name, item] : m_brands)
        if (item->m_countryName == countryName) found = item.get();
    // The default brand is looked up on a miss alone, so an unlisted default is fatal here and not
    // for a country that matches.
    return found ? *found : GetBrand(m_defaultBrandName);
}

} // namespace Brand
