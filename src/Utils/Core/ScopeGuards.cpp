#include <cxxabi.h>
#include <typeinfo>

#include "ESS/Assert.h"
#include "Utils/Core/ExceptionInfo.h"
#include "Utils/Core/FuncRAII.h"
#include "Utils/Core/LockGuard.h"

namespace Utils {
namespace details {

void HaltOnCurrentException(const wchar_t* location)
{
    ExceptionInfo info;
    try {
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
    try {
        unlock();
    } catch (abi::__forced_unwind&) {
        throw;  // thread cancellation must finish its unwinding
    } catch (...) {
        HaltOnCurrentException(L"Utils::LockGuard");
    }
}

} // namespace details
} // namespace Utils
