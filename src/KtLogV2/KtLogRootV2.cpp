#include "KtLogV2/KtLogRootV2.h"

#include <fmt/format.h>

#include "KtLogV2/KtLogLevelCfgV2.h"
#include "KtLogV2/KtLogPathV2.h"
#include "KtLogV2/KtLogRecordV2.h"
#include "Utils/DelayInit.h"

namespace KtLogV2 {

using Lock = std::lock_guard<RootMutex>;

LogRoot::LogRoot()
{
    m_rootLog = std::make_unique<Log>(*this, "R");
}

LogRoot::~LogRoot()
{
    m_rootLog.reset();
}

void LogRoot::PutRecord(const LogRecord& record)
{
    Lock lock(m_mutex);
    if (m_sink) m_sink->Write(record);
}

std::optional<std::uint32_t> LogRoot::LevelForPath(const Path& path)
{
    Lock lock(m_mutex);
    if (!m_levelForPath) return std::nullopt;
    return m_levelForPath(path);
}

void LogRoot::TrimMessage(const std::wstring& in, std::wstring& out)
{
    if (&in != &out) out = in;
}

bool LogRoot::SetLevels(const std::string& config)
{
    try {
        LevelParseResult parsed = ParseLogLevelOptions(config);
        {
            Lock lock(m_mutex);
            m_levelForPath = std::move(parsed.levelFn);
            if (m_rootLog) m_rootLog->SetLevel(0xFFFFFFFFu, true, true);
        }
        PutOwnRecord(StdTags::LogInfo, "New log levels set:\n" + parsed.report);
        return true;
    } catch (const std::exception& e) {
        PutOwnRecord(StdTags::LogError,
                     fmt::format("Failed to set log level options '{}'; exception:\n{}", config,
                                 e.what()));
        return false;
    }
}

void LogRoot::SetDebugMode(bool on)
{
    Lock lock(m_mutex);
    m_debugMode = on;
}

void LogRoot::PutOwnRecord(const Tag& tag, const std::wstring& message)
{
    LogRecord record(*this, tag.Level(), tag.Name(m_mutex), tag.NoTrim(), "R", message);
    PutRecord(record);
}

void LogRoot::PutOwnRecord(const Tag& tag, const std::string& message)
{
    PutOwnRecord(tag, Utils::LocaleStringToUnicode(message));
}

std::shared_ptr<ILogRecordSink> LogRoot::SetSink(std::shared_ptr<ILogRecordSink> sink)
{
    Lock lock(m_mutex);
    std::swap(m_sink, sink);
    return sink;
}

Log& LogRoot::RootLog()
{
    ESS_ASSERT(m_rootLog != nullptr);
    return *m_rootLog;
}

// ---------------------------------------------------------------- process root

namespace {

struct ProcessRoot
{
    LogRoot* root;
    std::shared_ptr<Log> debugLog;
};

ProcessRoot& Process()
{
    // Never destroyed: records may be written until the very end of the process.
    static ProcessRoot* p = [] {
        auto* r = new ProcessRoot{new LogRoot(), nullptr};
        r->debugLog = std::make_shared<Log>(r->root->RootLog(), "UtilsDebugLog");
        return r;
    }();
    return *p;
}

// At the latest the root comes into being with the start-up's delayed initialisers,
// before those of priority 0.
const Utils::DelayInitRegistrar g_initLogRoot([] { InitLogRoot(); }, -10);

} // namespace

void InitLogRoot() { Process(); }

LogRoot& GetLogRoot() { return *Process().root; }

Log& RootLog() { return GetLogRoot().RootLog(); }

void PutDebugLogText(const std::wstring& text)
{
    Process().debugLog->Put(StdTags::Info, text, true);
}

} // namespace KtLogV2
