#pragma once
#include <functional>
#include <memory>
#include <string>

#include "Utils/IBasicInterface.h"

namespace Brand {

// The read-only brand configuration ("brand.ini") of the larger application's
// Softphone and Bridge modes. Loaded once on the set-up thread, then only read.
class IBrandConfig : public Utils::IBasicInterface
{
public:
    // Replaces "<Token>" keys in a text with the brand's values.
    using Substitutor = std::function<std::wstring(const std::wstring&)>;

    struct Common
    {
        std::wstring m_appDataPath;   // application folder name under the data location
    };

    virtual Substitutor GetSubstitutor() const = 0;
    virtual const Common& GetCommon() const = 0;
};

// Loads "brand.ini" from path. Throws std::runtime_error when the file cannot be used;
// this build carries no brand reader, since neither deliverable runs a branded mode.
std::unique_ptr<IBrandConfig> LoadBrandConfig(const std::wstring& path);

} // namespace Brand
