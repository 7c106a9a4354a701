/*
 * Makes the files of one crash report and fills in its text. MakeReportFile creates the folder and
 * reserves a new name, returning path and open descriptor together; WriteReport takes that pair
 * and writes the facts, the exit information and the attachments as "[cr-section-...]" blocks.
 * DumpPathFor derives the dump's name from the report's, so the two stay side by side. Nothing is
 * shared between calls except the file system, which settles who gets a name.
 */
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
#include "Utils/Core/StringUtils.h"
#include "Utils/Core/TextFileWriter.h"

namespace CrashReporter {

namespace {

// strftime returns 0 when the result does not fit, which becomes an exception here. The formats
// used below give 13 and 19 characters, well inside the 64 of the buffer.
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
    // Parents are made first, by recursion. An empty parent (a relative "a") or a parent equal to
    // the path itself ends the climb.
    if (!parent.empty() && parent != dir && !MakePrivateDirs(parent, error)) return false;
    // EEXIST counts as success because another process may make the same folder between the stat
    // above and this call.
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return true;
    error = "'" + dir.string() + "': " + std::strerror(errno);
    return false;
}

std::string ToFsPath(const std::wstring& path) { return Utils::UnicodeToUtf8(path); }

} // namespace

ReservedFile MakeReportFile(const std::wstring& dir)
{
    const boost::filesystem::path folder(ToFsPath(dir));
    std::string error;
    if (!MakePrivateDirs(folder, error))
        Halt("Can't create the crash report folder '" + folder.string() + "': " + error);

    // The name is reserved by creating the file: a process crashing at the same moment
    // in the same folder takes the next number instead of sharing the report.
    const std::string base = (folder / ("crash-" + LocalTime("%y%m%d-%H%M%S"))).string();
    // The first try has no suffix, later ones get "-1", "-2" and so on. Only a name already taken
    // moves the loop on; other errors throw, since a new number would not cure them.
    for (unsigned n = 0;; ++n) {
        const std::string candidate = base + (n ? "-" + std::to_string(n) : std::string()) + ".crash";
        // O_EXCL makes the check and the creation one atomic step. The descriptor passes to the
        // caller, who must close it or hand it to WriteReport.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return ReservedFile{Utils::Utf8ToUnicode(candidate), fd};
        if (errno != EEXIST)
            throw std::runtime_error("can't create " + candidate + ": " + std::strerror(errno));
    }
}

// Leaves an empty file behind, which keeps the name reserved after the descriptor is closed.
std::wstring MakeReportPath(const std::wstring& dir)
{
    ReservedFile f = MakeReportFile(dir);
    ::close(f.fd);
    return f.path;
}

// Replaces only the last extension, so a suffix survives: "crash-x-1.crash" gives "crash-x-1.dmp".
// The dump file itself is not created here.
std::wstring DumpPathFor(const std::wstring& reportPath)
{
    boost::filesystem::path p(ToFsPath(reportPath));
    return Utils::Utf8ToUnicode((p.parent_path() / (p.stem().string() + ".dmp")).string());
}

bool WriteSection(Utils::TextFileWriter& writer, const std::string& name, const std::wstring& content)
{
    // The writer ends each line with "\n"; the report's lines end with CR LF.
    std::wstring text = boost::algorithm::replace_all_copy(content, L"\r\n", L"\n");
    // Works on text already reduced to bare "\n"; otherwise an existing "\r\n" would become
    // "\r\r\n".
    boost::algorithm::replace_all(text, L"\n", L"\r\n");
    bool ok = writer.WriteLine(QString::fromStdString("[cr-section-" + name + "]\r"));
    ok &= writer.WriteLine(QString::fromStdWString(text + L"\r"));
    ok &= writer.WriteLine(QStringLiteral("\r"));
    return ok;
}

bool WriteSection(Utils::TextFileWriter& writer, const std::string& name, const std::string& content)
{
    return WriteSection(writer, name, Utils::Utf8ToUnicode(content));
}

ReportFacts OwnReportFacts()
{
    const BuildInfo build = GetBuildInfo();
    return ReportFacts{build.banner, build.fullVersion, build.ciJobUrl, ESS::CurrentThreadText()};
}

// Takes ownership of file.fd: it is closed here if QFile can't open it, and by QFile
// (AutoCloseHandle) otherwise.
void WriteReport(ReservedFile file, const std::vector<Attachment>& attachments,
                 const Platform::ExitInformation& info, const ReportFacts& facts)
{
    auto qfile = std::make_unique<QFile>(QString::fromStdWString(file.path));
    if (file.fd < 0 || !qfile->open(file.fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        if (file.fd >= 0) ::close(file.fd);
        ESS_THROW_MSG(Utils::TextFileWriter::Error, L"Can't open file " + file.path);
    }
    bool ok = true;
    {
        Utils::TextFileWriter writer(std::move(qfile), true, false, false, "utf-8");
        ok &= WriteSection(writer, "date-time", LocalTime("%Y-%m-%d %H:%M:%S"));
        ok &= WriteSection(writer, "build-info", facts.banner);
        ok &= WriteSection(writer, "version", facts.fullVersion);
        if (!facts.ciJobUrl.empty()) ok &= WriteSection(writer, "jenkins", facts.ciJobUrl);
        ok &= WriteSection(writer, "os-version", Platform::GetOsVersion().name);
        ok &= WriteSection(writer, "thread", facts.threadText);
        ok &= WriteSection(writer, "text-brief", info.message);
        ok &= WriteSection(writer, "text", info.text);
        ok &= WriteSection(writer, "user", ::Linux::GetUserName(false) + L"@" + ::Linux::GetComputerName());
        // Passes the attachment's path as the section text, so the report names the file and does
        // not include its contents.
        for (const Attachment& a : attachments) ok &= WriteSection(writer, "attach-" + a.name, a.path);
    }
    // A full disk must not pass for a complete report.
    if (!ok) ESS_THROW_MSG(Utils::TextFileWriter::Error, L"Can't write file " + file.path);
}

} // namespace CrashReporter
