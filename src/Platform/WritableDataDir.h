#pragma once
#include <string>

namespace Platform {

// The folder where the program may keep its data: Qt's generic data location (honours
// XDG_DATA_HOME); for root, or without a home folder, the temporary folder. Never fails.
std::wstring GetWritableDataDir();

} // namespace Platform
