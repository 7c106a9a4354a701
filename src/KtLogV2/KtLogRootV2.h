#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ESS/CppLocation.h"
#include "KtLogV2/ILogRoot.h"
#include "KtLogV2/KtLogNodeV2.h"

namespace KtLogV2 {

struct LogRecord;
class LogDirections;
class RecordHandOff;

// Head and tail that a trimmed message keeps, in UTF-16 code units (tail 0: no tail).
struct TrimmLogMsgParam
{
    std::uint32_t head = 0;
    std::uint32_t tail = 0;
};

// Writes the trimmed form of `in` to `out` (which may be `in`). Pure; any thread.
using TrimmLogMsgFn = void (*)(const std::wstring& in, std::wstring& out, const TrimmLogMsgParam& param);

// The root of a log tree: owns the root node "R", the installed level configuration
// and the output directions, and delivers every record to them under one recursive
// mutex, on the writing thread. A record written from inside a delivery (a formatter or
// device that logs) is queued with " [KtLog recursive call]" and delivered after the
// running one; more than 32 such records in one delivery are fatal ("maxCounter > 0").
// A formatter or device that throws passes the exception to the writer; the root stays
// usable. The process has one (InitLogRoot); tests may build their own. Any thread may
// call any operation.
class LogRoot : public ILogRoot
{
public:
    using DirectionsFn = std::function<void(LogDirections&)>;

    // Starts with the start-up directions (DefaultLogConfig).
    LogRoot();
    // Starts with the directions that `startup` adds instead.
    explicit LogRoot(const DirectionsFn& startup);
    ~LogRoot() override;
    LogRoot(const LogRoot&) = delete;
    LogRoot& operator=(const LogRoot&) = delete;

    // On a thread marked real-time (RealTimeHandOff.h) the record is queued for the
    // root's writer thread instead, or dropped and counted when the queue is full.
    void PutRecord(const LogRecord& record) override;
    // Waits until the records real-time threads queued before the call are delivered.
    // Not on a real-time thread.
    void FlushHandOff() const;
    RootMutex& GetMutex() override { return m_mutex; }
    std::optional<std::uint32_t> LevelForPath(const Path& path) override;
    void TrimMessage(const std::wstring& in, std::wstring& out) override;
    bool DebugMode() const override { return m_debugMode; }

    // Installs a level configuration string and re-levels the whole tree. A string
    // that fails to parse changes nothing, writes "Failed to set log level options"
    // at LogError and returns false.
    bool SetLevels(const std::string& config);
    void SetDebugMode(bool on);

    // Message trimming of new records whose tag has no no-trim flag: on with a function
    // and its parameters, which apply together from the next record; off, records keep
    // their text (the start state). On without parameters is fatal
    // ("this->is_initialized()"), on without a function too ("fn"). Any thread, also
    // while others write.
    void SetTrimming(bool enabled, const std::optional<TrimmLogMsgParam>& param, TrimmLogMsgFn fn);

    // The root's own diagnostics, on path "R", whatever the levels.
    void PutOwnRecord(const Tag& tag, const std::wstring& message);
    void PutOwnRecord(const Tag& tag, const std::string& message);

    // Edits the directions through fn (fatal "fn" when empty), writes the header of each
    // device that no direction had before, then the "Log directins switch" record.
    // Devices no longer used are released once the calling thread leaves the root mutex,
    // so an output may join a thread that logs while it is destroyed. fn runs under the
    // mutex and must not log through another thread.
    void ChangeDirections(const DirectionsFn& fn);
    // The dump of the current directions.
    std::wstring DirectionsText();

    Log& RootLog();

    // The trace-once registry (KtLogTraceV2.h). True the first time a location is seen
    // in this root's life; a location without file is counted, never written, and its
    // first occurrence writes "Empty location for 'trace once', stack:" at LogError.
    // Any thread (root mutex).
    bool TraceOnceCheck(const ESS::CppLocation& location, const Log& log);
    // Times a location was checked; the requests without location.
    int TraceOnceCount(const std::string& locationText);
    int TraceOnceNoLocation();

private:
    void Deliver(const LogRecord& record);

    std::map<std::string, int> m_traceOnce;  // guarded by m_mutex
    int m_traceOnceNoLocation = 0;           // guarded by m_mutex

    RootMutex m_mutex;
    std::unique_ptr<LogDirections> m_directions;
    std::unique_ptr<Log> m_rootLog;
    std::function<std::optional<std::uint32_t>(const Path&)> m_levelForPath;
    std::atomic<bool> m_debugMode{false};
    bool m_busy = false;
    std::deque<std::unique_ptr<LogRecord>> m_pending;
    std::unique_ptr<RecordHandOff> m_handOff;

    struct TrimState
    {
        TrimmLogMsgFn fn = nullptr;
        std::optional<TrimmLogMsgParam> param;
    };
    std::atomic<int> m_trimEnabled{0};
    std::mutex m_trimMutex;                        // guards m_trimState, never held while trimming
    std::shared_ptr<const TrimState> m_trimState;  // replaced whole, never changed in place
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
