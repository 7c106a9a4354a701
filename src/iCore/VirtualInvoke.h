#pragma once
#include <boost/function.hpp>

#include "Utils/Core/IBasicInterface.h"

namespace iCore {

// A piece of work owned through a base pointer and run once by whoever owns it.
class IVirtualInvoke : public Utils::IBasicInterface
{
public:
    virtual void Invoke() = 0;
};

// IVirtualInvoke over a stored function; an empty function throws
// boost::bad_function_call when invoked.
class VIFunctor : public IVirtualInvoke
{
public:
    explicit VIFunctor(const boost::function<void()>& fn) : m_fn(fn) {}
    void Invoke() override { m_fn(); }

private:
    boost::function<void()> m_fn;
};

} // namespace iCore
