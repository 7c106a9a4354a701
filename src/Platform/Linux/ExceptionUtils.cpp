/*
 * Turns a fault signal or a caught C++ exception into text. For a signal, a table maps the number
 * to a name and an optional handler, which appends its detail to a line that already holds the
 * name and the instruction address; the stack text is collected from the same context and resolved
 * frame by frame. For an exception, the pointer is rethrown and caught on the spot, so that the
 * catch clauses sort out its type.
 */
#include "Platform/Linux/ExceptionUtils.h"

#include <cinttypes>
#include <cstdio>
#include <cxxabi.h>
#include <functional>
#include <map>
#include <typeinfo>

#include "ESS/Exception.h"
#include "Platform/Base/StackTrace.h"
#include "Platform/Base/TypeName.h"
#include "Utils/Core/StringUtils.h"

namespace LinuxExcept {

namespace {

using Handler = std::function<void(const siginfo_t&, const ucontext_t*, std::wstring&)>;

// An empty handler marks a signal that has a name but no detail to add.
struct Entry
{
    std::string name;
    Handler handler;
};

// Pads to 16 digits, so 0x1f gives 0x000000000000001f; upper changes the digits, not the prefix.
// With the terminator that is 19 characters of the 24 in the buffer.
std::wstring Hex(uint64_t v, bool upper)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, upper ? "0x%016" PRIX64 : "0x%016" PRIx64, v);
    return Utils::LocaleStringToUnicode(buf);
}

// The kernel gives positive codes to signals it raises itself; kill, tgkill and sigqueue leave
// zero or negative ones, and then neither si_addr nor a fault code applies.
bool FromKernel(const siginfo_t& si) { return si.si_code > 0; }

void AccessDetail(const siginfo_t& si, const ucontext_t* uc, std::wstring& text)
{
    if (!FromKernel(si)) return;  // sent by kill/raise: no fault address
    const wchar_t* kind = L"undefined";
#if defined(__x86_64__)
    if (uc) {
        // The page-fault error code: bit 4 instruction fetch, bit 1 write access.
        auto err = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_ERR]);
        // The fetch bit is tested first: 0x14 gives execute, 0x6 gives write, and 0x4, with
        // neither bit set, gives read.
        kind = (err & 0x10) ? L"execute" : (err & 0x2) ? L"write" : L"read";
    }
#endif
    text += L"; ";
    text += kind;
    text += L" " + Hex(reinterpret_cast<uintptr_t>(si.si_addr), false);
}

Handler CodeDetail(std::map<int, const wchar_t*> codes)
{
    // The map is moved into the closure, so the handler stays valid after CodeDetail has returned.
    // A code that is not in the map is still shown, by its number.
    return [codes = std::move(codes)](const siginfo_t& si, const ucontext_t*, std::wstring& text) {
        if (!FromKernel(si)) return;
        auto it = codes.find(si.si_code);
        text += L"; ";
        text += it != codes.end() ? std::wstring(it->second) : L"code " + std::to_wstring(si.si_code);
    };
}

// Built afresh for every description: nothing shared between threads.
std::map<int, Entry> BuildTable()
{
    std::map<int, Entry> t;
    const std::pair<int, const char*> plain[] = {
        {SIGHUP, "SIGHUP"},     {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"},
        {SIGTRAP, "SIGTRAP"},   {SIGABRT, "SIGABRT"},     {SIGKILL, "SIGKILL"},
        {SIGUSR1, "SIGUSR1"},   {SIGUSR2, "SIGUSR2"},     {SIGPIPE, "SIGPIPE"},
        {SIGALRM, "SIGALRM"},   {SIGTERM, "SIGTERM"},     {SIGSTKFLT, "SIGSTKFLT"},
        {SIGCHLD, "SIGCHLD"},   {SIGCONT, "SIGCONT"},     {SIGSTOP, "SIGSTOP"},
        {SIGTSTP, "SIGTSTP"},   {SIGTTIN, "SIGTTIN"},     {SIGTTOU, "SIGTTOU"},
        {SIGURG, "SIGURG"},     {SIGXCPU, "SIGXCPU"},     {SIGXFSZ, "SIGXFSZ"},
        {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},   {SIGWINCH, "SIGWINCH"},
        {SIGIO, "SIGIO"},       {SIGPWR, "SIGPWR"},       {SIGSYS, "SIGSYS"},
    };
    for (auto& [num, name] : plain) t[num] = Entry{name, {}};
    t[SIGSEGV] = Entry{"SIGSEGV", AccessDetail};
    t[SIGBUS] = Entry{"SIGBUS", AccessDetail};
    t[SIGFPE] = Entry{"SIGFPE", CodeDetail({{FPE_INTDIV, L"FPE_INTDIV"}, {FPE_INTOVF, L"FPE_INTOVF"},
                                            {FPE_FLTDIV, L"FPE_FLTDIV"}, {FPE_FLTOVF, L"FPE_FLTOVF"},
                                            {FPE_FLTUND, L"FPE_FLTUND"}, {FPE_FLTRES, L"FPE_FLTRES"},
                                            {FPE_FLTINV, L"FPE_FLTINV"}, {FPE_FLTSUB, L"FPE_FLTSUB"}})};
    t[SIGILL] = Entry{"SIGILL", CodeDetail({{ILL_ILLOPC, L"ILL_ILLOPC"}, {ILL_ILLOPN, L"ILL_ILLOPN"},
                                            {ILL_ILLADR, L"ILL_ILLADR"}, {ILL_ILLTRP, L"ILL_ILLTRP"},
                                            {ILL_PRVOPC, L"ILL_PRVOPC"}, {ILL_PRVREG, L"ILL_PRVREG"},
                                            {ILL_COPROC, L"ILL_COPROC"}, {ILL_BADSTK, L"ILL_BADSTK"}})};
    return t;
}


} // namespace

