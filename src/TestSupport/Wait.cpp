/*
 * Polls a condition against the steady clock, which changes of the system time do not move.
 */
#include "TestSupport/Wait.h"

#include <thread>

namespace TestSupport {

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!pred()) {
        // One last look, for an event that came after the previous check.
        if (std::chrono::steady_clock::now() > end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace TestSupport
