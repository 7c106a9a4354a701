#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KtLogV2/KtLogDirectionsV2.h"
#include "KtLogV2/KtLogRecordV2.h"
#include "KtLogV2/KtLogRootV2.h"
#include "Utils/Core/StringUtils.h"

namespace KtLogV2::TestSupport {

// Keeps every delivered record (a formatter that produces no text). Records come from
// any thread that logs: read them through Snapshot while other threads may still log;
// `records` directly only where nothing else logs.
class CapturingSink : public IFormatter
{
public:
    std::wstring Format(const LogRecord& record) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        records.push_back(record);
        return {};
    }
    std::vector<LogRecord> Snapshot() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return records;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        records.clear();
    }
    std::vector<LogRecord> records;

private:
    mutable std::mutex m_mutex;
};

// A direction that captures into sink.
inline LogDirections::Direction CaptureDirection(const std::shared_ptr<CapturingSink>& sink,
                                                 const std::string& id = "capture")
{
    return {id, sink, std::make_shared<DevNull>()};
}

// A private log root whose records are captured; its root node "R" starts with all
// levels on. What the root writes while it is built is not kept.
struct CapturingRoot
{
    std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
    LogRoot root{[this](LogDirections& dirs) { dirs.Add(CaptureDirection(sink)); }};

    CapturingRoot() { Clear(); }
    Log& R() { return root.RootLog(); }
    // A copy: the media and device threads of a test log while it reads. What real-time
    // threads queued before the call is in.
    std::vector<LogRecord> Records() const
    {
        root.FlushHandOff();
        return sink->Snapshot();
    }
    void Clear() { sink->Clear(); }

    // "<tag>|<path>|<message>" of each record, message in UTF-8.
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> out;
        for (const LogRecord& r : Records())
            out.push_back(r.tag + "|" + r.path + "|" + Utils::UnicodeToUtf8(r.message));
        return out;
    }
};

} // namespace KtLogV2::TestSupport
