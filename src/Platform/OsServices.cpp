/*
 * Wraps Linux system calls for console handling, key input, host and user names, opening a
 * document, messages, sleep and translation. The console functions share one process-wide flag:
 * EnsureConsole attaches only while it is false, DetachConsole acts only while it is true, and the
 * flag changes after the streams have been moved. ReadKey does not consult that flag.
 */
#include "Platform/OsServices.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Platform/Linux/OsServices.h"
#include "Utils/Core/DebugLogFile.h"
#include "Utils/Core/StringUtils.h"

extern char** environ;

namespace {

struct ConsoleHolder
{
    // True from the start when at least one standard stream is a terminal, so a run with only its
    // output piped still counts as attached.
    std::atomic<bool> attached{::isatty(STDIN_FILENO) || ::isatty(STDOUT_FILENO) || ::isatty(STDERR_FILENO)};
};

ConsoleHolder& Console()
{
    static ConsoleHolder s_holder;
    return s_holder;
}

// Only EBADF proves the descriptor closed; another fcntl failure counts as open, so that stream is
// not replaced.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

std::wstring ErrnoText(int e) { return Utils::LocaleStringToUnicode(std::strerror(e)); }

} // namespace

namespace Linux {

bool AttachToConsole()
{
    int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) return Console().attached;
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        if (fd != tty && !IsOpen(fd)) ::dup2(tty, fd);
    // open returns the lowest free number, so with standard input closed tty is itself 0: the loop
    // skips it and it must stay open. Only a number above 2 is a spare.
    if (tty > STDERR_FILENO) ::close(tty);
    Console().attached = true;
    return true;
}

int ReadKeyFrom(int fd)
{
    termios saved{};
    bool tty = ::tcgetattr(fd, &saved) == 0;
    if (tty) {
        // In canonical mode a key is not readable until Enter, so the mode changes before the
        // poll; with VMIN and VTIME both 0, read returns at once.
        termios raw = saved;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        if (::tcsetattr(fd, TCSANOW, &raw) != 0) tty = false;
    }
    int key = -1;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
        // Unsigned, so byte 0xE9 returns 233 and no byte can be mistaken for -1.
        unsigned char c = 0;
        if (::read(fd, &c, 1) == 1) key = c;
    }
    if (tty) ::tcsetattr(fd, TCSANOW, &saved);
    return key;
}

std::wstring GetComputerName()
{
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return Utils::LocaleStringToUnicode(buf);
}

std::wstring GetUserName(bool)
{
    passwd pw{}, *res = nullptr;
    std::vector<char> buf(16384);
    // res stays null when the user id has no entry; its strings point into buf, so they are
    // converted while buf is alive.
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_name &&
        *res->pw_name)
        return Utils::LocaleStringToUnicode(res->pw_name);
    return L"KTUser";
}

} // namespace Linux

namespace Platform {

void EnsureConsole()
{
    if (!Console().attached) Linux::AttachToConsole();
}

void DetachConsole()
{
    if (!Console().attached) return;
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // The flag stays true here, so a later call tries again.
    if (null < 0) return;
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        if (::isatty(fd)) ::dup2(null, fd);
    ::close(null);
    Console().attached = false;
}

int ReadKey() { return Linux::ReadKeyFrom(STDIN_FILENO); }

bool ShellOpen(const std::wstring& path, const std::wstring& arguments, std::wstring* error)
{
    auto fail = [&](const std::wstring& text) {
        Utils::DebugLogFile::Write(L"ShellExecuteExW completed with error: " + text, true);
        if (error) *error = text;
        return false;
    };
    if (path.empty()) return fail(L"Empty path");
    if (!arguments.empty()) return fail(L"xdg-open takes no arguments");

    namespace fs = std::filesystem;
    std::error_code ec;
    // Absolute, so that a name starting with "-" can't be taken for an option.
    fs::path file = fs::absolute(fs::path(Utils::UnicodeToLocaleString(path)), ec);
    if (ec) return fail(Utils::LocaleStringToUnicode(ec.message()));
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) return fail(ErrnoText(errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string dir = file.parent_path().string();
    // xdg-open starts in the document's folder; the path is absolute, so it still resolves from
    // there.
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::string arg = file.string();
    char* argv[] = {const_cast<char*>("xdg-open"), arg.data(), nullptr};
    pid_t pid = -1;
    int r = ::posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number instead of setting errno, so r goes to ErrnoText.
    if (r != 0) return fail(L"Can't start xdg-open: " + ErrnoText(r));
    // The opener may run as long as the viewer does: reap it in the background.
    std::thread([pid] { while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {} }).detach();
    if (error) error->clear();
    return true;
}

void ShowMessageBox(const char* text, const char* caption)
{
    std::fprintf(stderr, "%s: %s\n", caption ? caption : "", text ? text : "");
    std::fflush(stderr);
}

void Sleep(unsigned milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::wstring Tr(const char* text, const char* disambiguation, int n)
{
    return Utils::Translate("Platform", text, disambiguation, n);
}

} // namespace Platform
