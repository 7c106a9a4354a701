#include "Utils/Core/DebugLogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include <QFile>
#include <QStandardPaths>
#include <QString>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "ESS/Assert.h"
#include "Platform/Base/ProgramPath.h"
#include "Platform/Base/WritableDataDir.h"
#include "Utils/Core/DateTimeFormatter.h"
#include "Utils/Core/ExeName.h"
#include "Utils/Core/StringUtils.h"
#include "Utils/Core/TextFileWriter.h"

namespace Utils {

namespace {

struct DebugLogWriter
{
    TextFileWriter writer;
    DateTimeFormatter formatter{false, 3};
};

std::mutex g_mutex;
std::shared_ptr<const DebugLogFile::Redirect> g_pRedirect;
// Set while this thread runs the redirect: a line written from inside it (a failing log
// output reporting itself) goes to the file instead of round again.
thread_local bool t_inRedirect = false;
DebugLogWriter* g_pFile = nullptr;   // made once, never destroyed
bool g_tried = false;

// The file lies in a shared temporary folder under a predictable name: never follow a
// link planted there, never write into another user's file.
std::unique_ptr<QFile> OpenPrivate(const boost::filesystem::path& path, bool& created)
{
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), flags);
    if (fd < 0) return nullptr;

    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    {
        ::close(fd);
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);   // blocking writes from here on
    auto file = std::make_unique<QFile>(QString::fromStdWString(path.wstring()));
    if (!file->open(fd, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text,
                    QFileDevice::AutoCloseHandle))
    {
        ::close(fd);
        return nullptr;
    }
    return file;
}

bool InitFileLocked(const boost::filesystem::path& path)
{
    ESS_ASSERT(g_pFile == 0);
    try
    {
        bool created = false;
        auto file = OpenPrivate(path, created);
        if (!file) return false;
        g_pFile = new DebugLogWriter{TextFileWriter(std::move(file), created, true, false, "UTF-8")};
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

} // namespace

void DebugLogFile::SetRedirect(const Redirect& fn)
{
    ESS_ASSERT(fn);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_pRedirect = std::make_shared<const Redirect>(fn);
}

boost::filesystem::path DebugLogFile::DefaultPath()
{
    const std::wstring exe = ExeName::Exists() ? ExeName::Instance().ExeFullName()
                                               : Platform::GetModulePath();
    const std::wstring stem = boost::filesystem::path(exe).stem().wstring();
    const std::wstring tmp = Platform::GetTempDir();
    return boost::filesystem::path(tmp) / (L"debug_log_" + stem + L".txt");
}

bool DebugLogFile::InitFile(const boost::filesystem::path& path)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_tried = true;
    return InitFileLocked(path);
}

void DebugLogFile::Write(const std::wstring& text, bool withTime)
{
    // The redirect leads into the log tree, which may come back here: it is called
    // without holding the mutex.
    std::shared_ptr<const Redirect> redirect;
    if (!t_inRedirect)
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        redirect = g_pRedirect;
    }
    if (redirect)
    {
        t_inRedirect = true;
        try
        {
            (*redirect)(text);
        }
        catch (...)
        {
        }
        t_inRedirect = false;
        return;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_tried)
    {
        g_tried = true;
        try
        {
            InitFileLocked(DefaultPath());
        }
        catch (const std::exception&)
        {
        }
    }
    if (!g_pFile) return;
    std::wstring line;
    if (withTime)
        line = g_pFile->formatter.Format(boost::posix_time::microsec_clock::local_time()) + L": ";
    line += text;
    g_pFile->writer.WriteLine(QString::fromStdWString(line));
}

void DebugLogFile::Write(const std::string& text, bool withTime)
{
    Write(LocaleStringToUnicode(text), withTime);
}

} // namespace Utils
