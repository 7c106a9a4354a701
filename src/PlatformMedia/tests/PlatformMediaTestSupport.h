/*
 * Keeps log messages in memory as UTF-8 for tests to count: code under test logs through R(), the
 * root passes records to the shared sink, and Count() reads them back.
 */
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KtLogV2/KtLogDirectionsV2.h"
#include "KtLogV2/KtLogRecordV2.h"
#include "KtLogV2/KtLogRootV2.h"
#include "Utils/Core/StringUtils.h"

namespace PulseTest {

// A log root whose messages are kept, readable from any thread.
class LockedSink : public KtLogV2::IFormatter
{
public:
    std::wstring Format(const KtLogV2::LogRecord& r) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(Utils::UnicodeToUtf8(r.message));
        return {};
    }
    std::vector<std::string> Lines() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    // Matches only at the start of a message: "ab" counts "abc" but not "cab".
    int Count(const std::string& prefix) const
    {
        int n = 0;
        // Lines() locks and returns a copy, so holding the non-recursive m_mutex here would
        // deadlock.
        for (const std::string& l : Lines()) n += l.rfind(prefix, 0) == 0;
        return n;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

struct CapturedLog
{
    // Stays declared before root, whose initializer uses it.
    std::shared_ptr<LockedSink> sink = std::make_shared<LockedSink>();
    KtLogV2::LogRoot root{[this](KtLogV2::LogDirections& dirs) {
        dirs.Add({"capture", sink, std::make_shared<KtLogV2::DevNull>()});
    }};
    KtLogV2::Log& R() { return root.RootLog(); }
};

} // namespace PulseTest
