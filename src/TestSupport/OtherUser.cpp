/*
 * Finds a user id without an account and runs a function under it in a forked child.
 */
#include "TestSupport/OtherUser.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace TestSupport {

std::optional<uid_t> SpareUid()
{
    if (::geteuid() != 0) return std::nullopt;
    for (uid_t uid = 61000; uid < 65000; ++uid)
        if (!::getpwuid(uid)) return uid;
    return std::nullopt;
}

pid_t ForkAsUser(uid_t uid, const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // The uid changes last: without root the groups could no longer be changed.
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(126);
    ::_exit(body());
}

} // namespace TestSupport
