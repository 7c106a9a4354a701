/*
 * Makes temporary folders for tests and points environment variables at them, saving the old
 * values on construction and putting them back on destruction. A folder can pass to a re-executed
 * child through one more variable: the parent sets it, and the child's constructor finds it and
 * adopts the folder without owning it. The environment belongs to the whole process, so objects
 * that change the same variable must be destroyed in reverse order of their making.
 */
#include "TestSupport/TempDir.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <boost/filesystem/operations.hpp>

namespace TestSupport {

namespace {

// Keeps "unset" apart from "set but empty", so that Restore can remove a variable that was not
// there before.
void Save(const char* name, bool& had, std::string& value)
{
    const char* v = std::getenv(name);
    had = v != nullptr;
    if (v) value = v;
}

void Restore(const char* name, bool had, const std::string& value)
{
    if (had) ::setenv(name, value.c_str(), 1);
    else ::unsetenv(name);
}

// Names the folder of an AsTmpDirForFreshChild TempDir to the re-executed child, which
// inherits the environment.
const char* const g_childTmpVar = "KT_TEST_FRESH_CHILD_TMPDIR";

} // namespace
TempDir::TempDir(Mode mode)
{
    const char* inherited = mode == AsTmpDirForFreshChild ? std::getenv(g_childTmpVar) : nullptr;
    if (inherited && *inherited) {
        m_path = inherited;
        // Without ownership the destructor restores TMPDIR but leaves the folder in place, since
        // the parent is still using it.
        m_owned = false;
        m_setTmp = true;
        Save("TMPDIR", m_hadTmp, m_oldTmp);
        ::setenv("TMPDIR", m_path.c_str(), 1);
        return;
    }
    const char* root = std::getenv("TEST_TMP_ROOT");
    // With TEST_TMP_ROOT=/x the template is "/x/kt-test.XXXXXX"; unset or empty gives
    // "/tmp/kt-test.XXXXXX". mkdtemp replaces the X's in place, so tmpl then holds the real name.
    std::string tmpl = std::string(root && *root ? root : "/tmp") + "/kt-test.XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
        std::perror(("mkdtemp " + tmpl).c_str());
        std::abort();
    }
    m_path = tmpl;
    if (mode != Plain) {
        m_setTmp = true;
        Save("TMPDIR", m_hadTmp, m_oldTmp);
        ::setenv("TMPDIR", m_path.c_str(), 1);
    }
    if (mode == AsTmpDirForFreshChild) {
        m_namedForChild = true;
        ::setenv(g_childTmpVar, m_path.c_str(), 1);
    }
}

TempDir::~TempDir()
{
    if (m_setTmp) Restore("TMPDIR", m_hadTmp, m_oldTmp);
    if (m_namedForChild) ::unsetenv(g_childTmpVar);
    if (!m_owned) return;
    // The error code keeps a failed removal from throwing out of the destructor.
    boost::system::error_code ec;
    boost::filesystem::remove_all(m_path, ec);
}

std::vector<std::string> TempDir::Files() const
{
    std::vector<std::string> out;
    // The standard iterator: boost's inline one calls the assertion handler, which lives
    // above this library.
    for (const auto& e : std::filesystem::directory_iterator(m_path.string())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

boost::filesystem::path TempDir::Write(const std::string& name, const std::string& data) const
{
    const auto p = m_path / name;
    boost::filesystem::create_directories(p.parent_path());
    WriteFile(p.string(), data);
    return p;
}

PrivateHome::PrivateHome()
{
    boost::filesystem::create_directories(Tmp());
    boost::filesystem::create_directories(DataHome());
    Save("TMPDIR", m_tmp.had, m_tmp.value);
    Save("XDG_DATA_HOME", m_data.had, m_data.value);
    ::setenv("TMPDIR", Tmp().c_str(), 1);
    ::setenv("XDG_DATA_HOME", DataHome().c_str(), 1);
}

// The variables are restored here, before the member m_dir is destroyed and removes the folders
// they point at.
PrivateHome::~PrivateHome()
{
    Restore("TMPDIR", m_tmp.had, m_tmp.value);
    Restore("XDG_DATA_HOME", m_data.had, m_data.value);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), std::streamsize(data.size()));
    // The flush brings out errors of buffered data, such as a full disk, while they can still be
    // reported.
    if (!out.flush()) {
        std::cerr << "cannot write the test file " << path << std::endl;
        std::abort();
    }
}

} // namespace TestSupport
