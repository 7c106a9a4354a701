#pragma once
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include "KtLogV2/KtLogRecordV2.h"
#include "KtLogV2/LogEncFileOutputV2.h"

namespace KtLogV2::TestSupport {

// A private folder, removed afterwards.
class TestDir
{
public:
    TestDir()
    {
        const char* root = std::getenv("TEST_TMP_ROOT");
        std::string tmpl = std::string(root && *root ? root : "/tmp") + "/kt-log.XXXXXX";
        if (!::mkdtemp(tmpl.data())) std::abort();
        m_path = tmpl;
    }
    ~TestDir()
    {
        boost::system::error_code ec;
        boost::filesystem::remove_all(m_path, ec);
    }
    const boost::filesystem::path& Path() const { return m_path; }
    std::wstring W() const { return m_path.wstring(); }
    std::string operator/(const std::string& name) const { return (m_path / name).string(); }

    std::vector<std::string> Files() const
    {
        std::vector<std::string> out;
        for (const auto& e : boost::filesystem::directory_iterator(m_path)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    boost::filesystem::path m_path;
};

inline std::string ReadFile(const std::string& path)
{
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

inline void WriteFile(const std::string& path, const std::string& data)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
}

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
