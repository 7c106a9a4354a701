#include "Platform/Thread.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "Platform/OsTryCatch.h"
#include "Utils/Core/StringUtils.h"
#include "Utils/Core/ThreadTracking.h"
#include "Utils/Core/ThreadNames.h"

namespace Platform {

namespace {

// The kernel keeps 15 bytes of a thread name; cut at a character boundary.
std::string KernelThreadName(const std::string& name)
{
    const size_t maxBytes = 15;
    if (name.size() <= maxBytes) return name;
    size_t n = maxBytes;
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    return name.substr(0, n);
}

std::atomic<ThreadStartHook> g_threadStartHook{nullptr};

std::wstring Quoted(const std::string& name) { return L"\"" + Utils::Utf8ToUnicode(name) + L"\""; }

} // namespace

Thread::Thread(const std::string& name, unsigned stackSize)
    : m_name(MakeThreadName(name)), m_stackSize(stackSize)
{
    // The registry must exist before the new thread registers itself, else that thread
    // would become its "main" entry.
    Utils::ThreadNames::Instance();
}

Thread::~Thread()
{
    Join();
}

ThreadId Thread::getID() const
{
    ESS_ASSERT(m_id != 0);
    return m_id.load();
}

void SetThreadStartHook(ThreadStartHook hook) { g_threadStartHook.store(hook); }

ThreadId Thread::GetCurrentThreadID() { return CurrentThreadId(); }

std::string Thread::MakeThreadName(const std::string& name) { return name + "/" + CurrentThreadName(); }

void Thread::start(Priority priority)
{
    ESS_ASSERT(!m_impl.started && "Thread started twice");
    m_priority = priority;
    m_impl.started = true;  // before the thread exists: nothing races with this write

    pthread_attr_t attr;
    int err = pthread_attr_init(&attr);
    if (err == 0 && m_stackSize != 0) err = pthread_attr_setstacksize(&attr, m_stackSize);
    if (err == 0) err = pthread_create(&m_impl.handle, &attr, &Thread::Entry, this);
    pthread_attr_destroy(&attr);
    if (err != 0)
        ESS_HALT(L"Thread " + Quoted(m_name) + L" failed to start: " +
                 Utils::LocaleStringToUnicode(std::strerror(err)));
}

void Thread::Join()
{
    // The thread knows itself by m_id; the handle is the owner's.
    if (m_id.load() == CurrentThreadId())
        ESS_HALT(L"Thread " + Quoted(m_name) + L" cannot join itself (destroyed or joined on its own thread)");
    if (!m_impl.started || m_impl.joined) return;
    const int err = pthread_join(m_impl.handle, nullptr);
    if (err != 0)
        ESS_HALT(L"Thread " + Quoted(m_name) + L" join failed: " +
                 Utils::LocaleStringToUnicode(std::strerror(err)));
    m_impl.joined = true;
}

void* Thread::Entry(void* self)
{
    static_cast<Thread*>(self)->ThreadProc();
    return nullptr;
}

void Thread::ThreadProc()
{
    Utils::details::AttachThreadTracking();
    const ThreadId id = CurrentThreadId();
    m_id.store(id, std::memory_order_release);
    pthread_setname_np(pthread_self(), KernelThreadName(m_name).c_str());
    if (m_priority == IdlePriority) {
        sched_param sp{};
        pthread_setschedparam(pthread_self(), SCHED_IDLE, &sp);  // best effort, as in Qt
    }

    auto& names = Utils::ThreadNames::Instance();
    names.Register(id, m_name);
    struct Unregister
    {
        Utils::ThreadNames& names;
        ThreadId id;
        ~Unregister() { names.Unregister(id); }
    } unregister{names, id};
    // After the registration: the hook may ask for this thread's name.
    if (ThreadStartHook hook = g_threadStartHook.load()) hook();

    Utils::ExecuterWrapper body([this] { run(); });
    if (auto info = OsTryCatch(body, enOsTCTRegular))
        ESS::HaltOnUnexpected(*info, L"Platform::Thread");
}

std::string CurrentThreadName()
{
    if (!Utils::ThreadNames::Exists()) return {};
    return Utils::ThreadNames::Instance().GetName(CurrentThreadId());
}

std::string ThreadIdToString(ThreadId id)
{
    std::ostringstream s;
    s << id;
    return s.str();
}

namespace {

enum class ThreadState { Absent, Unknown, Running, Ended };

// A thread of any process shows as /proc/<tid>; a thread group leader that has ended
// stays there as a zombie until it is reaped.
ThreadState ProbeThread(ThreadId tid)
{
    const std::string path = "/proc/" + std::to_string(tid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return (errno == ENOENT || errno == ESRCH) ? ThreadState::Absent : ThreadState::Unknown;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return ThreadState::Ended;  // the task went away between open and read
    const std::string line(buf, static_cast<size_t>(n));
    // "pid (comm) S ...": comm may hold ')' itself, so take the last one.
    const size_t p = line.rfind(')');
    if (p == std::string::npos || p + 2 >= line.size()) return ThreadState::Ended;
    const char state = line[p + 2];
    return (state == 'Z' || state == 'X' || state == 'x') ? ThreadState::Ended : ThreadState::Running;
}

} // namespace

ThreadWaitResult WaitThread(ThreadId threadId, int timeoutMs)
{
    if (threadId <= 0) return ThreadWaitResult::Error;
    ThreadState s = ProbeThread(threadId);
    if (s == ThreadState::Absent || s == ThreadState::Unknown) return ThreadWaitResult::Error;

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    const auto pollStep = std::chrono::milliseconds(2);
    while (s == ThreadState::Running) {
        const auto now = Clock::now();
        if (timeoutMs >= 0 && now >= deadline) return ThreadWaitResult::Timeout;
        auto step = pollStep;
        if (timeoutMs >= 0 && deadline - now < step)
            step = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                   std::chrono::milliseconds(1);
        std::this_thread::sleep_for(step);
        s = ProbeThread(threadId);
        if (s == ThreadState::Unknown) return ThreadWaitResult::Error;
    }
    return ThreadWaitResult::OK;  // vanished or a zombie: ended either way
}

std::string ToString(ThreadWaitResult r)
{
    switch (r) {
    case ThreadWaitResult::OK: return "OK";
    case ThreadWaitResult::Error: return "Error";
    case ThreadWaitResult::Timeout: return "Timeout";
    }
    throw ESS::NoReturnException(L"No return!", ESS_HERE);
}

} // namespace Platform
