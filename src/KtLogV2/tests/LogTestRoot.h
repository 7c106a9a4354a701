#pragma once
#include <memory>
#include <string>
#include <vector>

#include "KtLogV2/KtLogRecordV2.h"
#include "KtLogV2/KtLogRootV2.h"
#include "Utils/StringUtils.h"

namespace KtLogV2::TestSupport {

// Keeps every delivered record.
class CapturingSink : public ILogRecordSink
{
public:
    void Write(const LogRecord& record) override { records.push_back(record); }
    std::vector<LogRecord> records;
};

// A private log root whose records are captured; its root node "R" starts with all
// levels on.
struct CapturingRoot
{
    LogRoot root;
    std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();

    CapturingRoot() { root.SetSink(sink); }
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
