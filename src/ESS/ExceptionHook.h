#pragma once
#include <list>
#include <mutex>

#include <boost/noncopyable.hpp>

#include "ESS/Exception.h"

namespace ESS {

// Sees every ESS exception before it is thrown and every failed assertion before the
// process ends: newest hook first, on the raising thread, under the ESS mutex. Active
// exactly for the object's lifetime. Hook may throw BreakHookChain (older hooks do not
// see this one) or HookRethrow (the raise site gets the HookRethrow instead); anything
// else it throws is fatal ("Exception in exception hook, aborted").
class ExceptionHook : boost::noncopyable
{
public:
    ExceptionHook();
    virtual ~ExceptionHook();
    virtual void Hook(const BaseException* pE) = 0;
};

// Markers a hook throws to steer the walk; not std::exceptions.
class BreakHookChain {};
class HookRethrow {};

// The process-wide recursive ESS mutex: hook registration, hook walks and the whole of a
// failed assertion (held until the process is gone).
std::recursive_mutex& EssMutex();

// Fatal: a null hook ("pHook"), registering twice ("p == m_list.end()"), unregistering an
// unknown hook ("p != m_list.end()") or before any registration ("pHooksList").
void RegisterHook(ExceptionHook* pHook);
void UnregisterHook(ExceptionHook* pHook);

class HooksList : boost::noncopyable
{
public:
    void Add(ExceptionHook* pHook);
    void Remove(ExceptionHook* pHook);
    void Call(const BaseException* pE);
    [[noreturn]] static void Abort(const std::exception* pE);
private:
    std::list<ExceptionHook*> m_list;  // newest first
};

} // namespace ESS
