#include "Platform/Base/FatalExit.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <unistd.h>
#include <vector>

#include "Platform/Base/ThreadId.h"
#include "Platform/Base/WideText.h"

namespace Platform {

namespace {

// Set once stage 1 has been sent; never cleared.
std::atomic<bool> g_recursiveExit{false};
// Set while this thread tells the exit listeners: a listener that fails must not start
// a second broadcast of the same notification (that would fail again, without end).
// Per thread: another thread that fails meanwhile is no listener's failure.
thread_local bool t_notifying = false;
// The thread on the fatal path; 0 while there is none. Never cleared.
std::atomic<ThreadId> g_exitingThread{0};
// How long another failing thread waits for the first one to end the process.
constexpr unsigned c_otherThreadWaitMs = 60000;

void Notify(int stage, const std::wstring& text, const std::wstring& message, int value)
{
    t_notifying = true;
    try {
        NotifyExit(ExitInformation{stage, text, message, value});
    } catch (...) {
        // A throwing listener must not turn the exit into a caught exception.
    }
    t_notifying = false;
}

using Listener = std::function<void(const ExitInformation&)>;

// Made on first use and never destroyed: handles may outlive static destruction.
std::vector<std::shared_ptr<Listener>>& Listeners()
{
    static auto* p = new std::vector<std::shared_ptr<Listener>>();
    return *p;
}

} // namespace

std::string LocalTimeText()
{
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t now = std::time(nullptr);
    std::tm t{};
    if (now == std::time_t(-1) || !localtime_r(&now, &t) || t.tm_mon < 0 || t.tm_mon > 11)
        return "<unknown time>";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%s-%02d %02d:%02d:%02d", t.tm_year + 1900,
                  months[t.tm_mon], t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

ExitSubscription SubscribeExit(const std::function<void(const ExitInformation&)>& fn)
{
    auto entry = std::make_shared<Listener>(fn);
    Listeners().push_back(entry);
    // The handle removes its entry when the last copy goes.
    return ExitSubscription(entry.get(), [entry](void*) {
        auto& list = Listeners();
        for (auto it = list.begin(); it != list.end(); ++it)
            if (*it == entry) { list.erase(it); break; }
    });
}

void NotifyExit(const ExitInformation& info)
{
    const auto round = Listeners();
    for (const auto& fn : round)
        if (*fn) (*fn)(ExitInformation(info));
}

void AbnormalExit(const std::wstring& text, const std::wstring& message, int value)
{
    const std::wstring t = text.empty() ? L"<no description>" : text;
    const bool insideListener = t_notifying;

    // The first failing thread ends the process. Another one that fails meanwhile shows
    // its text and waits for that end, so that the first one's listeners (the crash
    // report) are not cut short; the wait is bounded in case the first one hangs.
    ThreadId owner = 0;
    const ThreadId self = CurrentThreadId();
    if (!g_exitingThread.compare_exchange_strong(owner, self) && owner != self) {
        std::cerr << std::endl << std::endl << "Aborted! " << LocalTimeText() << std::endl
                  << WideToUtf8(t) << std::endl;
        std::cerr.flush();
        for (unsigned waited = 0; waited < c_otherThreadWaitMs; waited += 100) ::usleep(100 * 1000);
        _exit(FatalExitCode);
    }

    if (!insideListener) Notify(0, t, message, value);

    std::cerr << std::endl << std::endl << "Aborted! " << LocalTimeText() << std::endl
              << WideToUtf8(t) << std::endl;

    if (g_recursiveExit || insideListener) {
        std::cerr << std::endl << "Recursive exit!" << std::endl;
    } else {
        g_recursiveExit = true;
        Notify(1, t, message, value);
    }

    std::cerr.flush();
    std::fflush(nullptr);
    _exit(FatalExitCode);
}

} // namespace Platform
