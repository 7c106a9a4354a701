/*
 * Crashes the process on purpose, in a chosen way and on a chosen thread. CrasherEntry installs
 * the crash hook, starts and registers the message thread, and only then turns the arguments into
 * a CrashType and a thread name for Crasher::Crash. Crash selects the thread and runs the static
 * DoCrash on it, which switches over the type to a throw, an assertion or a helper that faults.
 * CrashType::Table ties the texts accepted as arguments to the enum values and also feeds the help
 * text.
 */
#include "CrashReporterTestUtils/Crasher.h"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <thread>
#include <vector>

#include <QObject>
#include <boost/function.hpp>

#include "AppUtils/Core/AppPaths.h"
#include "CrashReporter/CrHook.h"
#include "CrashReporter/ErrorMode.h"
#include "ESS/Assert.h"
#include "KtLogV2/KtLogNodeV2.h"
#include "KtLogV2/KtLogRootV2.h"
#include "LustraAppSetup/AppSetup.h"
#include "Platform/OsTryCatch.h"
#include "Utils/Core/ExceptionMsg.h"
#include "Utils/Core/QtSignalToFunc.h"
#include "Utils/Core/StringUtils.h"
#include "Utils/ThreadRunFn.h"
#include "iCore/MsgThread.h"
#include "iCore/ThreadRunnerFunc.h"

