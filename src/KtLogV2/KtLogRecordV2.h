#pragma once
#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace KtLogV2 {

class ILogRoot;

// One log record: a plain value that owns its strings. Built on the writing thread.
struct LogRecord
{
    std::int16_t level = 0;
    std::string tag;          // the tag's name
    std::string path;         // the writing node's full path
    std::wstring message;     // after the root's trimming unless the tag is no-trim
    boost::posix_time::ptime time;   // local time, microseconds
    std::uint32_t threadId = 0;      // kernel thread id
    std::string threadName;          // empty when the thread registered none

    LogRecord() = default;
    // Stamps the time and the calling thread's id and name; takes the message over.
    LogRecord(ILogRoot& root, std::int16_t level, std::string tag, bool noTrim, std::string path,
              std::wstring message);
};

} // namespace KtLogV2
