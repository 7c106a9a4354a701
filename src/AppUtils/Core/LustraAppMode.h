#pragma once
#include <cstdint>
#include <string>

namespace AppUtils {

// The application mode of a program built from the shared code; both deliverables run
// as VdiModule.
enum class LustraAppMode : std::int32_t
{
    Softphone = 0,
    Bridge = 1,
    VdiModule = 2,
    VdiModuleQuenby = 3,
};

// "Softphone", "Bridge", "VdiModule", "VdiModuleQuenby"; any other value ends the
// process through AppExit ("bad value").
std::string ToString(LustraAppMode mode);

} // namespace AppUtils
