/*
 * Loads the complete brand configuration in the constructor and answers look-ups from it
 * afterwards. LoadValues parses the file once and passes it to the value classes in a fixed order:
 * the base substitutions come before the common values that use them, and the common languages
 * before the brands that are checked against them. Last, the base set is copied into
 * m_currentSubst and overlaid with the current brand's values. The functors handed out point at
 * that set and at m_mutex, so they must not outlive the configuration.
 */
#include "Brand/BrandConfig.h"

#include <QString>

#include "ESS/Assert.h"
#include "Platform/OsVersion.h"
#include "Utils/Core/DebugLogFile.h"
#include "Utils/Core/IniFile.h"
#include "Utils/Core/LexicalCastV2.h"
#include "Utils/Core/StringUtils.h"
#include "Utils/Core/TextCodecs.h"

namespace Brand {

// The position of a name pairs it with a map in the local arrays of LoadValues and ExternalApps;
// reordering or adding a family means changing all three places.
const char* const BrandConfig::Families[4] = {"Zoom", "Quillo", "Fravel", "Quenby"};

namespace {

Utils::IniFile::ParseParams BrandParseParams()
{
    Utils::IniFile::ParseParams p;
    p.m_lineComment = "//";
    p.m_blockCommentBegin = "/*";
    p.m_blockCommentEnd = "*/";
    p.m_quoteChar = '"';
    p.m_sectionsAllowed = true;
    p.m_duplicateSectionsAllowed = false;
    p.m_duplicateItemsAllowed = false;
    // Deployment credentials never appear in a parse error's text.
    p.m_hiddenValueKeys = {"ClientIdWin", "ClientIdMac", "ClientSecretWin", "ClientSecretMac"};
    return p;
}

// Looks in "Brands" alone, without the override by a brand's own section that
// BrandItem::GetBrandItem applies.
const std::string& RequiredBrandsItem(const Utils::IniFile& file, const std::string& key)
{
    const Utils::IniFileSection* s = file.FindSection("Brands");
    if (!s) Utils::IniFile::ThrowSectionNotFound("Brands");
    const Utils::IniFileItem* item = s->FindItem(key);
    if (!item) Utils::IniFileSection::ThrowItemNotFound(key);
    return item->Value();
}

} // namespace

// Both sets are allocated before loading and are later filled in place, so their addresses stay
// the same for the functors that capture them.
BrandConfig::BrandConfig(const std::wstring& brandIniPath)
    : m_baseSubst(std::make_unique<BrandSubst>()), m_currentSubst(std::make_unique<BrandSubst>())
{
    LoadValues(brandIniPath);
}

BrandConfig::~BrandConfig() = default;

void BrandConfig::LoadValues(const std::wstring& brandIniPath)
{
    ESS_ASSERT(!brandIniPath.empty());
    const Utils::QtIniFile file(QString::fromStdWString(brandIniPath), Utils::Codecs::Windows1251, BrandParseParams());
    Utils::DebugLogFile::Write(L"Brand path: " + brandIniPath, true);

    // Goes first because m_common.Load below resolves an empty "AppPath" through this set.
    m_baseSubst->Load(file);
    m_publish.Load(file);
    m_features.Load(file);
    BrandExternalApp::Map* maps[4] = {&m_zoom, &m_quillo, &m_fravel, &m_quenby};
    for (int i = 0; i < 4; ++i) *maps[i] = LoadExternalApp(file, Families[i]);

    // The current-brand set is still empty here: an absent "AppPath" is resolved with the
    // base set, so that the default is the brand's program alias, not the bare token.
    const BrandSubst* base = m_baseSubst.get();
    m_common.Load(file, [base](const std::wstring& text) { return base->Substitute(text); });

    // Must precede m_brandItems.Load, which compares the size of each brand's list with this one
    // and does not fill it itself.
    m_brandItems.m_commonLanguages = BrandLanguages(RequiredBrandsItem(file, "LngList"));
    {
        // UpdateCurrentSubst locks the same mutex again on this thread, which a plain std::mutex
        // would not allow; hence the recursive type.
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_brandItems.Load(file);
        UpdateCurrentSubst();
    }
    // Stored without substitution: a token such as "<BrandId>" stays in the text for the reader of
    // the value to resolve.
    m_feedbackUri = Utils::Utf8ToUnicode(RequiredBrandsItem(file, "FeedbackUri"));
    m_zephalGuideLink = Utils::Utf8ToUnicode(RequiredBrandsItem(file, "ZephalGuideLink"));
}

// Rebuilds the current set by assigning into the existing object, not by exchanging the pointer,
// because functors keep its address. Starting from a fresh copy of the base set drops the values
// of a previously current brand.
void BrandConfig::UpdateCurrentSubst()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    *m_currentSubst = *m_baseSubst;
    const BrandItem* cur = m_brandItems.m_pCurBrand;
    if (!cur) return;
    // The brand's values replace base entries of the same name, so "<BrandId>" can change from 0
    // to 11. Base entries expanded at load time are not expanded again: one built from "<BrandId>"
    // keeps the number it got then.
    for (const auto& u : BrandItem::UrlKeys()) m_currentSubst->AddSubst(std::string(u.key), cur->*u.field, false);
    m_currentSubst->AddSubst(std::string("BrandId"), LexicalCastImpl<std::string>(cur->m_brandId), false);
}

// Captures the set and the mutex instead of a copy of the entries, so each call locks and sees the
// set as it is at that moment.
Substitutor BrandConfig::GetSubstitutor() const
{
    const BrandSubst* subst = m_currentSubst.get();
    std::recursive_mutex* mutex = &m_mutex;
    return [subst, mutex](const std::wstring& text) { return subst->SubstituteLocked(*mutex, text); };
}

IBrandConfig::FilteredSubstitutor BrandConfig::GetFilteredSubstitutor() const
{
    const BrandSubst* subst = m_currentSubst.get();
    std::recursive_mutex* mutex = &m_mutex;
    return [subst, mutex](const std::wstring& text, const ValueFilter& filter) {
        return subst->SubstituteLocked(*mutex, text, filter);
    };
}

const BrandItem& BrandConfig::GetBrandByName(const std::string& name) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_brandItems.GetBrand(name);
}

// The lock covers the look-up, not the use of the returned reference; that works because the
// brands stay unchanged once the constructor is done.
const BrandItem& BrandConfig::GetBrand() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    ESS_ASSERT(m_brandItems.m_pCurBrand != 0 && "Current brand is not set.");
    return *m_brandItems.m_pCurBrand;
}

const BrandItem& BrandConfig::GetBrandByCountry(const std::string& countryName) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_brandItems.GetBrandByCountry(countryName);
}

BrandExternalApp::Map BrandConfig::LoadExternalApp(const Utils::IniFile& file, const std::string& family)
{
    return BrandExternalApp::Load(file, family, Platform::GetOsVersion().osType);
}

const BrandExternalApp::Map& BrandConfig::ExternalApps(const std::string& family) const
{
    // Being static, it outlives the call, so an unknown name can also be answered with a
    // reference.
    static const BrandExternalApp::Map empty;
    const BrandExternalApp::Map* maps[4] = {&m_zoom, &m_quillo, &m_fravel, &m_quenby};
    for (int i = 0; i < 4; ++i)
        if (family == Families[i]) return *maps[i];
    return empty;
}

} // namespace Brand
