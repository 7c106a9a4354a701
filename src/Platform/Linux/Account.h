#pragma once
#include <string>
#include <sys/types.h>

namespace Linux {

enum class SpecialAccount { None = 0, Root = 1 };

// Under which account the process runs (the effective user).
struct UserInfo
{
    uid_t uid = 0;
    std::wstring accountName;
    SpecialAccount special = SpecialAccount::None;
};

// Throws ESS::Exception when the user has no account entry.
UserInfo GetUserInfo();

} // namespace Linux
