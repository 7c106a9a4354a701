#pragma once
#include <string>

namespace Platform {

// The folder where the program may keep its data: Qt's generic data location (honours
// XDG_DATA_HOME); for root, or without a home folder, the private folder of the user
// (GetPrivateDir): $XDG_RUNTIME_DIR when it is one, else "kt-<uid>" in the temporary
// folder, made 0700 and checked at each call (a folder owned by this user, no access for
// others, not a link). When that name is taken by something else, a private folder
// "kt-<uid>-XXXXXX" that an earlier process made (ours, 0700, not a link) is used again,
// else a new one. Empty only when no folder can be made. Any thread.
std::wstring GetWritableDataDir();

// The folder private to the user of this process, for any user: $XDG_RUNTIME_DIR when
// it is private, else "kt-<uid>" in the temporary folder (made 0700, checked at each
// call), else "kt-<uid>-XXXXXX" as above. Empty when none can be made.
std::wstring GetPrivateDir();

// Whether path is a folder that only this process's user can reach: not a link, owned
// by the effective user, mode 0700 (no group or other bits). why receives the fault.
bool IsPrivateDir(const std::string& path, std::string* why);

// The temporary folder: Qt's answer (honours TMPDIR), or the system's "/tmp" when that
// answer is empty or not absolute (TMPDIR naming a missing folder), so that a relative
// path never comes out of it. Never fails; any thread.
std::wstring GetTempDir();

} // namespace Platform
