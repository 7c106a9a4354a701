#pragma once
// For the tests of components that run message threads (iCore and above): only those
// include this header, so the library itself stays below iCore.
#include <boost/function.hpp>

#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace TestSupport {

// Runs fn on the thread and waits for it; afterwards everything the thread had queued
// before fn has run too.
inline void Exec(iCore::MsgThread& t, const boost::function<void()>& fn) { iCore::MsgThreadFnBlocked(t, fn); }

} // namespace TestSupport
