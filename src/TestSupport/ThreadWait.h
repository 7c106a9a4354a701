#pragma once
// For the tests of components that run message threads (iCore and above), like
// TestSupport/MsgThread.h.
#include <chrono>
#include <functional>

#include "TestSupport/MsgThread.h"
#include "TestSupport/Wait.h"

namespace TestSupport {

// Evaluates pred on the thread (where its state may be read) until it holds (true) or
// the deadline passes (false).
inline bool WaitOnThread(iCore::MsgThread& t, const std::function<bool()>& pred,
                         std::chrono::milliseconds deadline = c_eventDeadline)
{
    return WaitUntil([&] {
        bool r = false;
        Exec(t, [&] { r = pred(); });
        return r;
    }, deadline);
}

} // namespace TestSupport
