#include "KtLogV2/KtLogRecordV2.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include "KtLogV2/ILogRoot.h"
#include "Platform/ThreadId.h"
#include "Utils/ThreadNames.h"

namespace KtLogV2 {

LogRecord::LogRecord(ILogRoot& root, std::int16_t level, const std::string& tag, bool noTrim,
                     const std::string& path, const std::wstring& message)
    : level(level), tag(tag), path(path),
      time(boost::posix_time::microsec_clock::local_time()),
      threadId(static_cast<std::uint32_t>(Platform::CurrentThreadId()))
{
    if (noTrim) this->message = message;
    else root.TrimMessage(message, this->message);
    threadName = Utils::ThreadNames::Instance().GetName(Platform::ThreadId(threadId));
}

} // namespace KtLogV2
