#pragma once
#include <string>

namespace Platform {

// The folder where the program may keep its data: Qt's generic data location (honours
// XDG_DATA_HOME); for root, or without a home folder, the temporary folder. Never fails.
std::wstring GetWritableDataDir();

// The temporary folder: Qt's answer (honours TMPDIR), or the system's "/tmp" when that
// answer is empty or not absolute (TMPDIR naming a missing folder), so that a relative
// path never comes out of it. Never fails; any thread.
std::wstring GetTempDir();

} // namespace Platform
