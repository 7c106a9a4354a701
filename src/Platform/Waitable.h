#pragma once

namespace Platform {

// Wait time in milliseconds; this value waits without limit.
inline constexpr int WaitInfinite = -1;

// Something one thread can wait for. The waiting thread owns the object and must have
// left Wait before destroying it.
class IWaitable
{
public:
    virtual ~IWaitable() = default;
    // True when the wait ended (signalled, broken, or the wait itself failed), false
    // only when timeoutMs ran out. WaitInfinite always gives true.
    virtual bool Wait(int timeoutMs) = 0;
};

// A wait that another thread can end early with Break. A break is final: every later
// Wait returns true at once.
class IBreakingWaitable : public IWaitable
{
public:
    virtual void Break() = 0;         // any thread
    virtual bool CanBreak() const = 0;
};

} // namespace Platform
