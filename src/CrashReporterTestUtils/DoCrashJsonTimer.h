#pragma once
#include <string>

#include <boost/noncopyable.hpp>

#include "iCore/MsgTimerEx.h"

namespace AppUtils { class AppConfig; }
namespace Utils { class JsonNode; }

namespace CrashReporterTestUtils {

// A crash armed from "config.ini": DoCrashJSON = {"time_ms": 5000, "thread_name": "",
// "crash_type": "Assert"}. Made by the engine object on its message thread; when the text
// holds a valid request, that thread crashes after time_ms milliseconds (the empty thread
// name: the engine thread itself; "+u", "+p", "+r": a new thread, see Crasher::Crash).
// A bad request (not JSON, a missing or wrong field, a delay outside 1..1296000000 ms)
// arms nothing: the engine goes on. Thread-bound to the thread that made it.
class DoCrashJsonTimer : boost::noncopyable
{
public:
    // Reads DoCrashJSON of config.
    DoCrashJsonTimer(iCore::MsgThread& thread, const AppUtils::AppConfig& config);
    // json: the request text itself.
    DoCrashJsonTimer(iCore::MsgThread& thread, const std::wstring& json);

    // Arms the crash; false (nothing armed) when the request is incomplete or out of range.
    // Logs "DoCrashJSON setup. Going to crash in time" (Warning, root node) when armed.
    bool SetupCrashFromJson(const Utils::JsonNode& request);
    bool Armed() const { return m_armed; }

    // The timer's limit in milliseconds.
    static constexpr long long MaxDelayMs = 1296000000;

private:
    void Read(const std::wstring& json);

    iCore::MsgTimerEx m_timer;
    bool m_armed = false;
};

} // namespace CrashReporterTestUtils
