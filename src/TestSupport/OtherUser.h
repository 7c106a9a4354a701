#pragma once
#include <functional>
#include <optional>
#include <string>

#include <sys/types.h>

namespace TestSupport {

// A user id that no account uses, for a test that needs a second local user; empty when
// this process cannot become another user (not root). SkipText says why in one line.
std::optional<uid_t> SpareUid();
inline const char* const COtherUserSkip = "needs root to act as a second local user (setuid)";

// Forks a child that becomes user uid (group too, no supplementary groups) and runs
// body; the child ends with body's result (126 when it could not change user). The
// parent gets the child's pid at once.
pid_t ForkAsUser(uid_t uid, const std::function<int()>& body);

} // namespace TestSupport
