// Failures that the platform layer reports only to the debug log file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "Platform/Linux/Handles.h"
#include "Platform/OsServices.h"
#include "Utils/Core/DebugLogFile.h"

namespace fs = std::filesystem;

namespace {

// The process debug log file (in the tests' private temporary folder).
struct DebugLog
{
    // Only supplies a parent for a path that does not exist; the log itself lies at the default
    // path in file, so removing dir leaves the log alone.
    fs::path dir;
    fs::path file = Utils::DebugLogFile::DefaultPath().string();
    DebugLog()
    {
        // mkdtemp() writes the final name over the six X characters, so it needs this modifiable
        // string and not a temporary or a literal.
        std::string tmpl = (fs::temp_directory_path() / "kt-dlog-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
    }
    ~DebugLog() { fs::remove_all(dir); }
    std::string Text() const
    {
        // Opens the file anew on each call, so the result is what is on disk now; a log that does
        // not exist yet reads as an empty string.
        std::ifstream f(file);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
};

} // namespace

TEST(DebugLogLines, ShellOpenFailureAndCloseFailure)
{
    DebugLog log;

    std::wstring error;
    EXPECT_FALSE(Platform::ShellOpen((log.dir / "no-such-file.log").wstring(), L"", &error));
    EXPECT_EQ(L"No such file or directory", error);
    EXPECT_NE(std::string::npos, log.Text().find("ShellExecuteExW completed with error: No such file or directory\n"))
        << log.Text();

    // A descriptor that is closed already.
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // This test opens nothing between this close and the next one, so the number still names no
    // descriptor and the second close gets EBADF.
    ASSERT_EQ(0, ::close(fd));
    EXPECT_FALSE(Linux::CloseFdLogged(fd, L"TestOwner"));
    EXPECT_NE(std::string::npos, log.Text().find("close() in 'TestOwner' failed for fd " + std::to_string(fd) +
                                                 ": Bad file descriptor\n"))
        << log.Text();
    // A successful close writes nothing.
    const size_t before = log.Text().size();
    fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE(Linux::CloseFdLogged(fd, L"TestOwner"));
    EXPECT_EQ(before, log.Text().size());
}

TEST(OsServices, TrTranslatesInPlatformContext)
{
    EXPECT_EQ(L"<ProgramName>", Platform::Tr("<ProgramName>"));
    EXPECT_EQ(L"3 files", Platform::Tr("%n files", nullptr, 3));
    // The bytes C3 A9 are the UTF-8 form of U+00E9, so the source text has to be decoded as UTF-8
    // and not byte by byte.
    EXPECT_EQ(L"\u00e9t\u00e9", Platform::Tr("\xC3\xA9t\xC3\xA9"));
}
