#pragma once
#include <map>
#include <mutex>
#include <string>

#include <boost/function.hpp>

namespace Utils { class IniFile; }

namespace Brand {

// A set of tokens ("<Key>") with their values, replaced in texts of the larger
// application. Filled on the loading thread, then only read; SubstituteLocked is the form
// that the brand configuration's functors call from any thread.
class BrandSubst
{
public:
    // Maps an entry's value before it is inserted; an empty result keeps the value.
    using ValueFilter = boost::function<std::wstring(const std::wstring&)>;

    // Stores value under "<key>", replacing an earlier value; with substituteValue the
    // value is first substituted with the entries present now.
    void AddSubst(const std::wstring& key, const std::wstring& value, bool substituteValue);
    // 8-bit texts of the brand file (UTF-8 here).
    void AddSubst(const std::string& key, const std::string& value, bool substituteValue);
    // "<OS>": "Windows" (type 0), "Mac" (1), "Linux" (2); fatal "Unknown OS type." else.
    void AddOSSubst(int osType);
    void AddOSSubst();

    // Empties the set, adds "<OS>", then every item of the required section "Subst" in
    // file order, each value substituted with the entries before it. Throws
    // Utils::IniFile::SectionNotFound.
    void Load(const Utils::IniFile& file);

    // Walks the entries in ascending token order and replaces every occurrence of each
    // token; an inserted value is not searched again for the same token. A text without
    // "<" comes back at once, without calling the filter.
    std::wstring Substitute(const std::wstring& text, const ValueFilter& filter = {}) const;
    std::wstring SubstituteLocked(std::recursive_mutex& mutex, const std::wstring& text,
                                  const ValueFilter& filter = {}) const;

    const std::map<std::wstring, std::wstring>& Entries() const { return m_entries; }
    void Clear() { m_entries.clear(); }

private:
    std::map<std::wstring, std::wstring> m_entries;
};

} // namespace Brand
