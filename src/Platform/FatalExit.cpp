#include "Platform/FatalExit.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <unistd.h>

#include "Utils/StringUtils.h"

namespace Platform {

namespace {

// Set once stage 1 has been sent; never cleared.
std::atomic<bool> g_recursiveExit{false};
// Set while the exit listeners are being told: a listener that fails must not start a
// second broadcast of the same notification (that would fail again, without end).
std::atomic<bool> g_notifying{false};

// Local time as "2024-Jan-05 13:04:59".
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

void Notify(int stage, const std::wstring& text, const std::wstring& message, int value)
{
    g_notifying = true;
    try {
        NotifyExit(ExitInformation{stage, text, message, value});
    } catch (...) {
        // A throwing listener must not turn the exit into a caught exception.
    }
    g_notifying = false;
}

} // namespace

ExitNotification& ExitNotificationInstance()
{
    static ExitNotification* p = new ExitNotification();
    return *p;
}

Utils::NotificationHandle SubscribeExit(const boost::function<void(const ExitInformation&)>& fn)
{
    return ExitNotificationInstance().CreateHandle(fn);
}

void NotifyExit(const ExitInformation& info)
{
    ExitInformation copy(info);
    ExitNotificationInstance().Notify(copy);
}

void AbnormalExit(const std::wstring& text, const std::wstring& message, int value)
{
    const std::wstring t = text.empty() ? L"<no description>" : text;
    const bool insideListener = g_notifying;

    if (!insideListener) Notify(0, t, message, value);

    std::cerr << std::endl << std::endl << "Aborted! " << LocalTimeText() << std::endl
              << Utils::UnicodeToUtf8(t) << std::endl;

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
