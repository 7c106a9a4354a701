#pragma once
#include <exception>
#include <memory>
#include <string>
#include "ESS/CppLocation.h"

namespace ESS {

// Optional payload of an exception; deep-copied with the exception.
class IAttachment
{
public:
    virtual ~IAttachment() = default;
    virtual IAttachment* Clone() const = 0;
};

// Root of the system's exceptions. Built and caught on one thread; what() is the
// full text in UTF-8, computed once.
class BaseException : public std::exception
{
public:
    BaseException(const std::wstring& message, const CppLocation& where,
                  const IAttachment* attachment = nullptr);
    BaseException(const BaseException& other);
    BaseException& operator=(const BaseException&) = delete;
    ~BaseException() override;

    const char* what() const noexcept override;
    std::wstring FullText() const;

    const CppLocation& Location() const { return m_location; }
    const std::wstring& Message() const { return m_message; }
    const std::string& StackTrace() const { return m_stackTrace; }
    const IAttachment* Attachment() const { return m_attachment.get(); }

    void SetStackTrace(const std::string& trace) { m_stackTrace = trace; m_what.clear(); }

private:
    CppLocation m_location;
    std::wstring m_message;
    std::unique_ptr<IAttachment> m_attachment;
    std::string m_stackTrace;
    mutable std::string m_what;
};

class Exception : public BaseException
{
public:
    using BaseException::BaseException;
};

class Assertion : public BaseException
{
public:
    using BaseException::BaseException;
};

class TutException : public BaseException
{
public:
    using BaseException::BaseException;
};

class NoReturnException : public BaseException
{
public:
    using BaseException::BaseException;
};

template<class T>
class BaseExceptionT : public Exception
{
public:
    BaseExceptionT(const std::wstring& message, const CppLocation& where, const T& value)
        : Exception(message, where), m_value(value) {}
    const T& Value() const { return m_value; }
private:
    T m_value;
};

class IExceptionTrait
{
public:
    virtual ~IExceptionTrait() = default;
};
class INonTraceable : public virtual IExceptionTrait {};
class INoStackTrace : public virtual IExceptionTrait {};

template<class Tag>
class InternalException : public Exception, public INonTraceable, public INoStackTrace
{
public:
    using Exception::Exception;
};

void CaptureStackTrace(BaseException& e);
void ProcessHook(const BaseException* e);

// Captures the stack trace, runs the hook chain, throws a copy of e as T.
template<class T>
[[noreturn]] void Throw(const T& e)
{
    T copy(e);
    CaptureStackTrace(copy);
    ProcessHook(&copy);
    throw copy;
}

[[noreturn]] void ThrowException(const CppLocation& where, const std::wstring& message,
                                 const IAttachment* attachment = nullptr);
[[noreturn]] void ThrowTutException(const std::wstring& message, const CppLocation& where);

std::wstring ToWString(const std::string& text);
std::string CurrentThreadText();
std::string CleanTypeName(const char* rawTypeName);

} // namespace ESS

// Raise an exception of class T (constructor: message, location) through the hooks.
#define ESS_THROW_MSG(T, msg) ::ESS::Throw(T((msg), ESS_HERE))
#define ESS_THROW(T) ESS_THROW_MSG(T, std::wstring())
