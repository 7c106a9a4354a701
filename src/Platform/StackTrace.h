#pragma once
#include <string>

namespace Platform {

// Stack trace of the calling thread as text, one frame per line, innermost first,
// starting at the caller of this function (skipFrames more are dropped). Any thread.
std::string GetStackTraceText(int skipFrames = 0);

} // namespace Platform
