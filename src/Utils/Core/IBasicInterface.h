#pragma once

namespace Utils {

// Root of every interface: only a virtual destructor.
class IBasicInterface
{
public:
    virtual ~IBasicInterface() = default;
};

// Marks objects that are owned and destroyed through a base pointer (scope guards,
// notification handles, thread handles, start-up objects).
class IVirtualDestroy : public IBasicInterface
{
};

} // namespace Utils
