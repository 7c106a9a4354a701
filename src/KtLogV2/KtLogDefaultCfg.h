#pragma once
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "KtLogV2/KtLogDirectionsV2.h"
#include "KtLogV2/KtLogRecordV2.h"

namespace KtLogV2 {

class LogRoot;

// The start-up directions: "tmp-file" (CSV lines in a new log file in `folder`) and
// "mem-store" (a FormatterCollector keeping every record for the replay). When the file
// cannot be created (or `folder` is empty) the start-up goes on with "mem-store" alone
// and the collector notes why, for the replay's diagnostics. Returns the file's path,
// empty without one.
std::wstring AddStartupDirections(LogDirections& dirs, const std::wstring& folder);
// Where the process's start-up log lies: the user's private folder (never a shared one);
// empty when there is none.
std::wstring StartupLogFolder();
// The process root's start-up directions, on StartupLogFolder(). Its file is removed when
// the configured log takes over (DefaultConfigMove) or when the process that made it
// exits normally; only a process that ends on the fatal path leaves it. Once per process.
void AddProcessStartupDirections(LogDirections& dirs);
// The same as one change of the root's directions.
void DefaultLogConfig(LogRoot& root);

// Hands the start-up records over to the configured outputs. Built inside a change of
// directions from the directions in force (it takes the stored records out of the
// collector and remembers the temporary file); Run, after that change has returned and
// outside the root mutex, deletes the temporary file and replays the records with "_"
// before their paths, then writes its diagnostics (missing file or store, records the
// store dropped, why the start-up file is missing) as one LogError record.
class DefaultConfigMove
{
public:
    explicit DefaultConfigMove(const LogDirections& current);
    DefaultConfigMove(const DefaultConfigMove&) = delete;
    DefaultConfigMove& operator=(const DefaultConfigMove&) = delete;

    // Once; a second call does nothing.
    void Run(LogRoot& root);

    std::size_t RecordCount() const { return m_records.size(); }
    const std::vector<std::string>& Diagnostics() const { return m_diagnostics; }

private:
    std::wstring m_tempFile;
    std::deque<LogRecord> m_records;
    std::vector<std::string> m_diagnostics;
    bool m_done = false;
};

// The log set-up's switch from the start-up directions to the configured ones: in one
// change of directions builds a DefaultConfigMove, removes every direction and lets
// `addConfigured` add its own; then runs the move. Call it once, on a thread that does
// not hold the root mutex. Returns the move's diagnostics.
std::vector<std::string> ApplyConfiguredDirections(
    LogRoot& root, const std::function<void(LogDirections&)>& addConfigured);

// Where the delayed initialiser of the logging library reads the debug mode from (the
// application's configuration installs it during static initialisation); without one
// the root stays out of debug mode.
void SetDebugModeSource(std::function<bool()> source);

} // namespace KtLogV2
