#pragma once
#include <map>
#include <memory>
#include <string>

#include <boost/noncopyable.hpp>

#include "ESS/Exception.h"
#include "KtMeta/KtMetaEnum.h"
#include "Utils/Core/AppEntry.h"
#include "Utils/Core/ThreadContext.h"

namespace iCore { class MsgThread; class ThreadRunnerFunc; }

namespace CrashReporterTestUtils {

// The ways to crash on purpose, for end-to-end tests of the crash reporter.
class CrashType : public KtMeta::SmartEnumT<CrashType>
{
public:
    enum Value
    {
        Assert = 0,          // failed assertion with the test message
        AV = 1,              // write to address 0 (SIGSEGV)
        Std = 2,             // Utils::ExceptionMsg (a std::exception) with the test message in UTF-8
        ESS = 3,             // Crasher::CustomException through ESS::Throw
        UDT = 4,             // a thrown object that is no exception class
        InsideQt = 5,        // a fault inside Qt's signal delivery
        StackOverflow = 6,   // endless recursion
        LogAlive = 7,        // a destroyed log handle used: the log's alive assertion
        OutOfMem = 8,        // 1 MiB allocations without end, until one fails
        DoubleOutOfMem = 9,  // the same
    };
    using SmartEnumT::SmartEnumT;
    static const KtMeta::EnumRawInfo& Table();
};

// L"Русский Winter is coming..."
extern const wchar_t* const CTestMessage;

// Crashes the process in a chosen way on a chosen thread. Used by one thread at a time.
class Crasher : boost::noncopyable
{
public:
    class CustomException : public ESS::Exception
    {
    public:
        using ESS::Exception::Exception;
    };
    struct UserDefinedType {};

    Crasher();
    // Stops the message thread (its context first, then its runner) and forgets the
    // named threads.
    ~Crasher();

    // Logs "OS crash mode before crash <mode>" on the root log node (Info), then crashes;
    // should the crash return, throws ESS::NoReturnException.
    [[noreturn]] static void DoCrash(CrashType type);
    // threadName: "" the calling thread, "+u" a new Platform thread, "+p" the same with the
    // crash under OsTryCatch (an escaped exception halts with the location "Crasher"),
    // "+r" a plain thread not started through Platform::Thread, else a registered name
    // (fatal "i != m_threads.end()" when unknown). The caller waits for the crash.
    void Crash(const std::string& threadName, CrashType type);

    // Fatal "m_threads.find(name) == m_threads.end()" for a name given twice.
    void Add(const std::string& name, const Utils::ThreadContext& context);
    // Starts the message thread "iCoreCrasherThread" and registers it as "iCore"; fatal
    // "m_thread == 0" on a second call.
    void AddMsgThread();

    std::string HelpText() const;

    [[noreturn]] static void ThrowCustomException(const ESS::CppLocation& where, const std::wstring& message);

private:
    class iCoreThread;
    std::map<std::string, std::shared_ptr<Utils::ThreadContext>> m_threads;
    std::unique_ptr<iCoreThread> m_thread;
};

void CrashByStackOverflow();
void CrashByOutOfMemory();
void CrashByDoubleOutOfMemory();

// The entry "CrasherEntry": crash_type [thread_name]. Installs the crash hook (mode
// Internal, the versioned crash-report folder of the application paths), adds the
// message thread "iCore" and crashes as asked; other argument counts print the help and
// give -1; an unknown type throws the enumeration's conversion error.
int CrasherEntry(const Utils::ArgStringList& args);

} // namespace CrashReporterTestUtils
