#include "CrashReporter/Procdump.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QSettings>
#include <boost/filesystem/path.hpp>

#include "CrashReporter/CrHook.h"
#include "KtLogV2/KtLogNodeV2.h"
#include "KtLogV2/KtLogRootV2.h"
#include "Platform/Base/ProgramPath.h"
#include "Utils/Core/ExeName.h"
#include "Utils/Core/FileUtils.h"
#include "Utils/Core/StringUtils.h"

extern char** environ;

namespace CrashReporter {

namespace {

const char* const CEulaValue = "EulaAccepted";

// The tool's own settings ("~/.config/Sysinternals/ProcDump.conf" in Qt's native form).
bool PatchEula()
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, "Sysinternals", "ProcDump");
    if (IsEulaAccepted(settings, CEulaValue)) return true;
    settings.setValue(CEulaValue, 1);
    settings.sync();
    return settings.status() == QSettings::NoError && IsEulaAccepted(settings, CEulaValue);
}

} // namespace

bool IsEulaAccepted(QSettings& settings, const char* name)
{
    bool ok = false;
    const int v = settings.value(name).toInt(&ok);
    return ok && v != 0;
}

std::wstring ProcdumpToolPath()
{
    const std::wstring exe =
        Utils::ExeName::Exists() ? Utils::ExeName::Instance().ExeFullName() : Platform::GetModulePath();
    const boost::filesystem::path folder = boost::filesystem::path(Utils::UnicodeToUtf8(exe)).parent_path();
    return Utils::Utf8ToUnicode((folder / "tools/Ostrel").string());
}

std::wstring LaunchProcdump(const HookParams& params)
{
    if (!PatchEula()) return L"Failed to patch procdump EULA";

    const std::wstring path = ProcdumpToolPath();
    if (!Utils::Exists(Utils::UnicodeToUtf8(path))) return L"Can't find procdump";

    std::vector<std::string> args = {Utils::UnicodeToUtf8(path), "-e", std::to_string(::getpid()),
                                     Utils::UnicodeToUtf8(params.reportDir)};
    if (params.fullDump) args.push_back("-ma");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Nobody reads the tool's output: it goes to the null device so the tool never blocks.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int err = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return L"Unable to launch procdump";

    // The tool attaches to us as a debugger; allow it where ptrace is restricted to ancestors.
    ::prctl(PR_SET_PTRACER, child, 0, 0, 0);
    return {};
}

const KtLogV2::Log& CrashReporterLog()
{
    // Made on first use, kept to the end of the process (the crash path may still log).
    static const KtLogV2::Log* const log = new KtLogV2::Log(KtLogV2::RootLog(), "CrashReporter");
    return *log;
}

bool StartProcdump(const HookParams& params)
{
    const std::wstring error = LaunchProcdump(params);
    if (error.empty()) CrashReporterLog().Add(KtLogV2::StdTags::Info, "ProcDump was installed");
    else CrashReporterLog().Add(KtLogV2::StdTags::Info, L"ProcDump run was failed: {}", error);
    return error.empty();
}

} // namespace CrashReporter
