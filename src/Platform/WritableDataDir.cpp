/*
 * Picks the data folder from the effective user and the environment, falling back to the temporary
 * folder.
 */
#include "Platform/WritableDataDir.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QStandardPaths>

#include "Platform/Linux/Account.h"

namespace Linux {

bool RunsAsRoot() { return ::geteuid() == 0; }

} // namespace Linux

namespace Platform {

namespace {

bool HasHome()
{
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // A non-empty XDG_DATA_HOME is enough, without checking that the folder exists; HOME must name
    // an existing directory.
    if (xdg && *xdg) return true;
    const char* home = std::getenv("HOME");
    struct stat st{};
    return home && *home && ::stat(home, &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

std::wstring GetTempDir()
{
    const QString qt = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    if (!qt.isEmpty() && QDir::isAbsolutePath(qt)) return qt.toStdWString();
    return L"/tmp";
}

std::wstring GetWritableDataDir()
{
    // Root is sent to the temporary folder even when it has a home.
    if (Linux::RunsAsRoot() || !HasHome()) return GetTempDir();
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdWString();
}

} // namespace Platform
