#pragma once
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>

#include "ESS/CppLocation.h"
#include "Platform/Base/ThreadId.h"
#include "Utils/Core/IBasicInterface.h"

namespace ESS {

// Optional payload of an exception; deep-copied with the exception.
class IAttachment
{
public:
    virtual ~IAttachment() = default;
    virtual IAttachment* Clone() const = 0;
};

// Root of the system's exceptions: location, wide message, optional attachment and the
// stack trace of the raising thread. Built, thrown and caught on one thread; what() is
// the full text in UTF-8, computed once (again after the trace changes). Raise through
// Throw<T> (or the ESS_THROW macros) so the hooks see it. The trace is kept as code
// addresses from the throw and turned into text (symbols, lines) on first use of
// StackTrace, FullText or what(): a throw that nobody prints costs no symbol lookup.
class BaseException : public std::exception
{
public:
    // The attachment, when given, is cloned; the caller keeps its own.
    BaseException(const std::wstring& message, const CppLocation& where,
                  const IAttachment* attachment = nullptr);
    BaseException(const BaseException& other);
    BaseException& operator=(const BaseException&) = delete;
    ~BaseException() override;

    const char* what() const noexcept override;

    // "Exception [\n>>>\n<message>\n<<<\n]<type> in thread <thread>[ @ <location>]
    // [\n* Stack trace *\n<trace>]"
    std::wstring FullText() const;

    const CppLocation& Location() const { return m_location; }
    const std::wstring& Message() const { return m_message; }
    // The trace text; symbolised here the first time from the captured addresses.
    const std::string& StackTrace() const;
    const IAttachment* Attachment() const { return m_attachment.get(); }

    // A finished trace text (replaces captured addresses).
    void SetStackTrace(const std::string& trace);
    // Code addresses of the raising thread's stack (Platform::CollectStackAddresses),
    // symbolised when the text is first asked for.
    void SetStackAddresses(std::vector<std::uint64_t> addresses);

private:
    CppLocation m_location;
    std::wstring m_message;
    std::unique_ptr<IAttachment> m_attachment;
    mutable std::vector<std::uint64_t> m_stackAddresses;   // empty once symbolised
    mutable std::string m_stackTrace;
    mutable std::string m_what;
};

// Base of every recoverable error of the system.
class Exception : public BaseException
{
public:
    using BaseException::BaseException;
};

// Describes a failed assertion; built and consumed by FailAssertion, never thrown.
class Assertion : public BaseException
{
public:
    using BaseException::BaseException;
};

// Throwing checks of test and utility code.
class TutException : public BaseException
{
public:
    using BaseException::BaseException;
};

// A switch met a value outside its enumeration. Thrown plainly: no trace, no hooks.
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

// Traits are extra bases of an exception class, tested with a dynamic cast.
class IExceptionTrait : public Utils::IBasicInterface {};
// The application's hook does not log these.
class INonTraceable : public virtual IExceptionTrait {};
// A marker only: such exceptions still get a stack trace.
class INoStackTrace : public virtual IExceptionTrait {};

template<class Tag>
class InternalException : public Exception, public INonTraceable, public INoStackTrace
{
public:
    using Exception::Exception;
};

// Sets e's stack trace to the calling thread's stack (addresses only) and clears its
// what() cache.
void CaptureStackTrace(BaseException& e);
// Shows e to every registered hook, newest first, under the ESS mutex (ExceptionHook.h).
void ProcessHook(const BaseException* pE);

// The throw function: captures the stack trace, runs the hook chain, throws a copy of e
// as T. A hook may make it throw ESS::HookRethrow instead.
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

// Locale text to wide text (assertion sites widen their expression with it).
std::wstring ToWString(const std::string& text);
// "name (id)" of the calling thread, or the decimal kernel thread id when unnamed.
std::string CurrentThreadText();
// The thread names live above ESS: their registry installs its text function when it
// is made; until then a thread's text is its decimal id. Any thread.
using ThreadTextProvider = std::string (*)(Platform::ThreadId id);
void SetThreadTextProvider(ThreadTextProvider provider);
// The readable form of a run-time type name; the raw name when that cannot be made.
std::string CleanTypeName(const char* rawTypeName);

// Sets the calling thread's stack-trace flag for its lifetime (the flag is read by
// nothing that raises: exceptions still get their traces).
class ExceptionStackTraceScopedDisabler : public Utils::IVirtualDestroy, boost::noncopyable
{
public:
    ExceptionStackTraceScopedDisabler();
    ~ExceptionStackTraceScopedDisabler() override;
    static bool IsDisabled();
private:
    bool m_saved;
};

} // namespace ESS

// Raise an exception of class T (constructor: message, location) through the hooks.
#define ESS_THROW_MSG(T, msg) ::ESS::Throw(T((msg), ESS_HERE))
#define ESS_THROW(T) ESS_THROW_MSG(T, std::wstring())
// The default branch of a switch over an enumeration.
#define ESS_THROW_NO_RETURN throw ::ESS::NoReturnException(L"No return!", ESS_HERE)
