#pragma once
// Included ahead of every source of the project (see the top CMakeLists.txt), so that
// boost's throw path sees this overload before its own.
#include <exception>

namespace boost {

// Called with every exception boost is about to throw, just before the throw. An empty
// boost::function being called is fatal ("boost::bad_function_call"); the rest are
// thrown as usual.
void throw_exception_hook(const std::exception& e);

// Boost calls this unqualified from boost::throw_exception before it throws; as a better
// match than boost's own no-op it routes every boost throw through the hook.
template<class E>
inline void throw_exception_assert_compatibility(const E& e)
{
    ::boost::throw_exception_hook(e);
}

} // namespace boost
