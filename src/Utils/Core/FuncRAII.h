#pragma once
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>

#include "ESS/Assert.h"
#include "Utils/Core/IBasicInterface.h"

namespace Utils {

namespace details {
// Ends the process with "Halt on unexpected exception at location <location>" for
// the exception being handled. Call only inside a catch block.
[[noreturn]] void HaltOnCurrentException(const wchar_t* location);
}

// Runs a function once when the scope ends. The function must not be empty (fatal
// "m_fn"); an exception escaping it ends the process. Owner's thread only.
class FuncRAII : public IVirtualDestroy, boost::noncopyable
{
public:
    explicit FuncRAII(const boost::function<void()>& fn) : m_fn(fn) { ESS_ASSERT(m_fn); }

    ~FuncRAII() override
    {
        if (!m_fn) return;  // disarmed
        boost::function<void()> fn;
        fn.swap(m_fn);
        try {
            fn();
        } catch (...) {
            details::HaltOnCurrentException(L"Utils::FuncRAII");
        }
    }

protected:
    void Disarm() { m_fn.clear(); }

private:
    boost::function<void()> m_fn;
};

// A FuncRAII that can be disarmed: after Reset the destructor runs nothing.
class FuncRAIIReset : public FuncRAII
{
public:
    using FuncRAII::FuncRAII;
    void Reset() { Disarm(); }
};

} // namespace Utils
