#include "ESS/Exception.h"

#include <cxxabi.h>
#include <cstdlib>
#include <sstream>
#include <typeinfo>

#include "ESS/Assert.h"
#include "Platform/FatalExit.h"
#include "Platform/StackTrace.h"
#include "Utils/StringUtils.h"
#include "Utils/ThreadNames.h"

namespace ESS {

std::string CppLocation::ToString() const
{
    if (!file) return {};
    return std::string(file) + ":" + std::to_string(line) + " in " + (function ? function : "");
}

std::wstring CppLocation::ToWString() const { return Utils::LocaleStringToUnicode(ToString()); }

std::wstring ToWString(const std::string& text) { return Utils::LocaleStringToUnicode(text); }

BaseException::BaseException(const std::wstring& message, const CppLocation& where,
                             const IAttachment* attachment)
    : m_location(where), m_message(message),
      m_attachment(attachment ? attachment->Clone() : nullptr) {}

BaseException::BaseException(const BaseException& other)
    : std::exception(other), m_location(other.m_location), m_message(other.m_message),
      m_attachment(other.m_attachment ? other.m_attachment->Clone() : nullptr),
      m_stackTrace(other.m_stackTrace), m_what(other.m_what) {}

BaseException::~BaseException() = default;

const char* BaseException::what() const noexcept
{
    try {
        if (m_what.empty()) m_what = Utils::UnicodeToUtf8(FullText());
    } catch (...) {
        return "ESS::BaseException";
    }
    return m_what.c_str();
}

std::string CleanTypeName(const char* raw)
{
    if (!raw || !*raw) return raw ? raw : "";
    int status = 0;
    char* p = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    if (!p || status != 0) return raw;
    std::string r(p);
    std::free(p);
    return r;
}

std::string CurrentThreadText() { return Utils::ThreadText(Platform::CurrentThreadId()); }

std::wstring BaseException::FullText() const
{
    std::wostringstream s;
    s << L"Exception ";
    if (!m_message.empty()) s << L"\n>>>\n" << m_message << L"\n<<<\n";
    s << Utils::LocaleStringToUnicode(CleanTypeName(typeid(*this).name()));
    s << L" in thread " << Utils::LocaleStringToUnicode(CurrentThreadText());
    std::string loc = m_location.ToString();
    if (!loc.empty()) s << L" @ " << Utils::LocaleStringToUnicode(loc);
    if (!m_stackTrace.empty()) s << L"\n* Stack trace *\n" << Utils::LocaleStringToUnicode(m_stackTrace);
    return s.str();
}

void CaptureStackTrace(BaseException& e) { e.SetStackTrace(Platform::GetStackTraceText()); }

void ProcessHook(const BaseException* e) { ESS_ASSERT(e); }

void ThrowException(const CppLocation& where, const std::wstring& message, const IAttachment* a)
{
    Throw(Exception(message, where, a));
}

void ThrowTutException(const std::wstring& message, const CppLocation& where)
{
    Throw(TutException(message, where));
}

void FailAssertionExpr(const char* expression, const char* function, const char* file, int line)
{
    FailAssertion(ToWString(expression ? expression : ""), CppLocation(file, function, line), true);
}

void FailAssertion(const std::wstring& message, const CppLocation& where, bool processHooks)
{
    Assertion a(message, where);
    CaptureStackTrace(a);
    Platform::AbnormalExit(a.FullText(), message, 0);
}

} // namespace ESS

#include "Utils/ExceptionInfo.h"

namespace Utils {

ExceptionInfo::ExceptionInfo(const std::exception& e)
{
    typeName = typeid(e).name();
    if (auto* b = dynamic_cast<const ESS::BaseException*>(&e)) info = b->FullText();
    else info = LocaleStringToUnicode(e.what());
}

std::wstring ExceptionInfo::ToString() const
{
    std::wstring r;
    if (!context.empty()) r += context + L"; ";
    if (!typeName.empty() || !info.empty()) {
        r += L"Exception type ";
        r += typeName.empty() ? L"[no type information]"
                              : L"'" + LocaleStringToUnicode(ESS::CleanTypeName(typeName.c_str())) + L"'";
        r += L" info ";
        r += info.empty() ? L"[no info]" : L"'" + info + L"'";
    }
    if (!stackTrace.empty()) r += L"\n * stack trace * \n" + LocaleStringToUnicode(stackTrace);
    return r;
}

} // namespace Utils

namespace ESS {

void HaltOnUnexpected(const Utils::ExceptionInfo& info, const std::wstring& location)
{
    std::wstring m = L"Halt on unexpected exception";
    if (!location.empty()) m += L" at location " + location;
    m += L"\n" + info.ToString() + L"\n";
    FailAssertion(m, ESS_HERE, true);
}

} // namespace ESS
