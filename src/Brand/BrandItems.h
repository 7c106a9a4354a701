#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Brand/BrandLanguages.h"

namespace Utils { class IniFile; class IniFileItem; }

namespace Brand {

// One brand's values: its own section of the brand file, falling back to "Brands" key by
// key. 8-bit texts hold the file's text (UTF-8 here).
class BrandItem
{
public:
    std::string m_urlPlatformServer;
    bool m_syncLanguages = false;
    bool m_dataCollectionEnabled = false;
    std::string m_dataCollectionPath;
    std::string m_name;
    std::string m_countryName;
    std::string m_defaultBrand;
    std::string m_urlSupport;
    std::string m_urlForgotPassword;
    std::string m_urlUserGuide;
    std::string m_urlUpdateServer;
    std::string m_urlCtaJsonUpdate;
    std::string m_uriScheme;
    std::int32_t m_brandId = 0;
    std::string m_redirectUri;
    std::string m_serviceWebUserSettings;
    std::string m_serviceWebPhoneSystem;
    BrandLanguages m_languages;
    bool m_hasOldFaxTemplates = false;
    bool m_emergencyAlert = false;
    bool m_ktAppAvailable = false;

    // The six address keys in ascending order with their fields.
    struct UrlKey
    {
        const char* key;
        std::string BrandItem::*field;
    };
    static const std::vector<UrlKey>& UrlKeys();

    // The item of key in the brand's section, else in "Brands" (Utils::IniFile::
    // SectionNotFound when that is missing); fatal "Brand item not found: <key>" when
    // neither has it.
    static const Utils::IniFileItem* GetBrandItem(const Utils::IniFile& file, const std::string& brandName,
                                                  const std::string& key);

    // Fatal when the brand lists more languages than the common list
    // ("m_languages.m_languages.size() <= defaultLanguagesSize && ...").
    void Load(const Utils::IniFile& file, const std::string& name, size_t defaultLanguagesSize);
};

// The brands of section "Brands": loaded once, then only read (the brand configuration
// calls every lookup under its lock).
class BrandItems
{
public:
    // Reads "DefaultBrand" and "Brands" (split at ";", empty pieces dropped), loads every
    // brand and makes the first listed one current. Fatal: "!m_defaultBrandName.empty()",
    // "No brands were specified.".
    void Load(const Utils::IniFile& file);
    // Fatal "Brand not found in brands: <name>".
    void Set(const std::string& name);
    const BrandItem& GetBrand(const std::string& name) const;
    // The brand whose country name matches (the last in name order when several do),
    // else the default brand.
    const BrandItem& GetBrandByCountry(const std::string& countryName) const;

    const BrandItem* m_pCurBrand = nullptr;
    std::map<std::string, boost::shared_ptr<BrandItem>> m_brands;
    std::vector<std::string> m_brandNames;
    BrandLanguages m_commonLanguages;
    std::string m_defaultBrandName;
};

} // namespace Brand
