#pragma once
// Reading a whole file through a close-on-exec descriptor, for the lowest levels
// (program paths) and the system information files above them. Any thread.
#include <string>

namespace Linux {

// The whole file into out; false with errno set when it cannot be opened (openFailed
// set, when given) or read. /proc and /sys files report no size: read to the end.
bool TryReadWhole(const std::string& path, std::string& out, bool* openFailed = nullptr);

} // namespace Linux
