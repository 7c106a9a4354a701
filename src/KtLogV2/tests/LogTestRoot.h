#pragma once
#include <memory>
#include <string>
#include <vector>

#include "KtLogV2/KtLogDirectionsV2.h"
#include "KtLogV2/KtLogRecordV2.h"
#include "KtLogV2/KtLogRootV2.h"
#include "Utils/StringUtils.h"

namespace KtLogV2::TestSupport {

// Keeps every delivered record (a formatter that produces no text).
class CapturingSink : public IFormatter
{
public:
    std::wstring Format(const LogRecord& record) override
    {
        records.push_back(record);
        return {};
    }
    std::vector<LogRecord> records;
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
    std::vector<LogRecord>& Records() { return sink->records; }
    void Clear() { sink->records.clear(); }

    // "<tag>|<path>|<message>" of each record, message in UTF-8.
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> out;
        for (const LogRecord& r : sink->records)
            out.push_back(r.tag + "|" + r.path + "|" + Utils::UnicodeToUtf8(r.message));
        return out;
    }
};

} // namespace KtLogV2::TestSupport
