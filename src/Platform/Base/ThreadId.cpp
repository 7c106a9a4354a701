#include "Platform/Base/ThreadId.h"

#include <unistd.h>

namespace Platform {

ThreadId CurrentThreadId()
{
    // gettid is a system call; cache it per thread since logging asks on every record.
    thread_local const ThreadId t_id = ::gettid();
    return t_id;
}

} // namespace Platform
