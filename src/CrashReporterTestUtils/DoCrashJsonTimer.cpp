/*
 * Turns a JSON request into a timer that crashes the process. Both constructors end in Read, which
 * drops empty or invalid text and hands the rest to SetupCrashFromJson; that checks every field
 * before it starts the timer, so a refused request leaves nothing armed.
 */
#include "CrashReporterTestUtils/DoCrashJsonTimer.h"

#include "AppUtils/Core/AppConfig.h"
#include "CrashReporterTestUtils/Crasher.h"
#include "KtLogV2/KtLogNodeV2.h"
#include "KtLogV2/KtLogRootV2.h"
#include "Utils/Core/JsonNode.h"
#include "Utils/Core/StringUtils.h"

namespace CrashReporterTestUtils {

DoCrashJsonTimer::DoCrashJsonTimer(iCore::MsgThread& thread, const AppUtils::AppConfig& config)
    : m_timer(thread)
{
    Read(config.m_doCrashJSON.Value());
}

DoCrashJsonTimer::DoCrashJsonTimer(iCore::MsgThread& thread, const std::wstring& json) : m_timer(thread)
{
    Read(json);
}

void DoCrashJsonTimer::Read(const std::wstring& json)
{
    if (json.empty() || !Utils::IsJsonValid(json)) return;
    try {
        const Utils::JsonNode request(json);
        if (SetupCrashFromJson(request))
            KtLogV2::RootLog().Add(KtLogV2::StdTags::Warning, "DoCrashJSON setup. Going to crash in time");
    } catch (const ESS::Exception& e) {
        // A value of the wrong type (an array, a text for the delay): a typo in
        // "config.ini" must not stop the engine.
        KtLogV2::RootLog().Add(KtLogV2::StdTags::Warning, L"DoCrashJSON ignored: {}", e.Message());
    }
}

bool DoCrashJsonTimer::SetupCrashFromJson(const Utils::JsonNode& request)
{
    const auto time = request.Find(L"time_ms");
    if (!time) return false;
    const long long delay = time->AsInt();
    if (delay <= 0) return false;

    const auto typeNode = request.Find(L"crash_type");
    if (!typeNode) return false;
    CrashType type;
    // The false argument makes an unknown name a plain refusal instead of a conversion error.
    if (!type.FromString(Utils::UnicodeToUtf8(typeNode->AsString()), false)) return false;

    // Also protects the cast to int below: the limit of 1296000000 (15 days) is less than the int
    // maximum of 2147483647.
    if (delay > MaxDelayMs) {
        KtLogV2::RootLog().Add(KtLogV2::StdTags::Warning,
                               "DoCrashJSON: time_ms {} is above the timer's limit of {} ms; no crash armed", delay,
                               MaxDelayMs);
        return false;
    }
    const auto threadNode = request.Find(L"thread_name");
    const std::string threadName = threadNode ? Utils::UnicodeToUtf8(threadNode->AsString()) : std::string();

    // Captures copies, since the locals are gone when the timer fires.
    m_timer.Start(
        [threadName, type] {
            // This Crasher has no registered threads, so a name such as "iCore" ends in the fatal
            // lookup assertion of Crash.
            Crasher crasher;
            crasher.Crash(threadName, type);
        },
        int(delay), false);
    m_armed = true;
    return true;
}

} // namespace CrashReporterTestUtils
