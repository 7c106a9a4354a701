#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "Utils/Core/IBasicInterface.h"

namespace AppUtils {

class AppConfig;
class AppPaths;

// What the log set-up made. The caller owns it; the "udp" direction lives exactly as
// long as m_udpShutdown.
struct LogSetupInfo : public Utils::IBasicInterface
{
    std::wstring m_logFileName;   // empty: no file output
    std::shared_ptr<Utils::IVirtualDestroy> m_udpShutdown;
};

// Replaces the start-up log configuration with the one "config.ini" asks for: levels
// (LogNodes), "cout" (LogToCout), "file" in the log folder (scrambled unless in debug
// mode), "udp" (LogToUdp "host:port[;off]"); replays the start-up records with "_"
// before their node paths, removes the temporary start-up file and, outside debug
// mode, deletes old log files. Once per process on the start-up thread, after the
// application set-up; a second call warns and only makes the "udp" direction again
// when the holder of the first result let it go (a plug-in closed and opened again).
LogSetupInfo SetupLogFromConfig(const AppConfig& cfg, const AppPaths& paths);

// The log folder (LogToFile, relative to the mode folder); empty when the free space
// is at or below MinDiskSpaceToLogMb (outside debug mode).
std::wstring GetLogPathFromConfig(const AppConfig& cfg, const AppPaths& paths);

// The size at which a log file ends and the next begins: the configured total shared
// by the configured count, at least 1 MiB.
std::uint64_t LogFileCapBytes(int maxFiles, int maxSizeMb);

// Deletes old "*.log" files beside the current one by the configured count and size.
void CleanLogFiles(const AppConfig& cfg, const std::wstring& currentLogFile);
// Deletes by the rule in the raw key "CleanFilesJson" (none: nothing).
void CleanLogFilesByJson(const AppConfig& cfg);

// The split of a LogToUdp text: the address before the first ";", disabled exactly when
// the text after it is "off".
struct UdpTarget
{
    std::string address;
    bool enabled = true;
};
UdpTarget ParseLogToUdp(const std::string& text);

// The built-in level string used when LogNodes is blank.
extern const char* const c_defaultLogNodes;

} // namespace AppUtils
