/*
 * Implements the exception base class, which carries a message, location, optional attachment and
 * stack trace, and formats them into one text. Capturing a trace stores only addresses; StackTrace
 * turns them into text on first use, and what caches the full text in UTF-8. The setters therefore
 * drop whatever was derived from the old trace.
 */
#include "ESS/Exception.h"

#include <atomic>
#include <sstream>
#include <typeinfo>

#include "Platform/Base/StackTrace.h"
#include "Platform/Base/ThreadId.h"
#include "Platform/Base/TypeName.h"
#include "Platform/Base/WideText.h"

namespace ESS {

namespace {
thread_local bool t_stackTraceDisabled = false;
std::atomic<ThreadTextProvider> g_threadTextProvider{nullptr};
}

std::string CppLocation::ToString() const
{
    if (!file) return {};
    return std::string(file) + ":" + std::to_string(line) + " in " + (function ? function : "");
}

std::wstring CppLocation::ToWString() const { return Platform::Utf8ToWide(ToString()); }

std::wstring ToWString(const std::string& text) { return Platform::Utf8ToWide(text); }

void SetThreadTextProvider(ThreadTextProvider provider) { g_threadTextProvider.store(provider); }

std::string CurrentThreadText()
{
    const Platform::ThreadId id = Platform::CurrentThreadId();
    // Loaded once into a local, so the pointer tested is the pointer called even if another thread
    // replaces the provider meanwhile.
    if (ThreadTextProvider p = g_threadTextProvider.load()) return p(id);
    return std::to_string(id);
}

// Falls back to the raw name when cleaning fails or yields nothing; null gives an empty string.
std::string CleanTypeName(const char* rawTypeName)
{
    if (!rawTypeName) return {};
    if (!*rawTypeName) return rawTypeName;
    try {
        std::string clean = Platform::CleanTypeName(rawTypeName);
        return clean.empty() ? std::string(rawTypeName) : clean;
    } catch (...) {
        return rawTypeName;
    }
}

// Clones the attachment, so the exception owns its own and the caller keeps the one passed in.
BaseException::BaseException(const std::wstring& message, const CppLocation& where,
                             const IAttachment* attachment)
    : m_location(where), m_message(message),
      m_attachment(attachment ? attachment->Clone() : nullptr) {}

// Addresses not yet turned into text are copied as they are, so each copy resolves them for itself
// when asked.
BaseException::BaseException(const BaseException& other)
    : std::exception(other), m_location(other.m_location), m_message(other.m_message),
      m_attachment(other.m_attachment ? other.m_attachment->Clone() : nullptr),
      m_stackAddresses(other.m_stackAddresses), m_stackTrace(other.m_stackTrace), m_what(other.m_what) {}

BaseException::~BaseException() = default;

const std::string& BaseException::StackTrace() const
{
    if (!m_stackAddresses.empty()) {
        m_stackTrace = Platform::StackTraceText(m_stackAddresses);
        // Empty addresses mark the text as final, so later calls skip the conversion.
        m_stackAddresses.clear();
    }
    return m_stackTrace;
}

void BaseException::SetStackTrace(const std::string& trace)
{
    m_stackAddresses.clear();
    m_stackTrace = trace;
    // The cached text contains the previous trace, so the next what has to format again.
    m_what.clear();
}

void BaseException::SetStackAddresses(std::vector<std::uint64_t> addresses)
{
    m_stackAddresses = std::move(addresses);
    m_stackTrace.clear();
    m_what.clear();
}

const char* BaseException::what() const noexcept
{
    try {
        // Returns a pointer into m_what, which stays valid until a setter clears it or the
        // exception is destroyed.
        if (m_what.empty()) m_what = Platform::WideToUtf8(FullText());
    } catch (...) {
        return "ESS::BaseException";  // out of memory while formatting
    }
    return m_what.c_str();
}

std::wstring BaseException::FullText() const
{
    std::wostringstream s;
    s << L"Exception ";
    if (!m_message.empty()) s << L"\n>>>\n" << m_message << L"\n<<<\n";
    // typeid of *this gives the dynamic type, so a derived exception appears under its own name.
    s << Platform::Utf8ToWide(CleanTypeName(typeid(*this).name()));
    // Names the thread that formats the text, which need not be the one that raised the exception.
    s << L" in thread " << Platform::Utf8ToWide(CurrentThreadText());
    const std::string loc = m_location.ToString();
    if (!loc.empty()) s << L" @ " << Platform::Utf8ToWide(loc);
    const std::string& trace = StackTrace();
    if (!trace.empty()) s << L"\n* Stack trace *\n" << Platform::Utf8ToWide(trace);
    return s.str();
}

void CaptureStackTrace(BaseException& e) { e.SetStackAddresses(Platform::CollectStackAddresses(nullptr)); }

void ThrowException(const CppLocation& where, const std::wstring& message,
                    const IAttachment* attachment)
{
    Throw(Exception(message, where, attachment));
}

void ThrowTutException(const std::wstring& message, const CppLocation& where)
{
    Throw(TutException(message, where));
}

// Saves the previous state so that scopes can nest: leaving an inner one restores true, and
// leaving the outermost restores false. The flag is per thread, so other threads are unaffected.
ExceptionStackTraceScopedDisabler::ExceptionStackTraceScopedDisabler()
    : m_saved(t_stackTraceDisabled)
{
    t_stackTraceDisabled = true;
}

ExceptionStackTraceScopedDisabler::~ExceptionStackTraceScopedDisabler()
{
    t_stackTraceDisabled = m_saved;
}

bool ExceptionStackTraceScopedDisabler::IsDisabled() { return t_stackTraceDisabled; }

} // namespace ESS
