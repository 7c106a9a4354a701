#pragma once
#include <exception>
#include <signal.h>
#include <string>
#include <ucontext.h>

#include "ESS/Assert.h"
#include "Utils/Core/ExceptionInfo.h"

namespace LinuxExcept {

// Descriptions of a fault signal and of a thrown object, for the guarded calls and the
// crash reporter. No shared state: any thread, several at once. They allocate and take
// the symbolisation lock, so a signal handler calls them only on its way to the end of
// the process.

// One line: "Signal <name> (<number>) at 0x<instruction, 16 upper-case digits>" (an
// unknown signal shows its number alone), plus per-signal detail: for SIGSEGV and SIGBUS
// raised by a fault "; <read|write|execute|undefined> 0x<address, 16 lower-case digits>",
// for SIGFPE and SIGILL "; <code name>". Without a context the instruction address is
// "unknown address" and the access kind "undefined".
std::wstring DescribeSignal(const siginfo_t& info, const ucontext_t* context);

// context = DescribeSignal, stackTrace = the stack of the interrupted code (function
// names, "<undef>" when unknown, joined by "\n"; empty without a context). context must be
// a real signal context: its registers are unwound.
Utils::ExceptionInfo MakeExceptionInfo(const siginfo_t& info, const ucontext_t* context);

// Stack text of a signal context as above.
std::string StackTextOfContext(const ucontext_t* context);

// The thrown object's description: ESS exceptions give their full text, standard ones
// their what(), anything else only its type. typeName is the raw (mangled) name; context
// and stack trace stay empty. A null pointer gives an empty record.
Utils::ExceptionInfo GetExceptionInfo(const std::exception_ptr& e);

// The readable (demangled) type of the thrown object; empty for a null pointer.
std::string ThrownTypeName(const std::exception_ptr& e);

// The thrown object seen as T (base-class adjustments included), or null when it is not a T.
// The pointer lives as long as e does. A null e is fatal.
template<class T>
const T* ExceptionCast(const std::exception_ptr& e)
{
    ESS_ASSERT(e != nullptr);
    try {
        std::rethrow_exception(e);
    } catch (const T& t) {
        return &t;
    } catch (...) {
        return nullptr;
    }
}

} // namespace LinuxExcept
