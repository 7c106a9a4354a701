#pragma once
#include <sys/types.h>

namespace Platform {

// The one thread id of the system: the kernel thread id (gettid), printed in decimal
// in logs, registries and exception texts.
using ThreadId = pid_t;

ThreadId CurrentThreadId();

} // namespace Platform
