#pragma once
#include <cstdlib>
#include <fstream>
#include <string>

#include <boost/filesystem.hpp>

#include "Platform/WritableDataDir.h"

// A private folder per test, removed afterwards. While it lives TMPDIR and
// XDG_DATA_HOME point into it, so nothing reaches a shared or home folder.
class TestDirs
{
public:
    TestDirs()
    {
        std::string tmpl = "/tmp/kt-apputils.XXXXXX";
        if (!::mkdtemp(tmpl.data())) std::abort();
        m_root = tmpl;
        boost::filesystem::create_directories(m_root / "tmp");
        boost::filesystem::create_directories(m_root / "data");
        Save("TMPDIR", m_oldTmp);
        Save("XDG_DATA_HOME", m_oldData);
        ::setenv("TMPDIR", (m_root / "tmp").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (m_root / "data").c_str(), 1);
    }
    ~TestDirs()
    {
        Restore("TMPDIR", m_oldTmp);
        Restore("XDG_DATA_HOME", m_oldData);
        boost::system::error_code ec;
        boost::filesystem::remove_all(m_root, ec);
    }
    const boost::filesystem::path& Root() const { return m_root; }
    // The user's writable data folder as the program sees it: the private data home, or
    // the private temporary folder when running as root.
    boost::filesystem::path Data() const { return Platform::GetWritableDataDir(); }

    boost::filesystem::path Write(const std::string& name, const std::string& text) const
    {
        const auto p = m_root / name;
        boost::filesystem::create_directories(p.parent_path());
        std::ofstream(p.string(), std::ios::binary) << text;
        return p;
    }

private:
    struct Old
    {
        bool had = false;
        std::string value;
    };
    static void Save(const char* name, Old& old)
    {
        const char* v = std::getenv(name);
        old.had = v != nullptr;
        if (v) old.value = v;
    }
    static void Restore(const char* name, const Old& old)
    {
        if (old.had) ::setenv(name, old.value.c_str(), 1);
        else ::unsetenv(name);
    }

    boost::filesystem::path m_root;
    Old m_oldTmp, m_oldData;
};