std::wstring DescribeSignal(const siginfo_t& si, const ucontext_t* uc)
{
    std::wstring code = std::to_wstring(si.si_signo);
    std::wstring address = L"unknown address";
#if defined(__x86_64__)
    if (uc) address = Hex(static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]), true);
#endif
    auto table = BuildTable();
    Handler handler;
    auto it = table.find(si.si_signo);
    if (it != table.end()) {
        // For SIGSEGV, number 11, code changes here from "11" to "SIGSEGV (11)".
        code = Utils::LocaleStringToUnicode(it->second.name) + L" (" + code + L")";
        handler = it->second.handler;
    }
    std::wstring text = L"Signal " + code + L" at " + address;
    // Calling an empty std::function throws std::bad_function_call, hence the test.
    if (handler) handler(si, uc, text);
    return text;
}

std::string StackTextOfContext(const ucontext_t* uc)
{
    if (!uc) return {};
    std::vector<uint64_t> addresses = Platform::CollectStackAddresses(uc);
    std::string text;
    for (size_t i = 0; i < addresses.size(); ++i) {
        // The first frame is the interrupted instruction itself; the rest are return addresses.
        Platform::StackFrameInfo f = Platform::ResolveStackFrame(addresses[i], i > 0);
        if (i) text += '\n';
        text += f.symbolName.empty() ? std::string("<undef>") : f.symbolName;
    }
    return text;
}

Utils::ExceptionInfo MakeExceptionInfo(const siginfo_t& si, const ucontext_t* uc)
{
    Utils::ExceptionInfo info;
    info.context = DescribeSignal(si, uc);
    info.stackTrace = StackTextOfContext(uc);
    return info;
}

Utils::ExceptionInfo GetExceptionInfo(const std::exception_ptr& e)
{
    Utils::ExceptionInfo info;
    if (!e) return info;
    // Clauses are tried in order, so the ESS one stands first: an ESS exception that is also a
    // std::exception would otherwise lose its full text to the what() clause.
    try {
        std::rethrow_exception(e);
    } catch (const ESS::BaseException& x) {
        info.typeName = typeid(x).name();
        info.info = x.FullText();
    } catch (const std::exception& x) {
        // x refers to a polymorphic class, so typeid gives the type of the object itself: a
        // std::runtime_error is named as that, not as std::exception.
        info.typeName = typeid(x).name();
        info.info = Utils::LocaleStringToUnicode(x.what());
    } catch (...) {
        // There is no typed reference to ask here, for example after throw 5, so the C++ runtime
        // is asked instead. It returns null for an exception that did not come from C++.
        const std::type_info* t = abi::__cxa_current_exception_type();
        if (t) info.typeName = t->name();
    }
    return info;
}

std::string ThrownTypeName(const std::exception_ptr& e)
{
    if (!e) return {};
    try {
        std::rethrow_exception(e);
    } catch (...) {
        // This must stay inside the catch block: the runtime knows a current exception only while
        // it is being handled.
        const std::type_info* t = abi::__cxa_current_exception_type();
        return t ? Platform::Demangle(t->name()) : std::string();
    }
}

} // namespace LinuxExcept
