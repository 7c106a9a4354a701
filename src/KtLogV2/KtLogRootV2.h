#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "KtLogV2/ILogRoot.h"
#include "KtLogV2/KtLogNodeV2.h"

namespace KtLogV2 {

struct LogRecord;

// Where the root delivers finished records. Called under the root mutex, one record
// at a time, on the writing thread; must not wait for a thread that logs. The
// implementation owns nothing of the record.
class ILogRecordSink
{
public:
    virtual ~ILogRecordSink() = default;
    virtual void Write(const LogRecord& record) = 0;
};

// The root of a log tree: owns the root node "R", the installed level configuration
// and the record sink. The process has one (InitLogRoot); tests may build their own.
// Any thread may call any operation.
class LogRoot : public ILogRoot
{
public:
    LogRoot();
    ~LogRoot() override;
    LogRoot(const LogRoot&) = delete;
    LogRoot& operator=(const LogRoot&) = delete;

    void PutRecord(const LogRecord& record) override;
    RootMutex& GetMutex() override { return m_mutex; }
    std::optional<std::uint32_t> LevelForPath(const Path& path) override;
    void TrimMessage(const std::wstring& in, std::wstring& out) override;
    bool DebugMode() const override { return m_debugMode; }

    // Installs a level configuration string and re-levels the whole tree. A string
    // that fails to parse changes nothing, writes "Failed to set log level options"
    // at LogError and returns false.
    bool SetLevels(const std::string& config);
    void SetDebugMode(bool on);

    // The root's own diagnostics, on path "R", whatever the levels.
    void PutOwnRecord(const Tag& tag, const std::wstring& message);
    void PutOwnRecord(const Tag& tag, const std::string& message);

    // Replaces the record sink (none: records are dropped); returns the previous one.
    std::shared_ptr<ILogRecordSink> SetSink(std::shared_ptr<ILogRecordSink> sink);

    Log& RootLog();

private:
    RootMutex m_mutex;
    std::shared_ptr<ILogRecordSink> m_sink;
    std::function<std::optional<std::uint32_t>(const Path&)> m_levelForPath;
    bool m_debugMode = false;
    std::unique_ptr<Log> m_rootLog;
};

// The process root, created on first use and never destroyed. The first call must
// come while the process is single-threaded (static initialisation or start-up).
void InitLogRoot();
LogRoot& GetLogRoot();
// The handle of the root node "R": the usual parent of a component's first Log.
Log& RootLog();

// Writes one line of the process debug log as a record of "R.UtilsDebugLog" at Info,
// verbatim. The debug log's redirect target.
void PutDebugLogText(const std::wstring& text);

} // namespace KtLogV2
