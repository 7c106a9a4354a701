#pragma once
#include <memory>
#include <string>

#include <boost/function.hpp>

#include "Utils/Core/IBasicInterface.h"
#include "Utils/Core/ThreadTracking.h"

namespace Utils {

// Runs fn on a new thread named MakeThreadName(name or "ThreadRunFn") and returns once
// that thread has entered its body. exitFn (optional) runs on the new thread after fn,
// also when fn throws (the exception then halts the process). Destroying the handle
// waits without limit for fn to return; it must not be destroyed on that thread.
// Fatal: an empty fn ("fn"), a thread that cannot be started.
std::unique_ptr<IVirtualDestroy> ThreadRunFn(const boost::function<void()>& fn,
                                             const std::string& name = std::string(),
                                             const boost::function<void()>& exitFn = boost::function<void()>());

} // namespace Utils
