/*
 * Runs an executor and turns what it throws into a returned description, with null meaning a
 * normal return.
 */
#include "Platform/OsTryCatch.h"

#include <cxxabi.h>
#include <typeinfo>

#include "ESS/Assert.h"

namespace Platform {

std::unique_ptr<Utils::ExceptionInfo> OsTryCatch(Utils::IExecutor& executor, OsTryCatchType catchType)
{
    ESS_ASSERT( ( ( catchType == enOsTCTRegular ) || ( catchType == enOsTCTAllWindows ) ) && "Incorrect catch type" );
    try {
        executor.execute();
        return nullptr;
    } catch (abi::__forced_unwind&) {
        throw;  // thread cancellation must finish its unwinding
    } catch (const std::exception& e) {
        return std::make_unique<Utils::ExceptionInfo>(e);
    } catch (...) {
        auto info = std::make_unique<Utils::ExceptionInfo>();
        // An object not derived from std::exception offers no known interface, so only its mangled
        // type name is kept; the pointer can be null for foreign exceptions.
        if (const std::type_info* t = abi::__cxa_current_exception_type()) info->typeName = t->name();
        return info;
    }
}

} // namespace Platform
