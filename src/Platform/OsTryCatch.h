#pragma once
#include <memory>

#include "Utils/Core/ExceptionInfo.h"
#include "Utils/Core/IExecutor.h"

namespace Platform {

// A fixed underlying type: a caller's value outside the list is a valid value that the
// check in OsTryCatch rejects, not undefined behaviour.
enum OsTryCatchType : int
{
    enOsTCTRegular,     // exceptions thrown by the program's own code
    enOsTCTAllWindows,  // hardware faults as well; on Linux the same as enOsTCTRegular
};

// Runs executor.execute() on the calling thread and returns null when it returned
// normally, else a description of the thrown object. Any thread, may nest.
// Fault signals (SIGSEGV and the like) are never caught here: leaving a signal handler
// by a long jump is not safe, so they travel on to the crash handler in both modes.
// Thread cancellation unwinding is passed through untouched.
// An unknown catchType is fatal.
std::unique_ptr<Utils::ExceptionInfo> OsTryCatch(Utils::IExecutor& executor,
                                                 OsTryCatchType catchType);

// Convenience: guards any callable.
template<class F>
std::unique_ptr<Utils::ExceptionInfo> OsTryCatchFn(F fn, OsTryCatchType catchType = enOsTCTRegular)
{
    Utils::ExecuterWrapper<F> w(std::move(fn));
    return OsTryCatch(w, catchType);
}

} // namespace Platform
