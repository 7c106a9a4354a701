/*
 * Copies the sections "Common", "Features" and "Publish" and the external-application sections of
 * a parsed ini file into plain value objects. The first three look up their section through
 * RequiredSection, so its absence throws, while a missing external-application section gives an
 * empty map. The OS type, passed in or taken from the running system, selects between the macOS
 * and Windows keys. Nothing here takes a lock, so a caller must finish loading an object before
 * other threads read it.
 */
#include "Brand/BrandCommon.h"
#include "Brand/BrandIni.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "ESS/Assert.h"
#include "Platform/OsVersion.h"
#include "Utils/Core/IniFile.h"
#include "Utils/Core/JsonNode.h"
#include "Utils/Core/LexicalCastV2.h"
#include "Utils/Core/StringUtils.h"

namespace Brand {

const char* const BrandCommon::DefaultPrinterDriverName = "Lustra Fax Printer";

void BrandCommon::Load(const Utils::IniFile& file, const Substitutor& substitutor)
{
    // Supplies the running system's type; the overload with an explicit type lets a caller read
    // the keys of another platform.
    Load(file, substitutor, Platform::GetOsVersion().osType);
}

void BrandCommon::Load(const Utils::IniFile& file, const Substitutor& substitutor, int osType)
{
    const Utils::IniFileSection& common = RequiredSection(file, "Common");
    // An absent key and an empty one both give "", so the emptiness checks below cover the two
    // cases together.
    auto value = [&](const char* key) -> std::string {
        const Utils::IniFileItem* item = common.FindItem(key);
        return item ? item->Value() : std::string();
    };
    // The default replaces an absent key, not an empty one: with "InitialCallingCode =" in the
    // file the result is "", without the line it is "1".
    auto valueOr = [&](const char* key, const std::string& absent) -> std::string {
        const Utils::IniFileItem* item = common.FindItem(key);
        return item ? item->Value() : absent;
    };

    m_appPath = Utils::Utf8ToUnicode(value("AppPath"));
    // The functor is called just for an empty path, so the base substitutions must be loaded by
    // then. This step also has to come before the data path, which takes over the finished
    // m_appPath when it has no value of its own.
    if (m_appPath.empty()) m_appPath = substitutor(L"<ProgramAlias>");
    m_appDataPath = Utils::Utf8ToUnicode(value("AppDataPath"));
    if (m_appDataPath.empty()) m_appDataPath = m_appPath;

    m_analyticsId = value("AnalyticsId");
    if (m_analyticsId.empty()) ESS_HALT(L"AnalyticsId for branding is not set");

    m_defaultBrandId = value("DefaultBrandId");
    m_initialCallingCode = valueOr("InitialCallingCode", "1");
    m_gAuthData = value("GAuthData");
    m_printerDriverName = valueOr("PrinterDriverName", DefaultPrinterDriverName);
    m_jabraAppKey = value("JabraAppKey");
    m_jabraAppGuid = value("JabraAppGuid");

    // Type 2 (Linux) falls on the Windows side here, as it does for the external applications.
    const bool mac = osType == 1;
    m_clientId = value(mac ? "ClientIdMac" : "ClientIdWin");
    m_clientSecret = value(mac ? "ClientSecretMac" : "ClientSecretWin");
    ESS_ASSERT(!m_clientId.empty());
    ESS_ASSERT(!m_clientSecret.empty());
}

void BrandFeatures::Load(const Utils::IniFile& file)
{
    const Utils::IniFileSection& features = RequiredSection(file, "Features");
    // Flags of an earlier load would otherwise survive, since the loop adds or overwrites names
    // but removes none.
    m_flags.clear();
    for (const Utils::IniFileItem* item : features.Items()) {
        // These two items hold texts such as "ring.wav", on which AsBool would throw; they are
        // read as required items after the loop.
        if (item->Name() == "DefaultRingtone" || item->Name() == "DefaultVideoProvider") continue;
        m_flags[Utils::Utf8ToUnicode(item->Name())] = item->AsBool();
    }
    m_defaultRingtone = RequiredItem(features, "DefaultRingtone").Value();
    m_defaultVideoProvider = RequiredItem(features, "DefaultVideoProvider").Value();
}

void BrandPublish::Load(const Utils::IniFile& file)
{
    const Utils::IniFileSection& publish = RequiredSection(file, "Publish");
    m_publishTo = RequiredItem(publish, "PublishTo").Value();
    // The text must convert as a whole: "8443" gives 8443, "84x3" throws.
    m_publishToPort = LexicalCastImpl<unsigned int>(RequiredItem(publish, "PublishToPort").Value());
}

BrandExternalApp::Map BrandExternalApp::Load(const Utils::IniFile& file, const std::string& family, int osType)
{
    Map apps;
    const Utils::IniFileSection* section = file.FindSection(family);
    if (!section) return apps;
    const Utils::IniFileItem* data = section->FindItem("Data");
    // These returns come before the JSON is parsed and before the OS type is looked at, so an
    // unknown type is fatal only once there is an entry to add.
    if (!data || data->Value().empty()) return apps;

    // JsonNode checks the text and reads the values; the member names of an object root
    // come from the parsed document.
    const std::wstring text = Utils::Utf8ToUnicode(data->Value());
    const Utils::JsonNode root(text);
    // Builds one entry and stores it under name. A null node stands for a member whose value is
    // not an object: the entry still exists, with its family set and the other fields empty.
    auto add = [&](const std::wstring& name, const Utils::JsonNode* node) {
        BrandExternalApp app;
        app.m_family = family;
        // A member that is not found leaves the field empty instead of failing, so an entry may
        // list just the members it needs.
        auto read = [&](const wchar_t* member, std::wstring& field) {
            if (!node) return;
            if (auto found = node->Find(member)) field = found->AsString();
        };
        read(L"OpenURL", app.m_openUrl);
        std::wstring clientId;
        read(L"ClientId", clientId);
        app.m_appClientId = Utils::UnicodeToUtf8(clientId);
        if (osType == 1) {
            read(L"URLMac", app.m_url);
            read(L"MacAppName", app.m_application);
        } else if (osType == 0 || osType == 2) {
            read(L"URLWin", app.m_url);
            read(L"WinAppPath", app.m_application);
            read(L"WinAppPathSecondary", app.m_appPathSecondary);
        } else {
            ESS_HALT(L"Unknown OS type.");
        }
        apps[name] = app;
    };
    // The text is parsed a second time to get the member names. The JsonNode above must be built
    // first: malformed text then leaves as Utils::JsonNode::Error, which callers expect, and not
    // as the exception type of nlohmann::json.
    const nlohmann::json doc = nlohmann::json::parse(data->Value());
    if (doc.is_object()) {
        for (const auto& [key, value] : doc.items()) {
            std::unique_ptr<Utils::JsonNode> member;
            // Writing the member back to text gives JsonNode a root of its own. The pointer owns
            // that node until add has copied the strings out of it.
            if (value.is_object()) member = std::make_unique<Utils::JsonNode>(Utils::Utf8ToUnicode(value.dump()));
            add(Utils::Utf8ToUnicode(key), member.get());
        }
    } else {
        for (unsigned i = 0; i < root.Size(); ++i) add(root[i].Name(), &root[i]);
    }
    return apps;
}

} // namespace Brand
