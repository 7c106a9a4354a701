// Registers a few items and starts like the deliverables: split the command line at
// "{" and "}", run the delayed initialisers, run "app" (or the "/entry" item in
// debug mode, which a "debug.mode" marker beside the program switches on).
#include <clocale>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>

#include <boost/filesystem/path.hpp>

#include "Utils/Core/AppEntry.h"
#include "Utils/Core/DebugLogFile.h"
#include "Utils/Core/DelayInit.h"
#include "Utils/Core/ExeName.h"
#include "Utils/Core/FileUtils.h"
#include "Utils/Core/StringUtils.h"

namespace {

int PrintArgs(const char* item, const Utils::ArgStringList& args)
{
    std::cout << item << "[" << args.size() << "]:";
    for (const auto& a : args) std::cout << " <" << a << ">";
    std::cout << std::endl;
    return int(args.size());
}

Utils::AppEntryRegistrar g_app("app", [](const Utils::ArgStringList& a) { PrintArgs("app", a); return 0; }, false);
Utils::AppEntryRegistrar g_echo("echo", [](const Utils::ArgStringList& a) { return PrintArgs("echo", a); }, true);
Utils::AppEntryRegistrar g_dump(
    "dump",
    [](const Utils::ArgStringList&) {
        std::cout << Utils::UnicodeToUtf8(Utils::ExeName::Instance().Dump()) << std::flush;
        return 0;
    },
    true);
Utils::AppEntryRegistrar g_throw("throw", [](const Utils::ArgStringList&) -> int {
    throw std::runtime_error("boom from the item");
}, true);

bool IsDebugMode()
{
    const boost::filesystem::path exe(Utils::ExeName::Instance().ExeFullName());
    return Utils::Exists(exe.parent_path() / "debug.mode");
}

} // namespace

int main(int argc, char* argv[])
{
    std::setlocale(LC_CTYPE, "C.UTF-8");
    Utils::ExeName::Init(argc, argv, "{", "}");
    // A second registration of one name must end the start-up.
    std::unique_ptr<Utils::AppEntryRegistrar> dup;
    if (std::getenv("KT_STARTUP_DUPLICATE"))
        dup = std::make_unique<Utils::AppEntryRegistrar>("echo", [](const Utils::ArgStringList&) { return 0; }, true);
    Utils::DelayInitHost::Instance().DoInit();
    Utils::DebugLogFile::Write(L"Start\n" + Utils::ExeName::Instance().Dump(), true);
    const int res = Utils::AppEntry::Run("app", IsDebugMode());
    Utils::DebugLogFile::Write(L"main() completed", true);
    return res;
}
