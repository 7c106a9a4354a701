#include "KtLogV2/KtLogOutputV2.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include <boost/filesystem.hpp>
#include <fmt/format.h>
#include <QStandardPaths>

#include "KtLogV2/RootMutex.h"
#include "Platform/Base/ProgramPath.h"
#include "Utils/Core/DebugLogFile.h"
#include "Utils/Core/ExeName.h"
#include "Utils/Core/FileUtils.h"
#include "Utils/Core/StringUtils.h"

namespace fs = boost::filesystem;

namespace KtLogV2 {

namespace {

const int c_createFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
const int c_maxNameCounter = 100000;

fs::path ProgramFolder()
{
    std::wstring exe = Utils::ExeName::Exists() ? Utils::ExeName::Instance().ExeFullName()
                                                : Platform::GetModulePath();
    return fs::path(exe).parent_path();
}

// "log_yyMMdd_hhmmss_pid<pid>" of the local time now.
std::string GeneratedStem()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "log_%y%m%d_%H%M%S", &local);
    return fmt::format("{}_pid{}", buf, ::getpid());
}

// A given name: created exclusively; an existing one is reused (truncated) only when it
// is a regular file that belongs to us, never through a symbolic link.
int OpenGivenFile(const fs::path& path, bool& createdNew)
{
    int fd = ::open(path.c_str(), c_createFlags, 0600);
    if (fd >= 0) { createdNew = true; return fd; }
    if (errno != EEXIST) return -1;
    // Opened without blocking: a named pipe planted under the name must not hang us.
    fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        ::ftruncate(fd, 0) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    ::fchmod(fd, 0600);
    createdNew = false;
    return fd;
}

// The first free name in folder, created exclusively: for a given name "<given>(1)",
// "(2)"...; else "<stem>.log", "<stem>(1).log"... of the time now. -1 when none.
int CreateFirstFree(const fs::path& folder, const std::string& given, std::wstring& path, std::wstring& failed)
{
    const std::string stem = given.empty() ? GeneratedStem() : given;
    for (int i = given.empty() ? 0 : 1; i < c_maxNameCounter; ++i) {
        const fs::path p = folder / (given.empty() ? (i == 0 ? stem + ".log" : fmt::format("{}({}).log", stem, i))
                                                   : fmt::format("{}({})", stem, i));
        const int fd = ::open(p.c_str(), c_createFlags, 0600);
        if (fd >= 0) {
            path = p.wstring();
            return fd;
        }
        failed = p.wstring();
        if (errno != EEXIST) break;
    }
    return -1;
}

} // namespace

LogFileOutputBase::LogFileOutputBase(const std::wstring& location)
{
    fs::path folder(location);
    std::string name;
    // A folder that exists is a folder, dots or not ("/tmp/tmp.x1Yz" from mktemp).
    boost::system::error_code ec;
    if (!location.empty() && !fs::is_directory(folder, ec)) {
        const std::string last = folder.filename().string();
        if (last != "." && last != ".." && last.find('.') != std::string::npos) {
            name = last + fmt::format("_pid{}", ::getpid());
            folder = folder.parent_path();
        }
    }

    if (folder.is_relative()) folder = ProgramFolder() / folder;
    folder = folder.lexically_normal();
    if (!Utils::EnsureDirectory(folder)) {
        m_failedPath = folder.wstring();
        Disable();
        return;
    }

    if (!name.empty()) {
        const fs::path path = folder / name;
        m_givenName = name;
        m_fd = OpenGivenFile(path, m_createdNew);
        if (m_fd >= 0) m_path = path.wstring();
        else m_failedPath = path.wstring();
    } else {
        m_fd = CreateFirstFree(folder, "", m_path, m_failedPath);
        m_createdNew = m_fd >= 0;
    }
    if (m_fd < 0) Disable();
}

LogFileOutputBase::~LogFileOutputBase()
{
    if (m_fd >= 0) ::close(m_fd);
}

void LogFileOutputBase::SetSizeCap(std::uint64_t maxBytes, NextFileFn onNext)
{
    m_maxBytes = maxBytes;
    m_onNext = std::move(onNext);
}

void LogFileOutputBase::Write(const std::wstring& text)
{
    if (!m_enabled) return;
    if (!WriteText(text)) {
        Disable();
        return;
    }
    if (m_maxBytes == 0) return;
    const off_t size = ::lseek(m_fd, 0, SEEK_CUR);
    if (size >= 0 && std::uint64_t(size) >= m_maxBytes && !StartNextFile()) Disable();
}

bool LogFileOutputBase::StartNextFile()
{
    std::wstring next;
    const int fd = CreateFirstFree(fs::path(m_path).parent_path(), m_givenName, next, m_failedPath);
    if (fd < 0) return false;
    ::close(m_fd);
    m_fd = fd;
    const std::wstring finished = m_path;
    m_path = next;
    m_createdNew = true;
    if (!BeginFile(true)) return false;
    if (m_onNext) {
        RunAfterRootUnlock([onNext = m_onNext, finished, next] {
            try {
                onNext(finished, next);
            } catch (...) {
            }
        });
    }
    return true;
}

bool LogFileOutputBase::WriteAll(int fd, const void* data, std::size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= std::size_t(n);
    }
    return true;
}

// Runs under the log root's lock: only notes the failure; the line to standard error
// and to the debug log (which may lead back into the log tree) follows after unlocking.
void LogFileOutputBase::Disable()
{
    m_enabled = false;
    fs::path folder = m_path.empty()
        ? fs::path(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdWString())
        : fs::path(m_path).parent_path();
    const bool lowSpace = Utils::IsDiskSpaceLow(folder, 1024);
    const std::wstring& shown = m_path.empty() ? m_failedPath : m_path;
    const std::string line = fmt::format("Log file '{}': {} Logging will be stopped.",
                                         Utils::UnicodeToUtf8(shown),
                                         lowSpace ? "There is not enough disk space." : "Cannot write to log.");
    RunAfterRootUnlock([line] {
        const std::string out = line + "\n";
        (void)!::write(STDERR_FILENO, out.data(), out.size());
        Utils::DebugLogFile::Write(line, true);
    });
}

// ---------------------------------------------------------------- plain text file

namespace {

class LogFileOutput : public LogFileOutputBase
{
public:
    explicit LogFileOutput(const std::wstring& location) : LogFileOutputBase(location)
    {
        if (Fd() < 0) ESS_THROW_MSG(LogFileError, L"Can't open file " + FailedPath());
        if (!BeginFile(CreatedNew())) ESS_THROW_MSG(LogFileError, L"Can't open file " + FileName());
    }

private:
    bool BeginFile(bool createdNew) override
    {
        static const unsigned char bom[] = {0xEF, 0xBB, 0xBF};
        return !createdNew || WriteAll(Fd(), bom, sizeof bom);
    }

    // One write per line: the line is in the file (or failed) when this returns.
    bool WriteText(const std::wstring& text) override
    {
        std::string bytes = Utils::UnicodeToUtf8(text);
        bytes += '\n';
        return WriteAll(Fd(), bytes.data(), bytes.size());
    }
};

} // namespace

FileOutputRes CreateLogFileOutput(const std::wstring& location)
{
    auto device = std::make_shared<LogFileOutput>(location);
    return FileOutputRes{device, device->FileName()};
}

// ---------------------------------------------------------------- console

void LogCoutOutput::Write(const std::wstring& text)
{
    // Narrow UTF-8: wide and narrow output must not be mixed on one stream.
    std::cout << Utils::UnicodeToUtf8(text) << '\n' << std::flush;
}

} // namespace KtLogV2
