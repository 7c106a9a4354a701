#include "Brand/IBrandConfig.h"

#include <stdexcept>

#include "Utils/StringUtils.h"

namespace Brand {

std::unique_ptr<IBrandConfig> LoadBrandConfig(const std::wstring& path)
{
    throw std::runtime_error("Brand configuration is not available in this build: " +
                             Utils::UnicodeToLocaleString(path));
}

} // namespace Brand
