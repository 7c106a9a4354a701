/*
 * Gives a test scratch space on disk and reads or writes whole files in binary mode, so line
 * breaks stay as given. TMPDIR belongs to the whole process, so objects whose lives overlap must
 * end in reverse order for the old value to return.
 */
#pragma once
#include <cstdlib>
#include <string>

#include <boost/filesystem.hpp>

// A private folder per test, removed afterwards; TMPDIR points at it while it lives so
// that nothing reaches a shared or home folder.
class TempDir
{
public:
    TempDir()
    {
        const char* root = std::getenv("TEST_TMP_ROOT");
        std::string tmpl = std::string(root && *root ? root : "/tmp") + "/kt-utils.XXXXXX";
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer.
        char* made = ::mkdtemp(tmpl.data());
        if (!made) std::abort();
        m_path = made;
        const char* old = std::getenv("TMPDIR");
        // Kept apart from the value, since a variable set to "" must be restored as empty, not
        // removed.
        m_hadOld = old != nullptr;
        if (old) m_oldTmp = old;
        ::setenv("TMPDIR", m_path.c_str(), 1);
    }
    ~TempDir()
    {
        if (m_hadOld) ::setenv("TMPDIR", m_oldTmp.c_str(), 1);
        else ::unsetenv("TMPDIR");
        boost::system::error_code ec;
        boost::filesystem::remove_all(m_path, ec);
    }
    const boost::filesystem::path& Path() const { return m_path; }
    std::string operator/(const std::string& name) const { return (m_path / name).string(); }

private:
    boost::filesystem::path m_path;
    std::string m_oldTmp;
    bool m_hadOld = false;
};

// A file that cannot be opened gives the same empty string as an empty file.
inline std::string ReadAll(const std::string& path)
{
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "rb"))
    {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

inline void WriteAll(const std::string& path, const std::string& data)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
}
