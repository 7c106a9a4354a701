#pragma once
#include <exception>
#include <string>

namespace Utils {

// Neutral description of a caught exception (a thrown object or a fault signal).
struct ExceptionInfo
{
    std::wstring context;
    std::string stackTrace;
    std::string typeName;   // raw (mangled) type name
    std::wstring info;

    ExceptionInfo() = default;
    explicit ExceptionInfo(const std::exception& e);

    std::wstring ToString() const;
};

} // namespace Utils
