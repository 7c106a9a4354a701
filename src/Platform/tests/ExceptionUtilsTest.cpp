/*
 * Checks how signals and thrown C++ objects become readable descriptions. Info and Context fill in
 * signal records and registers by hand, so DescribeSignal can be compared with exact texts, while
 * DescribeFromHere passes a live context that can really be unwound. Thrown turns a value into an
 * exception_ptr, from which the later tests read the type name and message or cast to a wanted
 * type. A null exception_ptr gives empty descriptions but is fatal for the cast.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "ESS/Exception.h"
#include "Platform/Linux/ExceptionUtils.h"
#include "Utils/Core/StringUtils.h"
#include "TestSupport/Fatal.h"

namespace {

// Clears the whole record first: si_addr shares a union with the fields of other signal kinds, and
// nothing but the three values set here should carry meaning.
siginfo_t Info(int signo, int code, uintptr_t addr)
{
    siginfo_t si;
    std::memset(&si, 0, sizeof si);
    si.si_signo = signo;
    si.si_code = code;
    si.si_addr = reinterpret_cast<void*>(addr);
    return si;
}

// On x86-64 the page-fault error code in REG_ERR tells the kind of access: bit 1 (value 2) marks a
// write and bit 4 (value 16) an instruction fetch. So 0x6 gives "write", 0x15 (16+4+1) gives
// "execute", and 0x4, with neither bit, gives "read".
ucontext_t Context(uint64_t rip, uint64_t err)
{
    ucontext_t uc;
    std::memset(&uc, 0, sizeof uc);
    uc.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(rip);
    uc.uc_mcontext.gregs[REG_ERR] = static_cast<greg_t>(err);
    return uc;
}

} // namespace

TEST(SignalDescription, SynthesizedRecordsGiveExactTexts)
{
    struct Case
    {
        siginfo_t si;
        bool withContext;
        ucontext_t uc;
        const wchar_t* expected;
    };
    // The instruction address is printed in upper-case hex and the accessed address in lower case.
    // Both the instruction address and the access kind come from the context, so the SIGBUS case
    // without one shows "unknown address" and "undefined". A known code is given by name
    // (FPE_INTDIV), an unknown one by number (99), and the codes for sent signals (SI_USER,
    // SI_TKILL, SI_QUEUE) add nothing after the address. Signal 64 has no name here, so its number
    // stands alone.
    const Case cases[] = {
        {Info(SIGSEGV, SEGV_MAPERR, 0x10), true, Context(0x2a4f1c0, 0x6),
         L"Signal SIGSEGV (11) at 0x0000000002A4F1C0; write 0x0000000000000010"},
        {Info(SIGSEGV, SEGV_ACCERR, 0x7ffe12345000), true, Context(0x7ffe12345000, 0x15),
         L"Signal SIGSEGV (11) at 0x00007FFE12345000; execute 0x00007ffe12345000"},
        {Info(SIGSEGV, SEGV_MAPERR, 0x8), true, Context(0x401000, 0x4),
         L"Signal SIGSEGV (11) at 0x0000000000401000; read 0x0000000000000008"},
        {Info(SIGBUS, BUS_ADRERR, 0xdead0000), false, {},
         L"Signal SIGBUS (7) at unknown address; undefined 0x00000000dead0000"},
        // Sent by kill(): no fault address to describe.
        {Info(SIGSEGV, SI_USER, 0), true, Context(0x401000, 0),
         L"Signal SIGSEGV (11) at 0x0000000000401000"},
        {Info(SIGFPE, FPE_INTDIV, 0x401234), true, Context(0x401234, 0),
         L"Signal SIGFPE (8) at 0x0000000000401234; FPE_INTDIV"},
        {Info(SIGILL, 99, 0x401234), true, Context(0x401234, 0),
         L"Signal SIGILL (4) at 0x0000000000401234; code 99"},
        {Info(SIGABRT, SI_TKILL, 0), true, Context(0x401234, 0),
         L"Signal SIGABRT (6) at 0x0000000000401234"},
        {Info(64, SI_QUEUE, 0), true, Context(0x2a4f1c0, 0), L"Signal 64 at 0x0000000002A4F1C0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, LinuxExcept::DescribeSignal(c.si, c.withContext ? &c.uc : nullptr));
}

namespace {

// A live context of this very frame: unwinding it is safe while the frame exists. (Signal
// handlers leave the description to the fatal path; the capture from a real signal frame
// is covered by the stack-trace tests.)
__attribute__((noinline)) Utils::ExceptionInfo DescribeFromHere()
{
    ucontext_t uc;
    // Records the registers of this frame. The function is kept out of line so that it has a frame
    // of its own, which the test expects as the first line of the trace.
    getcontext(&uc);
    Utils::ExceptionInfo info = LinuxExcept::MakeExceptionInfo(Info(SIGUSR2, SI_TKILL, 0), &uc);
    // Leaves work to do after the call above, so the compiler cannot turn it into a tail call that
    // gives up this frame before the unwinding.
    asm volatile("" ::: "memory");
    return info;
}

} // namespace

TEST(SignalDescription, ContextGivesItsStack)
{
    Utils::ExceptionInfo d = DescribeFromHere();
    // A find() result of 0 means the text starts with this; the address after "0x" differs from
    // build to build and is not compared.
    EXPECT_EQ(0u, d.context.find(L"Signal SIGUSR2 (12) at 0x")) << Utils::UnicodeToUtf8(d.context);
    EXPECT_EQ(std::string::npos, d.context.find(L";"));
    EXPECT_EQ(0u, d.stackTrace.find("(anonymous namespace)::DescribeFromHere()\n")) << d.stackTrace;
    EXPECT_NE(std::string::npos, d.stackTrace.find("SignalDescription_ContextGivesItsStack_Test::TestBody()"));
    // Newlines separate the frames, so none follows the last one.
    EXPECT_NE('\n', d.stackTrace.back());
    // The type name and info are filled for thrown objects; a signal fills the context text and
    // the stack trace.
    EXPECT_TRUE(d.typeName.empty());
    EXPECT_TRUE(d.info.empty());

    auto noContext = LinuxExcept::MakeExceptionInfo(Info(SIGUSR2, SI_USER, 0), nullptr);
    // Without registers there is no place to start unwinding, so the trace stays empty.
    EXPECT_TRUE(noContext.stackTrace.empty());
}

namespace {

// The virtual destructor and the string give this base a size, which pushes the Msg part of
// Derived away from the start of the object.
struct Plain { virtual ~Plain() = default; std::string pad; };
struct Msg : std::exception { const char* what() const noexcept override { return "Everything is fine"; } };
// std::exception is the second base: the cast must move the address.
struct Derived : Plain, Msg {};

template<class T>
std::exception_ptr Thrown(T value)
{
    // The returned pointer shares ownership of the exception object, so the object outlives the
    // catch block for as long as a copy of the pointer exists.
    try { throw value; } catch (...) { return std::current_exception(); }
}

} // namespace

TEST(ThrownObject, DescriptionFollowsTheThrownType)
{
    auto i = LinuxExcept::GetExceptionInfo(Thrown(42));
    // typeName holds the raw name from typeid, "i" for int, while ThrownTypeName gives the
    // demangled "int". An int has no what(), so info stays empty.
    EXPECT_EQ("i", i.typeName);
    EXPECT_TRUE(i.info.empty());
    EXPECT_EQ("int", LinuxExcept::ThrownTypeName(Thrown(42)));

    auto r = LinuxExcept::GetExceptionInfo(Thrown(std::runtime_error("x")));
    EXPECT_EQ(typeid(std::runtime_error).name(), r.typeName);
    EXPECT_EQ(L"x", r.info);
    EXPECT_TRUE(r.context.empty());
    EXPECT_TRUE(r.stackTrace.empty());

    std::exception_ptr ess;
    try { ESS_THROW_MSG(ESS::Exception, L"ess text"); } catch (...) { ess = std::current_exception(); }
    auto e = LinuxExcept::GetExceptionInfo(ess);
    EXPECT_EQ(typeid(ESS::Exception).name(), e.typeName);
    // The text of an ESS exception also carries a stack trace that varies, so only parts of it are
    // looked for.
    EXPECT_NE(std::wstring::npos, e.info.find(L"ess text"));
    EXPECT_NE(std::wstring::npos, e.info.find(L"* Stack trace *"));

    auto none = LinuxExcept::GetExceptionInfo(nullptr);
    EXPECT_TRUE(none.typeName.empty() && none.info.empty());
    EXPECT_EQ("", LinuxExcept::ThrownTypeName(nullptr));
}

TEST(ThrownObject, CastFindsTheBasePart)
{
    // d keeps the thrown object alive; se and whole point into it and must not be used after d is
    // gone.
    auto d = Thrown(Derived());
    const std::exception* se = LinuxExcept::ExceptionCast<std::exception>(d);
    ASSERT_NE(nullptr, se);
    EXPECT_STREQ("Everything is fine", se->what());
    const Derived* whole = LinuxExcept::ExceptionCast<Derived>(d);
    ASSERT_NE(nullptr, whole);
    // Compared as void pointers, since a typed comparison would convert whole to its base and hide
    // the offset. The next check wants the same address that the compiler's own conversion gives.
    EXPECT_NE(static_cast<const void*>(whole), static_cast<const void*>(se));
    EXPECT_EQ(static_cast<const std::exception*>(whole), se);
    EXPECT_EQ("(anonymous namespace)::Derived", LinuxExcept::ThrownTypeName(d));

    // A thrown type unrelated to the target gives null, which is an ordinary result and not a
    // failure.
    EXPECT_EQ(nullptr, LinuxExcept::ExceptionCast<std::exception>(Thrown(1)));
}

TEST(ThrownObjectDeathTest, CastOfNothingIsFatal)
{
    EXPECT_EXIT(LinuxExcept::ExceptionCast<std::exception>(nullptr), testing::ExitedWithCode(3),
                ::TestSupport::FatalText("e != nullptr"));
}
