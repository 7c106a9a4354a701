/*
 * Builds the table of typed options with their defaults, then overrides them from the
 * configuration file. Registering an option creates one shared value, held by the typed member and
 * by the two text conversions of its untyped item, so text loaded through the item is what typed
 * readers see. The constructor depends on its order: register options, parse the file, lend the
 * raw look-up to the extensions, append their items, check names, load values. Raw look-ups read
 * the same parsed file and record the keys asked for under a mutex.
 */
#include "AppUtils/Core/AppConfig.h"

#include <algorithm>

#include <boost/filesystem/operations.hpp>
#include <QString>

#include "Utils/Core/OptionsMap.h"
#include "Platform/OsVersion.h"
#include "Utils/Core/ExeName.h"
#include "Utils/Core/IniFile.h"
#include "Utils/Core/LexicalCastV2.h"
#include "Utils/Core/StringUtils.h"
#include "Utils/Core/TextCodecs.h"

namespace fs = boost::filesystem;

namespace AppUtils {

namespace {

// Text conversions per option type, "config.ini" text <-> value.
template<class T> struct OptionText;

template<> struct OptionText<bool>
{
    static bool From(const std::string& t) { return LexicalCastImpl<bool>(t); }
    static std::string To(bool v) { return v ? "1" : "0"; }
};

template<class N> struct NumberText
{
    static N From(const std::string& t) { return LexicalCastImpl<N>(t); }
    static std::string To(N v) { return LexicalCastImpl<std::string>(v); }
};
template<> struct OptionText<int> : NumberText<int> {};
template<> struct OptionText<unsigned int> : NumberText<unsigned int> {};
template<> struct OptionText<unsigned short> : NumberText<unsigned short> {};
template<> struct OptionText<double> : NumberText<double> {};

template<> struct OptionText<std::string>
{
    // Nothing is stripped here because the reader has already removed the outer quotes; To puts
    // them back.
    static std::string From(const std::string& t) { return t; }
    static std::string To(const std::string& v) { return "\"" + v + "\""; }
};

template<> struct OptionText<std::wstring>
{
    // The file's bytes are UTF-8 here (the reader decodes Windows-1251 files), so a
    // byte-per-character widening would garble anything beyond ASCII.
    static std::wstring From(const std::string& t) { return Utils::LocaleStringToUnicode(t); }
    static std::string To(const std::wstring& v) { return "\"" + Utils::UnicodeToLocaleString(v) + "\""; }
};

template<> struct OptionText<StringMap>
{
    static StringMap From(const std::string& t) { return Utils::ParseOptionsMapCont(t); }
    // Entries come out in key order, each with a closing separator: {b=2, a=1} gives "a = 1; b =
    // 2; " between the quotes.
    static std::string To(const StringMap& v)
    {
        std::string s = "\"";
        for (const auto& [key, value] : v) s += key + " = " + value + "; ";
        return s + "\"";
    }
};

// Returns null when there is no file to read. usedPath is assigned only after the file object has
// been built, so it stays empty for a missing file and for one whose construction throws.
std::unique_ptr<Utils::QtIniFile> CreateIniFile(const AppConfigParams& params, fs::path& usedPath)
{
    fs::path path;
    if (!params.m_configName.empty()) {
        path = fs::path(params.m_configName);
        // A relative name is resolved against the program's folder, not the working directory:
        // "phone.ini" for /opt/app/phone means /opt/app/phone.ini.
        if (!path.is_absolute())
            path = fs::path(Utils::ExeName::Instance().ExeFullName()).parent_path() / path;
    } else {
        path = params.m_appFolder / "config.ini";
    }

    boost::system::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    // A status error, such as a folder that may not be searched, is handled like a missing file.
    // Without the fatal flag, or for the default name, the options then simply keep their
    // defaults.
    if (ec || !fs::exists(st)) {
        if (params.m_missingIsFatal && !params.m_configName.empty()) {
            const std::string reason = ec ? ec.message() : std::string("No such file or directory");
            ESS_HALT(L"Failed to load custom config: " + path.wstring() + L" (" +
                     Utils::LocaleStringToUnicode(reason) + L")");
        }
        return nullptr;
    }

    Utils::IniFile::ParseParams pp;
    pp.m_lineComment = "//";
    pp.m_blockCommentBegin = "/*";
    pp.m_blockCommentEnd = "*/";
    pp.m_quoteChar = '"';
    // LoadValues and RawValue look only at section 0, so the format must stay free of section
    // headings.
    pp.m_sectionsAllowed = false;
    pp.m_duplicateItemsAllowed = false;
    auto file = std::make_unique<Utils::QtIniFile>(QString::fromStdWString(path.wstring()),
                                                   Utils::Codecs::Windows1251, pp);
    usedPath = path;
    return file;
}

} // namespace

// ---------------------------------------------------------------- items

AppConfigItem::AppConfigItem(const std::string& memberName, const std::string& description,
                             ToTextFn toText, FromTextFn fromText, bool secret)
    : m_memberName(memberName), m_key(KeyFromMemberName(memberName)), m_description(description),
      m_toText(std::move(toText)), m_fromText(std::move(fromText)), m_secret(secret)
{
}

std::string AppConfigItem::DisplayText() const { return m_secret ? "<hidden>" : ValueToText(); }

std::string AppConfigItem::KeyFromMemberName(const std::string& memberName)
{
    // The length test also guarantees that key[0] exists after the prefix is cut off.
    if (memberName.size() <= 2 || memberName.compare(0, 2, "m_") != 0) return memberName;
    std::string key = memberName.substr(2);
    if (key[0] >= 'a' && key[0] <= 'z') key[0] = char(key[0] - 'a' + 'A');
    return key;
}

bool AllNamesAreUnique(const std::vector<AppConfigItem>& items)
{
    // Pointers are sorted instead of copies of the names; after sorting, equal names are
    // neighbours, so one pass finds a duplicate.
    std::vector<const std::string*> names;
    names.reserve(items.size());
    for (const auto& item : items) names.push_back(&item.MemberName());
    std::sort(names.begin(), names.end(), [](auto* a, auto* b) { return *a < *b; });
    return std::adjacent_find(names.begin(), names.end(), [](auto* a, auto* b) { return *a == *b; }) ==
           names.end();
}

std::string DefaultResourcesPaths()
{
    const bool macBundle = Platform::GetOsVersion().osType == 1;
    return std::string(":/brand") + ";" + ":/" + ";" + (macBundle ? "../Resources/" : "./");
}

// ---------------------------------------------------------------- extensions

// Holds the raw look-up that the configuration lends the extensions, and takes it back
// when the configuration goes (also when its constructor fails after lending it), so the
// registry never calls a dead object.
class AppConfig::ExtensionsBinding
{
public:
    explicit ExtensionsBinding(const AppConfig& cfg)
    {
        // The look-up captures the configuration by reference. Members are destroyed in reverse
        // order of declaration, and m_extensions is declared after m_file and m_requestedKeys, so
        // the look-up is withdrawn before the data it reads goes away. Keep that order in the
        // class.
        CfgExtensions::Instance().Init([&cfg](const std::string& key) { return cfg.RawValue(key); });
    }
    ~ExtensionsBinding() { CfgExtensions::Instance().Release(); }
};

CfgExtensions& CfgExtensions::Instance()
{
    static CfgExtensions instance;
    return instance;
}

void CfgExtensions::Init(const RawValueFn& fn)
{
    // A second configuration can be bound only after Release has cleared the first one's look-up.
    ESS_ASSERT(fn && !m_rawValueFn);
    m_rawValueFn = fn;
}

void CfgExtensions::Release() { m_rawValueFn = nullptr; }

std::vector<AppConfigItem> CfgExtensions::Items()
{
    // The optional tells "not gathered yet" from "gathered, but empty". The list is filled locally
    // first, so a provider that throws leaves the cache unset and the next call asks the providers
    // again.
    if (!m_items) {
        std::vector<AppConfigItem> items;
        for (const auto& provider : m_providers) {
            auto section = provider();
            items.insert(items.end(), section.second.begin(), section.second.end());
        }
        m_items = std::move(items);
    }
    return *m_items;
}

// ---------------------------------------------------------------- configuration

template<class T>
void AppConfig::Register(Option<T>& option, const char* memberName, const T& defaultValue,
                         const char* description, bool secret)
{
    // Both closures capture the shared pointer by value, so the option's value lives as long as
    // the longest-lived copy of the item, even beyond the configuration.
    auto value = std::make_shared<T>(defaultValue);
    option.m_value = value;
    m_options.emplace_back(
        memberName, description, [value] { return OptionText<T>::To(*value); },
        [value](const std::string& text) { *value = OptionText<T>::From(text); }, secret);
}

AppConfig::AppConfig(const AppConfigParams& params) : m_requestedKeys(std::make_shared<RequestedKeys>())
{
// The same table is expanded in the class to declare the members and here to register them, so one
// entry in the table yields both. The member's own name, turned into text, is the source of its
// key in the file: renaming a member renames its key.
#define KT_OPTION(type, member, def, desc) Register<type>(member, #member, def, desc, false);
#define KT_SECRET_OPTION(type, member, def, desc) Register<type>(member, #member, def, desc, true);
#include "AppUtils/Core/AppConfigOptions.inc"
#undef KT_OPTION
#undef KT_SECRET_OPTION

    m_file = CreateIniFile(params, m_filePath);
    // The file must already be in place and the look-up lent before the providers are asked for
    // their items, so that a raw look-up made by a provider is answered from the file.
    m_extensions = std::make_unique<ExtensionsBinding>(*this);
    const auto extra = CfgExtensions::Instance().Items();
    m_options.insert(m_options.end(), extra.begin(), extra.end());
    ESS_ASSERT(AllNamesAreUnique(m_options));
    LoadValues();
}

// Defined here because the header only forward-declares the types behind the two unique_ptr
// members, and deleting them needs the full types.
AppConfig::~AppConfig() = default;

// The table drives the loading: an option without an entry keeps its default, and an entry that
// matches no option is passed over. The first value that does not convert throws out of the
// constructor, so no half-loaded configuration reaches a caller.
void AppConfig::LoadValues()
{
    if (!m_file || m_file->Sections().Size() == 0) return;
    const Utils::IniFileSection& section = *m_file->Sections()[0];
    for (const auto& item : m_options) {
        if (const Utils::IniFileItem* entry = section.FindItem(item.Key())) item.ValueFromText(entry->Value());
    }
}

boost::optional<std::string> AppConfig::RawValue(const std::string& key) const
{
    {
        std::lock_guard<std::recursive_mutex> lock(m_requestedKeys->mutex);
        // The key is recorded before the look-up, so keys that the file lacks are reported too,
        // even when no file was read. The lock covers only this set; the parsed file does not
        // change after construction.
        m_requestedKeys->keys.insert(key);
    }
    if (!m_file || m_file->Sections().Size() == 0) return boost::none;
    const Utils::IniFileItem* entry = m_file->Sections()[0]->FindItem(key);
    if (!entry) return boost::none;
    return entry->Value();
}

std::set<std::string> AppConfig::RequestedRawKeys() const
{
    std::lock_guard<std::recursive_mutex> lock(m_requestedKeys->mutex);
    // The copy is made while the lock is held, so the caller gets a snapshot that later look-ups
    // do not alter.
    return m_requestedKeys->keys;
}

} // namespace AppUtils
