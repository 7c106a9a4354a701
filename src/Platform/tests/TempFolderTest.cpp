#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <QDir>
#include <QString>

#include "Platform/Base/WritableDataDir.h"

namespace {

// Sets TMPDIR for the test's scope.
class TmpDirEnv
{
public:
    explicit TmpDirEnv(const char* value)
    {
        if (const char* old = std::getenv("TMPDIR")) m_old = old;
        ::setenv("TMPDIR", value, 1);
    }
    ~TmpDirEnv()
    {
        if (m_old) ::setenv("TMPDIR", m_old->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }

private:
    std::optional<std::string> m_old;
};

// Whatever TMPDIR says, the temporary folder is an absolute path: a missing or relative
// folder falls back to the system's, so nothing lands in the current folder.
TEST(TempFolder, AlwaysAnAbsolutePath)
{
    for (const char* value : {"/no/such/folder/at/all", "relative/tmp", ""}) {
        TmpDirEnv env(value);
        const std::wstring dir = Platform::GetTempDir();
        EXPECT_FALSE(dir.empty()) << value;
        EXPECT_TRUE(QDir::isAbsolutePath(QString::fromStdWString(dir))) << value;
        EXPECT_TRUE(QDir::isAbsolutePath(QString::fromStdWString(Platform::GetWritableDataDir())) ||
                    std::getenv("XDG_DATA_HOME") == nullptr)
            << value;
    }
    const std::string own = ::testing::TempDir();
    TmpDirEnv env(own.c_str());
    EXPECT_EQ(QDir::cleanPath(QString::fromStdString(own)).toStdWString(), Platform::GetTempDir());
}

} // namespace
