#pragma once
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

namespace TestSupport {

// A private folder made below $TEST_TMP_ROOT (scripts/test sets it), else below /tmp;
// removed with everything in it when the object dies.
class TempDir
{
public:
    // AsTmpDir: TMPDIR points at the folder while it lives (restored afterwards), so that
    // code under test that makes temporary files makes them here.
    // AsTmpDirForFreshChild: AsTmpDir whose folder a death test's re-executed child
    // (the "threadsafe" style, a fresh process image without the parent's process-wide
    // state) takes over instead of making its own; the child leaves it to the parent.
    enum Mode { Plain, AsTmpDir, AsTmpDirForFreshChild };
    explicit TempDir(Mode mode = Plain);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const boost::filesystem::path& Path() const { return m_path; }
    // True in the re-executed child that took the parent's folder over: it runs the
    // test's statements again up to its own death statement, and skips the set-up the
    // parent has already made there.
    bool InFreshChild() const { return !m_owned; }
    std::wstring W() const { return m_path.wstring(); }
    std::string operator/(const std::string& name) const { return (m_path / name).string(); }
    // File names directly inside, sorted.
    std::vector<std::string> Files() const;
    // Writes a file below the folder (making its parent folders); returns its path.
    boost::filesystem::path Write(const std::string& name, const std::string& data) const;

private:
    boost::filesystem::path m_path;
    bool m_setTmp = false;
    bool m_owned = true;
    bool m_namedForChild = false;
    bool m_hadTmp = false;
    std::string m_oldTmp;
};

// A TempDir with two private folders that TMPDIR and XDG_DATA_HOME point at while it
// lives (both restored afterwards): the program's temporary and writable data folders
// then never reach a shared or home folder.
class PrivateHome
{
public:
    PrivateHome();
    ~PrivateHome();
    PrivateHome(const PrivateHome&) = delete;
    PrivateHome& operator=(const PrivateHome&) = delete;

    const boost::filesystem::path& Root() const { return m_dir.Path(); }
    boost::filesystem::path Tmp() const { return Root() / "tmp"; }
    boost::filesystem::path DataHome() const { return Root() / "data"; }
    boost::filesystem::path Write(const std::string& name, const std::string& data) const
    {
        return m_dir.Write(name, data);
    }

private:
    struct Saved
    {
        bool had = false;
        std::string value;
    };
    TempDir m_dir;
    Saved m_tmp, m_data;
};

// Whole-file helpers; ReadFile gives "" for a missing file, WriteFile fails the process
// (a test cannot go on without its input).
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

} // namespace TestSupport
