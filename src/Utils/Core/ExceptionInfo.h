#pragma once
#include <exception>
#include <string>

namespace Utils {

// Neutral description of a caught exception (a thrown object or a fault signal).
struct ExceptionInfo
{
    std::wstring context;
    std::string stackTrace;
    std::string typeName;   // raw run-time type name (typeid(...).name())
    std::wstring info;

    ExceptionInfo() = default;
    // typeName of e; info: the full text of an ESS exception, else what() of e.
    explicit ExceptionInfo(const std::exception& e);

    // "[<context>; ][Exception type '<type>' info '<info>'][\n * stack trace * \n<trace>]"
    std::wstring ToString() const;
};

} // namespace Utils
