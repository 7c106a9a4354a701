#pragma once

namespace Utils {

// Root of every interface: a virtual destructor that does nothing.
class IBasicInterface
{
public:
    virtual ~IBasicInterface() = default;
};

} // namespace Utils
