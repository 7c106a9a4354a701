#pragma once
#include <chrono>
#include <functional>

namespace TestSupport {

// The limit for waiting on an event that a correct program brings about soon: long
// enough for a heavily loaded machine, so only a missing event reaches it.
inline constexpr std::chrono::milliseconds c_eventDeadline{20000};

// Polls pred every millisecond until it holds (true) or the deadline of real time
// passes (false). For an event that has no notification to wait on; where one exists
// (a condition variable, a future), wait on that instead.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline = c_eventDeadline);
// The same with the deadline in milliseconds.
inline bool WaitUntil(const std::function<bool()>& pred, int deadlineMs)
{
    return WaitUntil(pred, std::chrono::milliseconds(deadlineMs));
}

} // namespace TestSupport
