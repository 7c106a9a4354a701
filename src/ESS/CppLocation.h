#pragma once
#include <string>

namespace ESS {

// Where an exception or assertion was raised. Points to static texts only; either may
// be null.
struct CppLocation
{
    const char* file = nullptr;
    const char* function = nullptr;
    int line = 0;

    CppLocation() = default;
    CppLocation(const char* file, const char* function, int line)
        : file(file), function(function), line(line) {}

    // "file:line in function"; empty when file is null.
    std::string ToString() const;
    std::wstring ToWString() const;
};

} // namespace ESS

#define ESS_HERE ::ESS::CppLocation(__FILE__, __PRETTY_FUNCTION__, __LINE__)
