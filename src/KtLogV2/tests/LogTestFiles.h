#pragma once
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "KtLogV2/KtLogRecordV2.h"
#include "KtLogV2/LogEncFileOutputV2.h"
#include "TestSupport/TempDir.h"

namespace KtLogV2::TestSupport {

// Private folders and whole files come from the shared test helpers.
using TestDir = ::TestSupport::TempDir;
using ::TestSupport::ReadFile;
using ::TestSupport::WriteFile;

// A decoder of scrambled files written apart from the library's: std::mt19937, top byte
// of each output. Returns the plain stream, or "<bad>" when the header is wrong.
inline std::string IndependentDecode(const std::string& file)
{
    if (file.size() < 8 || file.compare(0, 4, "LOGZ") != 0 ||
        file.compare(4, 4, std::string("\x20\x10\xAB\x01", 4)) != 0)
        return "<bad>";
    std::mt19937 gen(c_logScrambleSeed);
    std::string plain = file.substr(8);
    for (char& c : plain) c = char(static_cast<unsigned char>(c) ^ static_cast<unsigned char>(gen() >> 24));
    return plain;
}

// A record with fixed contents.
inline LogRecord FixedRecord(const std::string& when, const std::string& path, const std::string& tag,
                             const std::wstring& message, std::uint32_t tid = 4312,
                             const std::string& threadName = "")
{
    LogRecord r;
    r.level = 6;
    r.tag = tag;
    r.path = path;
    r.message = message;
    r.time = boost::posix_time::time_from_string(when);
    r.threadId = tid;
    r.threadName = threadName;
    return r;
}

} // namespace KtLogV2::TestSupport
