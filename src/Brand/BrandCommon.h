#pragma once
#include <cstdint>
#include <map>
#include <string>

#include <boost/function.hpp>

namespace Utils { class IniFile; }

namespace Brand {

using Substitutor = boost::function<std::wstring(const std::wstring&)>;

// Values of section "Common", the same for every brand. m_clientId and m_clientSecret are
// credentials of the brand's deployment: never log, print or report them.
class BrandCommon
{
public:
    std::wstring m_appPath;
    std::wstring m_appDataPath;
    std::string m_analyticsId;
    std::string m_defaultBrandId;
    std::string m_initialCallingCode;
    std::string m_gAuthData;
    std::string m_printerDriverName;
    std::string m_jabraAppKey;
    std::string m_jabraAppGuid;
    std::string m_clientId;
    std::string m_clientSecret;

    // Default of "PrinterDriverName" when the key is absent.
    static const char* const DefaultPrinterDriverName;

    // Throws Utils::IniFile::SectionNotFound. An empty "AppPath" takes
    // substitutor("<ProgramAlias>") (an empty substitutor throws boost::bad_function_call).
    // osType 1 (macOS) reads the "...Mac" client keys, every other type the "...Win" ones.
    // Fatal: "AnalyticsId for branding is not set", "!m_clientId.empty()",
    // "!m_clientSecret.empty()".
    void Load(const Utils::IniFile& file, const Substitutor& substitutor, int osType);
    void Load(const Utils::IniFile& file, const Substitutor& substitutor);
};

// Section "Features": flags by name, and the two required texts.
class BrandFeatures
{
public:
    // Throws SectionNotFound, ItemNotFound, IniFileItem::ConvertException (a flag that is
    // not "0", "1", "F", "FALSE", "T", "TRUE" in any case).
    void Load(const Utils::IniFile& file);

    std::map<std::wstring, bool> m_flags;
    std::string m_defaultRingtone;
    std::string m_defaultVideoProvider;
};

// Section "Publish".
class BrandPublish
{
public:
    // Throws SectionNotFound, ItemNotFound, BadLexicalCast (a port that is not a number).
    void Load(const Utils::IniFile& file);

    std::string m_publishTo;
    std::uint32_t m_publishToPort = 0;
};

// One external application of a family section ("Zoom", "Quillo", "Fravel", "Quenby").
class BrandExternalApp
{
public:
    std::string m_family;
    std::wstring m_application;
    std::wstring m_appPathSecondary;
    std::wstring m_url;
    std::wstring m_openUrl;
    std::string m_appClientId;   // UTF-8

    using Map = std::map<std::wstring, BrandExternalApp>;
    // The entries of the family's item "Data" (one JSON object, a member per entry);
    // empty when the section or the item is missing or empty. osType 1 reads the macOS
    // members, 0 and 2 the Windows members; another is fatal "Unknown OS type.". Throws
    // Utils::JsonNode::Error.
    static Map Load(const Utils::IniFile& file, const std::string& family, int osType);
};

} // namespace Brand
