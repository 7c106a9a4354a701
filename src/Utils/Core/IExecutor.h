#pragma once
#include <utility>

#include "Utils/Core/IBasicInterface.h"

namespace Utils {

// A piece of work run by a guard (Platform::OsTryCatch). Runs on the caller's thread.
class IExecutor : public IBasicInterface
{
public:
    virtual void execute() = 0;
};

// Adapts any callable to IExecutor; the callable is copied.
template<class F>
class ExecuterWrapper : public IExecutor
{
public:
    explicit ExecuterWrapper(F fn) : m_fn(std::move(fn)) {}
    void execute() override { m_fn(); }

private:
    F m_fn;
};

} // namespace Utils
