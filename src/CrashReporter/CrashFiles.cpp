#include "CrashReporter/CrashFiles.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem/path.hpp>

#include "CrashReporter/CrHook.h"
#include "ESS/Exception.h"
#include "Platform/Linux/OsServices.h"
#include "Platform/OsVersion.h"
#include "Utils/StringUtils.h"
#include "Utils/TextFileWriter.h"

namespace CrashReporter {

namespace {

std::string LocalTime(const char* format)
{
    std::time_t now = std::time(nullptr);
    std::tm t{};
    if (now == std::time_t(-1) || !localtime_r(&now, &t))
        throw std::runtime_error("could not convert calendar time to local time");
    char buf[64];
    if (std::strftime(buf, sizeof buf, format, &t) == 0)
        throw std::runtime_error("could not format local time");
    return buf;
}

// mkdir -p with mode 0700 for every folder it makes; existing folders keep their mode.
bool MakePrivateDirs(const boost::filesystem::path& dir, std::string& error)
{
    if (dir.empty()) {
        error = "empty path";
        return false;
    }
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        error = "'" + dir.string() + "' is not a folder";
        return false;
    }
    const boost::filesystem::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir && !MakePrivateDirs(parent, error)) return false;
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return true;
    error = "'" + dir.string() + "': " + std::strerror(errno);
    return false;
}

std::string ToFsPath(const std::wstring& path) { return Utils::UnicodeToUtf8(path); }

} // namespace

std::wstring MakeReportPath(const std::wstring& dir)
{
    const boost::filesystem::path folder(ToFsPath(dir));
    std::string error;
    if (!MakePrivateDirs(folder, error))
        Halt("Can't create the crash report folder '" + folder.string() + "': " + error);

    // The name is reserved by creating the file: a process crashing at the same moment
    // in the same folder takes the next number instead of sharing the report.
    const std::string base = (folder / ("crash-" + LocalTime("%y%m%d-%H%M%S"))).string();
    for (unsigned n = 0;; ++n) {
        const std::string candidate = base + (n ? "-" + std::to_string(n) : std::string()) + ".crash";
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return Utils::Utf8ToUnicode(candidate);
        }
        if (errno != EEXIST)
            throw std::runtime_error("can't create " + candidate + ": " + std::strerror(errno));
    }
}

std::wstring DumpPathFor(const std::wstring& reportPath)
{
    boost::filesystem::path p(ToFsPath(reportPath));
    return Utils::Utf8ToUnicode((p.parent_path() / (p.stem().string() + ".dmp")).string());
}

void WriteSection(Utils::TextFileWriter& writer, const std::string& name, const std::wstring& content)
{
    // The writer ends each line with "\n"; the report's lines end with CR LF.
    std::wstring text = boost::algorithm::replace_all_copy(content, L"\r\n", L"\n");
    boost::algorithm::replace_all(text, L"\n", L"\r\n");
    writer.WriteLine(QString::fromStdString("[cr-section-" + name + "]\r"));
    writer.WriteLine(QString::fromStdWString(text + L"\r"));
    writer.WriteLine(QStringLiteral("\r"));
}

void WriteSection(Utils::TextFileWriter& writer, const std::string& name, const std::string& content)
{
    WriteSection(writer, name, Utils::Utf8ToUnicode(content));
}

void WriteReport(const std::wstring& path, const std::vector<Attachment>& attachments,
                 const Platform::ExitInformation& info)
{
    // Reports may hold call data: private to the user, never through a planted link.
    const std::string fsPath = ToFsPath(path);
    int fd = ::open(fsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st{};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fchmod(fd, 0600) != 0)) {
        ::close(fd);
        fd = -1;
    }
    auto file = std::make_unique<QFile>(QString::fromStdWString(path));
    if (fd < 0 || !file->open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        if (fd >= 0) ::close(fd);
        ESS_THROW_MSG(Utils::TextFileWriter::Error, L"Can't open file " + path);
    }
    Utils::TextFileWriter writer(std::move(file), true, false, false, "utf-8");

    const BuildInfo build = GetBuildInfo();
    WriteSection(writer, "date-time", LocalTime("%Y-%m-%d %H:%M:%S"));
    WriteSection(writer, "build-info", build.banner);
    WriteSection(writer, "version", build.fullVersion);
    if (!build.ciJobUrl.empty()) WriteSection(writer, "jenkins", build.ciJobUrl);
    WriteSection(writer, "os-version", Platform::GetOsVersion().name);
    WriteSection(writer, "thread", ESS::CurrentThreadText());
    WriteSection(writer, "text-brief", info.message);
    WriteSection(writer, "text", info.text);
    WriteSection(writer, "user", Linux::GetUserName(false) + L"@" + Linux::GetComputerName());
    for (const Attachment& a : attachments) WriteSection(writer, "attach-" + a.name, a.path);
}

} // namespace CrashReporter
