#include "Platform/StackTrace.h"

namespace Platform {

// Placeholder until the unwinder-based implementation lands.
std::string GetStackTraceText(int) { return {}; }

} // namespace Platform
