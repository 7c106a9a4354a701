/*
 * Runs the program from shared start-up to the entry's result.
 */
#include "VdiHalvox/AppStart.h"

#include "AppStart/AppStart.h"
#include "AppUtils/Core/AppConfigInstance.h"
#include "Utils/Core/AppEntry.h"
#include "Utils/Core/DebugLogFile.h"

#include <memory>
#include <string>

namespace VdiHalvox {

int AppMain(int argc, char* argv[])
{
    std::unique_ptr<Utils::IVirtualDestroy> holder = AppStartWithAsyncDest(argc, argv);
    const bool debugMode = AppUtils::IsDebugMode();
    const int res = Utils::AppEntry::Run("app", debugMode);
    Utils::DebugLogFile::WriteNarrow(std::string("main() completed"), true);
    // What start-up returned must outlive the entry's run, so it is released only here, after the
    // completion line is written.
    holder.reset();
    return res;
}

} // namespace VdiHalvox
