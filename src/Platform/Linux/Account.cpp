/*
 * Looks up the effective user in the system's account database and marks uid 0 as root.
 */
#include "Platform/Linux/Account.h"

#include <cerrno>
#include <cstring>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include "ESS/Exception.h"
#include "Utils/Core/StringUtils.h"

namespace Linux {

UserInfo GetUserInfo()
{
    UserInfo info;
    info.uid = ::geteuid();
    info.special = info.uid == 0 ? SpecialAccount::Root : SpecialAccount::None;
    passwd pw{}, *res = nullptr;
    // The strings of pw point into this buffer, so the name is copied into info before it goes
    // away.
    std::vector<char> buf(16384);
    int r = ::getpwuid_r(info.uid, &pw, buf.data(), buf.size(), &res);
    // getpwuid_r returns the error code itself; 0 with a null res means that no entry matched.
    if (r != 0 || !res) {
        std::wstring why = r ? Utils::LocaleStringToUnicode(std::strerror(r)) : L"no account entry";
        ESS_THROW_MSG(ESS::Exception, L"getpwuid_r() is failed for uid " + std::to_wstring(info.uid) + L": " + why);
    }
    info.accountName = Utils::LocaleStringToUnicode(res->pw_name ? res->pw_name : "");
    return info;
}

} // namespace Linux
