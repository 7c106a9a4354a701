/*
 * Ends the process with a description when an exception turns up where none may pass: one function
 * describes the exception being handled, the other runs an unlock function through OsTryCatch.
 */
#include <cxxabi.h>
#include <typeinfo>

#include "ESS/Assert.h"
#include "Platform/OsTryCatch.h"
#include "Utils/ExceptionInfo.h"
#include "Utils/FuncRAII.h"
#include "Utils/LockGuard.h"

namespace Utils {
namespace details {

void HaltOnCurrentException(const wchar_t* location)
{
    ExceptionInfo info;
    try {
        // Rethrows the current exception to sort it by type, so call this only from inside a catch
        // handler; with none active, the throw ends in std::terminate.
        throw;
    } catch (const std::exception& e) {
        info = ExceptionInfo(e);
    } catch (...) {
        // Not a std::exception: the type name is all there is to tell.
        if (const std::type_info* t = abi::__cxa_current_exception_type()) info.typeName = t->name();
    }
    ESS::HaltOnUnexpected(info, location);
}

void RunGuardedUnlock(const boost::function<void()>& unlock) noexcept
{
    ExecuterWrapper step([&unlock] { unlock(); });
    if (auto info = Platform::OsTryCatch(step, Platform::enOsTCTRegular))
        ESS::HaltOnUnexpected(*info, L"Utils::LockGuard");
}

} // namespace details
} // namespace Utils
