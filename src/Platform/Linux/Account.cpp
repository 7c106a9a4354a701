#include "Platform/Linux/Account.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <QDir>
#include <QStandardPaths>

#include "ESS/Exception.h"
#include "Platform/WritableDataDir.h"
#include "Utils/StringUtils.h"

namespace Linux {

UserInfo GetUserInfo()
{
    UserInfo info;
    info.uid = ::geteuid();
    info.special = info.uid == 0 ? SpecialAccount::Root : SpecialAccount::None;
    passwd pw{}, *res = nullptr;
    std::vector<char> buf(16384);
    int r = ::getpwuid_r(info.uid, &pw, buf.data(), buf.size(), &res);
    if (r != 0 || !res) {
        std::wstring why = r ? Utils::LocaleStringToUnicode(std::strerror(r)) : L"no account entry";
        ESS_THROW_MSG(ESS::Exception, L"getpwuid_r() is failed for uid " + std::to_wstring(info.uid) + L": " + why);
    }
    info.accountName = Utils::LocaleStringToUnicode(res->pw_name ? res->pw_name : "");
    return info;
}

bool RunsAsRoot() { return ::geteuid() == 0; }

} // namespace Linux

namespace Platform {

namespace {

bool HasHome()
{
    const char* xdg = std::getenv("XDG_DATA_HOME");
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
    if (Linux::RunsAsRoot() || !HasHome()) return GetTempDir();
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdWString();
}

} // namespace Platform
