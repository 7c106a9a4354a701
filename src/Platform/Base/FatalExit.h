#pragma once
#include <functional>
#include <memory>
#include <string>

namespace Platform {

// Every fatal path ends the process with this code: a failure is never reported as success.
inline constexpr int FatalExitCode = 3;

// What the listeners of a fatal exit receive.
struct ExitInformation
{
    int stage = 0;          // 0 before the fatal text is printed, 1 after it
    std::wstring text;      // the full description of the failure
    std::wstring message;   // a second text from the caller of the exit
    int value = 0;          // a value from the caller of the exit (0 for assertions)
};

// The listener stays subscribed while any copy of its handle lives.
using ExitSubscription = std::shared_ptr<void>;

// The process-wide exit listeners: made on first use, never destroyed. Not locked:
// subscribe at start-up; the thread that ends the process broadcasts. An empty fn is
// never called.
ExitSubscription SubscribeExit(const std::function<void(const ExitInformation&)>& fn);
// Gives a copy of info to every listener in subscription order. A listener that drops
// a handle meanwhile does not change who is called in this round.
void NotifyExit(const ExitInformation& info);

// Local time as the fatal exit prints it: "2024-Jan-05 13:04:59" ("<unknown time>" when the
// clock cannot be read).
std::string LocalTimeText();

// The last step of every fatal path: exit listeners (stage 0), "Aborted! " with the local
// time and the text (UTF-8) on stderr, exit listeners (stage 1, skipped on a recursive
// exit), then the process ends with FatalExitCode. Any thread; takes no lock. A thread
// that fails while another one is already on this path only shows its text and waits
// (up to 60 s) for the first one to end the process.
[[noreturn]] void AbnormalExit(const std::wstring& text, const std::wstring& message, int value);

} // namespace Platform
