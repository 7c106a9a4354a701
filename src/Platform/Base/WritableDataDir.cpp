/*
 * Chooses the folder for the program's data. GetWritableDataDir sends root and users without a
 * home to GetPrivateDir, which tries the runtime folder, then a fixed name in the temporary
 * folder, then a name with a random suffix. A folder that already exists is accepted only after
 * IsPrivateDir has passed it. The suffixed folder is remembered for the process under a mutex, so
 * that concurrent calls get the same one.
 */
#include "Platform/Base/WritableDataDir.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace {

bool RunsAsRoot() { return ::geteuid() == 0; }

} // namespace

namespace Platform {

namespace {

// A non-empty XDG_DATA_HOME is enough by itself, whether or not the folder exists; HOME must name
// an existing folder.
bool HasHome()
{
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg) return true;
    const char* home = std::getenv("HOME");
    struct stat st{};
    return home && *home && ::stat(home, &st) == 0 && S_ISDIR(st.st_mode);
}

// An existing "<own>-XXXXXX" in tmp that is private to us (the first by name), or empty.
std::string FindOwnFallback(const std::string& tmp, const std::string& own)
{
    // own begins with tmp and a slash, so the cut leaves the bare name: "/tmp/kt-1000" gives
    // "kt-1000-".
    const std::string prefix = own.substr(tmp.size() + 1) + "-";
    std::string found;
    DIR* d = ::opendir(tmp.c_str());
    if (!d) return found;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        // The 6 is the length of the suffix that mkdtemp fills in for XXXXXX.
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string path = tmp + "/" + name;
        // readdir has no fixed order; taking the smallest path lets separate processes settle on
        // the same folder.
        if ((found.empty() || path < found) && IsPrivateDir(path, nullptr)) found = path;
    }
    ::closedir(d);
    return found;
}

} // namespace

std::wstring GetTempDir()
{
    const QString qt = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    if (!qt.isEmpty() && QDir::isAbsolutePath(qt)) return qt.toStdWString();
    return L"/tmp";
}

bool IsPrivateDir(const std::string& path, std::string* why)
{
    struct stat st{};
    const char* fault = nullptr;
    // The first fault ends the chain, so st is read only after lstat has filled it. lstat, unlike
    // stat, reports a link itself and not its target.
    if (path.empty() || path[0] != '/') fault = "not an absolute path";
    else if (::lstat(path.c_str(), &st) != 0) fault = "missing";
    else if (S_ISLNK(st.st_mode)) fault = "a symbolic link";
    else if (!S_ISDIR(st.st_mode)) fault = "not a folder";
    else if (st.st_uid != ::geteuid()) fault = "owned by another user";
    else if ((st.st_mode & 0077) != 0 || (st.st_mode & 0700) != 0700) fault = "open to other users";
    if (fault && why) *why = fault;
    return fault == nullptr;
}

std::wstring GetPrivateDir()
{
    if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && IsPrivateDir(rt, nullptr))
        return QDir::cleanPath(QString::fromLocal8Bit(rt)).toStdWString();

    const std::string tmp = QFile::encodeName(QString::fromStdWString(GetTempDir())).toStdString();
    const std::string own = tmp + "/kt-" + std::to_string(::geteuid());
    // EEXIST is the normal case after a first run; IsPrivateDir then decides whether the existing
    // entry is ours.
    if (::mkdir(own.c_str(), 0700) == 0 || errno == EEXIST) {
        if (IsPrivateDir(own, nullptr)) return QFile::decodeName(own.c_str()).toStdWString();
    }
    // The fixed name is taken by someone else (or is not ours to use): a private folder
    // "kt-<uid>-XXXXXX" that an earlier process of ours made is used again, else a new
    // one; never the other one.
    static std::mutex mutex;
    static std::string fallback;
    std::lock_guard<std::mutex> lock(mutex);
    // The remembered folder may have been removed or changed since the last call, so it is checked
    // again before reuse.
    if (fallback.empty() || !IsPrivateDir(fallback, nullptr)) fallback = FindOwnFallback(tmp, own);
    if (fallback.empty()) {
        std::string pattern = own + "-XXXXXX";
        // mkdtemp writes the chosen name into pattern and creates the folder with mode 0700. On
        // failure fallback stays empty, and the next call tries again.
        fallback = ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
    return fallback.empty() ? std::wstring() : QFile::decodeName(fallback.c_str()).toStdWString();
}

std::wstring GetWritableDataDir()
{
    if (RunsAsRoot() || !HasHome()) return GetPrivateDir();
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdWString();
}

} // namespace Platform
