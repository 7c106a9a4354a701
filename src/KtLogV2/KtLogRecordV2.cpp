/*
 * Fills a record on the writing thread: the constructor takes over the strings, stamps time and
 * thread, then lets the root trim the message unless the tag forbids it. The time comes from a
 * per-thread cache that needs no lock.
 */
#include "KtLogV2/KtLogRecordV2.h"

#include <ctime>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "KtLogV2/ILogRoot.h"
#include "Platform/Base/ThreadId.h"
#include "Utils/Core/ThreadNames.h"

namespace KtLogV2 {

namespace {

// Local time now, microseconds. The calendar conversion (time zone rules) runs once per
// second and thread; within that second only the microseconds change.
boost::posix_time::ptime LocalTimeNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    thread_local time_t t_second = -1;
    thread_local boost::posix_time::ptime t_local;
    // Also true when the clock was set back, since any other second refreshes the cache.
    if (now.tv_sec != t_second) {
        std::tm local{};
        if (!::localtime_r(&now.tv_sec, &local)) return boost::posix_time::microsec_clock::local_time();
        t_local = boost::posix_time::ptime(
            boost::gregorian::date(static_cast<unsigned short>(local.tm_year + 1900),
                                   static_cast<unsigned short>(local.tm_mon + 1),
                                   static_cast<unsigned short>(local.tm_mday)),
            boost::posix_time::time_duration(local.tm_hour, local.tm_min, local.tm_sec));
        // Set last, so a failed conversion leaves the cache marked stale and the next call tries
        // again.
        t_second = now.tv_sec;
    }
    return t_local + boost::posix_time::microseconds(now.tv_nsec / 1000);
}

} // namespace

LogRecord::LogRecord(ILogRoot& root, std::int16_t level, std::string tag, bool noTrim, std::string path,
                     std::wstring message)
    : level(level), tag(std::move(tag)), path(std::move(path)), message(std::move(message)),
      time(LocalTimeNow()),
      threadId(static_cast<std::uint32_t>(Platform::CurrentThreadId()))
{
    // The parameter was moved from, so this-> is needed to reach the member, which is trimmed in
    // place.
    if (!noTrim) root.TrimMessage(this->message, this->message);
    threadName = Utils::ThreadNames::Instance().CurrentName();
}

} // namespace KtLogV2
