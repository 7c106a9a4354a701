#pragma once
#include <atomic>
#include <pthread.h>
#include <string>

#include <boost/noncopyable.hpp>

#include "Platform/Base/ThreadId.h"
#include "Utils/Core/IBasicInterface.h"

namespace Platform {

namespace detail {

class IThreadBody : public Utils::IBasicInterface
{
public:
    virtual void ThreadProc() = 0;
    virtual void run() = 0;
};

// The POSIX thread under a Platform::Thread (joinable, so a join is a real
// happens-before edge for every tool that checks threads).
struct ThreadImpl
{
    pthread_t handle{};
    bool started = false;
    bool joined = false;
};

} // namespace detail

// The one thread class of the system. A subclass implements run() and calls start();
// the body runs under OsTryCatch (an escaped exception halts the process with the
// location "Platform::Thread") with the thread registered in Utils::ThreadNames under
// MakeThreadName(name) for exactly as long as it runs. The kernel thread name is that
// name cut to 15 bytes.
// Destroying the object joins the thread without a deadline, so a subclass stops its
// body before the base destructor runs; destroying it (or calling Join) on the thread
// itself is fatal. Start and Join belong to the owner's thread.
class Thread : public detail::IThreadBody, boost::noncopyable
{
public:
    // On Linux the normal time-sharing policy has a single level, so like QThread
    // every priority but Idle (SCHED_IDLE) leaves the inherited scheduling alone.
    enum Priority
    {
        IdlePriority,
        LowestPriority,
        LowPriority,
        NormalPriority,
        HighPriority,
        HighestPriority,
        TimeCriticalPriority,
        InheritPriority,
    };

    ~Thread() override;

    // The kernel thread id; fatal "m_id != 0" before the thread procedure stored it.
    ThreadId getID() const;
    const std::string& Name() const { return m_name; }

    static ThreadId GetCurrentThreadID();
    // name + "/" + the creating thread's registered name.
    static std::string MakeThreadName(const std::string& name);

protected:
    // stackSize in bytes, 0 for the system default. Nothing runs yet.
    Thread(const std::string& name, unsigned stackSize = 0);

    // Starts the thread once; a failure to start is fatal.
    void start(Priority priority = InheritPriority);
    // Waits without deadline for the body to end; no-op when not started or already
    // joined. Fatal on the thread itself.
    void Join();

private:
    void ThreadProc() final;
    static void* Entry(void* self);

    std::string m_name;
    detail::ThreadImpl m_impl;
    std::atomic<ThreadId> m_id{0};
    unsigned m_stackSize;
    Priority m_priority = InheritPriority;
};

// Called on every new Platform::Thread, on that thread, once its name is registered and
// before its body runs (the crash reporter gives each thread its alternate signal stack
// and notes its name there). Set at start-up; null clears it.
using ThreadStartHook = void (*)();
void SetThreadStartHook(ThreadStartHook hook);

// The registered name of the calling thread; empty when the registry does not exist
// or holds no name for it.
std::string CurrentThreadName();
// Decimal text of a thread id.
std::string ThreadIdToString(ThreadId id);

enum class ThreadWaitResult { OK = 0, Error = 1, Timeout = 2 };

// Waits until the thread with that kernel id (of any process) has ended; a negative
// timeout waits forever. Error when no such thread exists or /proc cannot tell;
// never throws. Ids are reused by the kernel, so the id must be known to be live.
ThreadWaitResult WaitThread(ThreadId threadId, int timeoutMs);
// "OK", "Error", "Timeout"; any other value throws ESS::NoReturnException.
std::string ToString(ThreadWaitResult r);

} // namespace Platform