namespace CrashReporterTestUtils {

const wchar_t* const CTestMessage = L"Русский Winter is coming...";

const KtMeta::EnumRawInfo& CrashType::Table()
{
    // Paired with the values below by index, so a new type needs an entry at the same position in
    // both arrays. Index 1, for example, joins "AV" to the value 1.
    static const char* const names[] = {"Assert", "AV", "std", "ESS", "UDT", "InsideQt",
                                        "StackOverflow", "LogAlive", "OutOfMem", "DoubleOutOfMem"};
    static const int32_t values[] = {Assert, AV, Std, ESS, UDT, InsideQt, StackOverflow, LogAlive, OutOfMem,
                                     DoubleOutOfMem};
    static const KtMeta::EnumRawInfo info = KtMeta::MakeEnumRawInfo(names, values);
    return info;
}

namespace {

int* volatile g_null = nullptr;   // opaque to the optimiser: the store really happens

__attribute__((noinline)) void WriteNull() { *g_null = 0; }

// The blocks are never freed: the point is to run out.
void AllocateWithoutEnd()
{
    for (;;) {
        // The volatile pointer makes every result observable, so the compiler may not drop the
        // otherwise unused allocation and leave an empty loop.
        char* volatile block = new char[1048576];
        (void)block;
    }
}

void CrashInsideQt()
{
    QObject object;
    // Placement into static storage means no destructor runs for the receiver at the end of the
    // scope, which would otherwise work on the wiped bytes.
    alignas(Utils::QtSignalToFunc) static unsigned char storage[sizeof(Utils::QtSignalToFunc)];
    auto* receiver = new (storage) Utils::QtSignalToFunc(object, "objectNameChanged", [] {});
    // Wiped without being destroyed: the signal is delivered to a receiver that is no
    // longer an object.
    std::memset(static_cast<void*>(receiver), 0, sizeof(Utils::QtSignalToFunc));
    // A new QObject has an empty name, so "123" is a change and Qt emits objectNameChanged.
    // Setting an equal name would emit nothing.
    object.setObjectName("123");
}

void CrashByDeadLog()
{
    // The handle's storage outlives the handle, so that its use meets the alive check.
    alignas(KtLogV2::Log) static unsigned char storage[sizeof(KtLogV2::Log)];
    auto* log = new (storage) KtLogV2::Log(KtLogV2::RootLog(), "LogAliveAssetion", KtLogV2::CtorMode::Unique,
                                           KtLogV2::ChildrenDetach::NotExpected);
    log->~Log();
    log->Put("Crash...", KtLogV2::StdTags::Info);
    // Reached only if Put comes back, so the process still crashes in that case.
    WriteNull();
}

} // namespace

// Owns the message thread and a context for running functions on it.
class Crasher::iCoreThread
{
public:
    iCoreThread()
    {
        iCore::ThreadRunnerFuncProfile profile;
        profile.m_selfStop = 0;
        profile.m_threadName = "iCoreCrasherThread";
        profile.m_priority = 2;
        profile.m_anyThreadWaits = false;
        m_runner = std::make_unique<iCore::ThreadRunnerFunc>(profile, [this](iCore::MsgThread& t) { m_thread = &t; });
        m_context = std::make_unique<Utils::ThreadContext>(m_thread->CreateContext());
    }
    ~iCoreThread()
    {
        // The context was created by the runner's MsgThread, so it is released while that thread
        // still exists.
        m_context.reset();
        m_runner.reset();
    }
    const Utils::ThreadContext& Context() const { return *m_context; }

private:
    iCore::MsgThread* m_thread = nullptr;
    std::unique_ptr<iCore::ThreadRunnerFunc> m_runner;
    std::unique_ptr<Utils::ThreadContext> m_context;
};

// Defined here rather than in the header because unique_ptr needs the complete iCoreThread to
// destroy it.
Crasher::Crasher() = default;

Crasher::~Crasher()
{
    m_thread.reset();
    m_threads.clear();
}

void Crasher::DoCrash(CrashType type)
{
    KtLogV2::RootLog().Add(KtLogV2::StdTags::Info, "OS crash mode before crash {}", CrashReporter::ErrorModeToString());
    switch (CrashType::Value(type.CastToInt())) {
    case CrashType::Assert:
        ESS::FailAssertion(CTestMessage, ESS_HERE, true);
        std::abort();
    case CrashType::AV:
        WriteNull();
        break;
    case CrashType::Std:
        throw Utils::ExceptionMsg(Utils::UnicodeToUtf8(CTestMessage));
    case CrashType::ESS:
        ThrowCustomException(ESS_HERE, CTestMessage);
    case CrashType::UDT:
        // Derives from nothing, so a handler for std::exception does not match it; only catch
        // (...) or its own type does.
        throw UserDefinedType();
    case CrashType::InsideQt:
        CrashInsideQt();
        break;
    case CrashType::StackOverflow:
        CrashByStackOverflow();
        break;
    case CrashType::LogAlive:
        CrashByDeadLog();
        break;
    case CrashType::OutOfMem:
        CrashByOutOfMemory();
        break;
    case CrashType::DoubleOutOfMem:
        CrashByDoubleOutOfMemory();
        break;
    }
    // Keeps the [[noreturn]] promise for the cases that end in break, should their crash return,
    // and for a value that matches no case.
    ESS_THROW_NO_RETURN;
}

void Crasher::ThrowCustomException(const ESS::CppLocation& where, const std::wstring& message)
{
    ESS::Throw(CustomException(message, where));
    ESS_THROW_NO_RETURN;
}

void Crasher::Crash(const std::string& threadName, CrashType type)
{
    // DoCrash never returns normally, so no else is needed: a throwing type leaves through the
    // caller of Crash.
    if (threadName.empty()) DoCrash(type);
    if (threadName == "+u" || threadName == "+p") {
        const bool guarded = threadName == "+p";
        // Released at once: that joins the thread.
        Utils::ThreadRunFn(
            [type, guarded] {
                if (!guarded) DoCrash(type);
                // An exception caught here comes back as info and becomes a fatal assertion,
                // instead of leaving the thread function.
                if (auto info = Platform::OsTryCatchFn([type] { DoCrash(type); }, Platform::enOsTCTRegular))
                    ESS::HaltOnUnexpected(*info, L"Crasher");
            },
            "CrashInRawThread");
    } else if (threadName == "+r") {
        // An exception that leaves the function of a std::thread calls std::terminate, so the
        // throwing types end the process here too.
        std::thread([type] { DoCrash(type); }).join();
    }
    // The "+" names also arrive here if their thread ended without ending the process. Unless Add
    // registered such a name, the assertion below then stops the program.
    auto i = m_threads.find(threadName);
    ESS_ASSERT(i != m_threads.end());
    i->second->RunSync([type] { DoCrash(type); }, Utils::ThreadContext::Infinite);
}

void Crasher::Add(const std::string& name, const Utils::ThreadContext& context)
{
    ESS_ASSERT(m_threads.find(name) == m_threads.end());
    // The map holds its own ThreadContext, so the object passed in need not outlive the call.
    m_threads[name] = std::make_shared<Utils::ThreadContext>(context);
}

// Claims the name "iCore" through Add, so Add's own assertion fires when a caller has registered
// that name before.
void Crasher::AddMsgThread()
{
    ESS_ASSERT(m_thread == 0);
    m_thread = std::make_unique<iCoreThread>();
    Add("iCore", m_thread->Context());
}

std::string Crasher::HelpText() const
{
    const std::string indent = "  ";
    std::string text = "threads:\n";
    for (const char* line : {"''   -- for current thread", "'+u' -- for start new unprotected thread",
                             "'+p' -- for start new protected   thread", "'+r' -- for start new raw thread (QThread)"})
        text += indent + line + "\n";
    // Registered names follow the fixed ones in the sorted order of the map.
    for (const auto& [name, context] : m_threads) text += indent + "'" + name + "'\n";
    text += "\ncrash types:\n";
    const KtMeta::EnumRawInfo& info = CrashType::Table();
    for (unsigned i = 0; i < info.count; ++i) text += indent + info.names[i] + "\n";
    return text;
}

void CrashByStackOverflow()
{
    // The lambda refers to self, which is filled only by the assignment. A capture by value would
    // copy the still empty function, and the first nested call would fail instead of recursing.
    boost::function<void()> self;
    self = [&self] {
        // The volatile read after the nested call keeps this frame in use, so the call cannot
        // become a jump that reuses the frame and loops without consuming stack.
        volatile char pad[64];
        pad[0] = 0;
        self();
        (void)pad[0];
    };
    self();
}

void CrashByOutOfMemory() { AllocateWithoutEnd(); }
void CrashByDoubleOutOfMemory() { AllocateWithoutEnd(); }

int CrasherEntry(const Utils::ArgStringList& args)
{
    CrashReporter::HookParams params;
    params.reportDir = AppUtils::AppendVersionDir(
        AppUtils::CrashReportsDir(LustraAppSetup::AppSetupInstance().AppPaths().AppDataPath()));
    params.fullDump = false;
    params.pinErrorMode = false;
    // No external dump tool on Linux: the hook's own handlers catch the crashes.
    params.mode = CrashReporter::WinHookMode(CrashReporter::WinHookMode::Internal);
    // Must come before the crash, and here also precedes the message thread.
    CrashReporter::InstallHook(params);

    Crasher crasher;
    crasher.AddMsgThread();
    if (args.size() == 1 || args.size() == 2) {
        CrashType type;
        type.FromString(args.at(0), true);
        // The arguments "AV" "+u" write to null on a new thread; "AV" alone gives an empty name
        // and crashes the calling thread.
        crasher.Crash(args.size() == 2 ? args.at(1) : std::string(), type);
        return 0;
    }
    std::cout << "Extra args: crash_type [thread_name]" << std::endl << std::endl << crasher.HelpText() << std::endl;
    return -1;
}

namespace {
// Registers the entry while static objects are initialised, before main looks it up.
Utils::AppEntryRegistrar g_crasherEntry("CrasherEntry", &CrasherEntry, true);
}

// Empty on purpose: a reference to it makes the linker take this object file from a static
// library, and g_crasherEntry with it.
void LinkCrasherEntry() {}

} // namespace CrashReporterTestUtils
