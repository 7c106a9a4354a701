#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include "ESS/Assert.h"

namespace Utils { class QtIniFile; }

namespace AppUtils {

// One option of the table: its member name, key, description and the two text
// conversions, which share the option's value. Copyable; the copies share the value.
class AppConfigItem
{
public:
    using ToTextFn = std::function<std::string()>;
    using FromTextFn = std::function<void(const std::string&)>;

    AppConfigItem(const std::string& memberName, const std::string& description, ToTextFn toText,
                  FromTextFn fromText, bool secret = false);

    const std::string& MemberName() const { return m_memberName; }
    const std::string& Key() const { return m_key; }
    const std::string& Description() const { return m_description; }
    // Passwords and tokens: DisplayText never shows them.
    bool IsSecret() const { return m_secret; }

    // The value as "config.ini" would hold it (strings between double quotes).
    std::string ValueToText() const { return m_toText(); }
    // What a dump or a log line may show: the value, or "<hidden>" for a secret.
    std::string DisplayText() const;
    // Converts the file's text and replaces the value; throws BadLexicalCast (or the
    // map parser's ESS::Exception) on bad text and then keeps the old value.
    void ValueFromText(const std::string& text) const { m_fromText(text); }

    // "m_logNodes" -> "LogNodes": without "m_", first letter ASCII upper-cased; a name
    // without the prefix (or just "m_") is its own key.
    static std::string KeyFromMemberName(const std::string& memberName);

private:
    std::string m_memberName;
    std::string m_key;
    std::string m_description;
    ToTextFn m_toText;
    FromTextFn m_fromText;
    bool m_secret = false;
};

// True when no two items share a member name (keys are not compared).
bool AllNamesAreUnique(const std::vector<AppConfigItem>& items);

// ":/brand;:/;./": the resources, then the program's folder ("../Resources/" in place
// of "./" on macOS, where resources lie in the bundle).
std::string DefaultResourcesPaths();

struct AppConfigParams
{
    // Empty: "config.ini" in m_appFolder. Relative: beside the running program file.
    std::wstring m_configName;
    boost::filesystem::path m_appFolder;
    // A named file that is missing ends the process (only the Softphone mode sets it).
    bool m_missingIsFatal = false;
};

using StringMap = std::map<std::string, std::string>;

// The process configuration: a fixed table of typed options with defaults, overridden
// by "config.ini", plus raw look-ups of any key of that file. Built once on the start-up
// thread (AppConfigInstanceSet); afterwards read-only, so any thread may read options
// and raw keys without a lock.
class AppConfig
{
public:
    template<class T>
    class Option
    {
    public:
        const T& Value() const
        {
            ESS_ASSERT(m_value && "Option value is empty");
            return *m_value;
        }
        std::shared_ptr<T> m_value;
    };

    // Reads the file; throws Utils::IStoragable::IoError (unreadable file or a folder),
    // Utils::IniFileParseError (syntax), BadLexicalCast or ESS::Exception (a value that
    // does not convert). Fatal when another configuration object is alive
    // ("fn && !m_rawValueFn") and, with m_missingIsFatal, for a missing named file.
    explicit AppConfig(const AppConfigParams& params);
    ~AppConfig();
    AppConfig(const AppConfig&) = delete;
    AppConfig& operator=(const AppConfig&) = delete;

    // The value text of any key of the file (trimmed, outer quotes removed), or none.
    boost::optional<std::string> RawValue(const std::string& key) const;
    // Every raw key asked for so far.
    std::set<std::string> RequestedRawKeys() const;

    const std::vector<AppConfigItem>& Items() const { return m_options; }
    // The path the file was read from; empty when no file was read.
    const boost::filesystem::path& FilePath() const { return m_filePath; }

private:
    class ExtensionsBinding;
    void LoadValues();

    template<class T>
    void Register(Option<T>& option, const char* memberName, const T& defaultValue,
                  const char* description, bool secret);

    std::unique_ptr<Utils::QtIniFile> m_file;
    boost::filesystem::path m_filePath;
    std::vector<AppConfigItem> m_options;
    struct RequestedKeys
    {
        mutable std::recursive_mutex mutex;
        std::set<std::string> keys;
    };
    std::shared_ptr<RequestedKeys> m_requestedKeys;
    std::unique_ptr<ExtensionsBinding> m_extensions;

public:
#define KT_OPTION(type, member, def, desc) Option<type> member;
#define KT_SECRET_OPTION(type, member, def, desc) Option<type> member;
#include "AppUtils/Core/AppConfigOptions.inc"
#undef KT_OPTION
#undef KT_SECRET_OPTION
};

// Configuration extensions of the larger application: item providers and the raw
// look-up of the live configuration. No provider exists in this system.
class CfgExtensions
{
public:
    using RawValueFn = std::function<boost::optional<std::string>(const std::string&)>;
    using Provider = std::function<std::pair<std::string, std::vector<AppConfigItem>>()>;

    static CfgExtensions& Instance();

    // Fatal "fn && !m_rawValueFn" for an empty fn or while another is stored.
    void Init(const RawValueFn& fn);
    // The configuration that stored its look-up is going away.
    void Release();
    // Items of every provider, gathered on the first call.
    std::vector<AppConfigItem> Items();

private:
    CfgExtensions() = default;
    std::vector<Provider> m_providers;
    boost::optional<std::vector<AppConfigItem>> m_items;
    RawValueFn m_rawValueFn;
};

} // namespace AppUtils
