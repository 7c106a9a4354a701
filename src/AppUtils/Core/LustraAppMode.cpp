/*
 * Maps each named mode to its fixed text.
 */
#include "AppUtils/Core/LustraAppMode.h"

#include "AppUtils/Core/AppPaths.h"

namespace AppUtils {

std::string ToString(LustraAppMode mode)
{
    switch (mode) {
    case LustraAppMode::Softphone: return "Softphone";
    case LustraAppMode::Bridge: return "Bridge";
    case LustraAppMode::VdiModule: return "VdiModule";
    case LustraAppMode::VdiModuleQuenby: return "VdiModuleQuenby";
    }
    // The switch has no default, so a value outside the enum lands here.
    AppExit(L"bad value", ESS_HERE);
}

} // namespace AppUtils
