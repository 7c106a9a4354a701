#pragma once
#include <string>

#include <boost/function.hpp>

#include "Brand/BrandCommon.h"
#include "Brand/BrandItems.h"
#include "Utils/Core/IBasicInterface.h"

namespace Brand {

// The read-only brand configuration ("brand.ini") of the larger application's Softphone
// and Bridge modes. Loaded once on the set-up thread, then queried from any thread.
class IBrandConfig : public Utils::IBasicInterface
{
public:
    using ValueFilter = boost::function<std::wstring(const std::wstring&)>;
    using FilteredSubstitutor = boost::function<std::wstring(const std::wstring&, const ValueFilter&)>;

    // Substitution with the current brand's set under the brand lock; valid while the
    // configuration lives.
    virtual Substitutor GetSubstitutor() const = 0;
    virtual FilteredSubstitutor GetFilteredSubstitutor() const = 0;
    virtual const BrandCommon& GetCommon() const = 0;
    // Fatal "Brand not found in brands: <name>".
    virtual const BrandItem& GetBrandByName(const std::string& name) const = 0;
    virtual const BrandItem& GetBrand() const = 0;
    virtual const BrandItem& GetBrandByCountry(const std::string& countryName) const = 0;
};

} // namespace Brand
