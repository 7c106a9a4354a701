#pragma once
#include <memory>
#include <mutex>
#include <string>

#include "Brand/BrandCommon.h"
#include "Brand/BrandItems.h"
#include "Brand/BrandSubst.h"
#include "Brand/IBrandConfig.h"

namespace Utils { class IniFile; }

namespace Brand {

// "brand.ini" read whole in the constructor: the file is UTF-8 when valid, else
// Windows-1251. Exceptions of the INI reader, the lexical casts and the JSON reader leave
// the constructor; violated content rules are fatal (texts in the classes' contracts).
// After construction nothing changes; queries from any thread (brand lock inside).
class BrandConfig : public IBrandConfig
{
public:
    // Fatal "!brandIniPath.empty()".
    explicit BrandConfig(const std::wstring& brandIniPath);
    ~BrandConfig() override;

    Substitutor GetSubstitutor() const override;
    FilteredSubstitutor GetFilteredSubstitutor() const override;
    const BrandCommon& GetCommon() const override { return m_common; }
    const BrandItem& GetBrandByName(const std::string& name) const override;
    // Fatal "m_brandItems.m_pCurBrand != 0 && \"Current brand is not set.\"".
    const BrandItem& GetBrand() const override;
    const BrandItem& GetBrandByCountry(const std::string& countryName) const override;

    const BrandPublish& Publish() const { return m_publish; }
    const BrandFeatures& Features() const { return m_features; }
    // "Zoom", "Quillo", "Fravel" or "Quenby"; empty for another name.
    const BrandExternalApp::Map& ExternalApps(const std::string& family) const;
    const std::wstring& FeedbackUri() const { return m_feedbackUri; }
    const std::wstring& ZephalGuideLink() const { return m_zephalGuideLink; }
    const BrandSubst& BaseSubst() const { return *m_baseSubst; }

    // The entries of one external-application section (BrandExternalApp::Load for the
    // running OS type).
    static BrandExternalApp::Map LoadExternalApp(const Utils::IniFile& file, const std::string& family);

    // The external-application sections, in loading order.
    static const char* const Families[4];

private:
    void LoadValues(const std::wstring& brandIniPath);
    void UpdateCurrentSubst();

    std::unique_ptr<BrandSubst> m_baseSubst;
    std::unique_ptr<BrandSubst> m_currentSubst;
    BrandPublish m_publish;
    BrandFeatures m_features;
    BrandExternalApp::Map m_zoom, m_quillo, m_fravel, m_quenby;
    BrandCommon m_common;
    std::wstring m_feedbackUri;
    std::wstring m_zephalGuideLink;
    mutable std::recursive_mutex m_mutex;   // the brand lock
    BrandItems m_brandItems;                // guarded by m_mutex for lookups
};

} // namespace Brand
