#pragma once
#include <memory>

namespace iCore { class MsgThread; }

namespace VdiHalvox {

// The engine's crash test: arms the crash that the configuration option DoCrashJSON
// describes ({"time_ms": 5000, "thread_name": "", "crash_type": "Assert"}), on the
// engine thread. Made and destroyed on that thread.
class CrashTestHook
{
public:
    explicit CrashTestHook(iCore::MsgThread& engineThread);
    ~CrashTestHook();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace VdiHalvox
