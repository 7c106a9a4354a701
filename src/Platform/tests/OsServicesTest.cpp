#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <pty.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <vector>
#include <unistd.h>

#include "Platform/Linux/Account.h"
#include "Platform/Linux/OsServices.h"
#include "Platform/OsServices.h"
#include "Platform/Base/WritableDataDir.h"
#include "Utils/Core/StringUtils.h"

namespace fs = std::filesystem;

namespace {

// A private folder below the test's temporary root.
struct TempDir
{
    fs::path path;
    TempDir()
    {
        std::string tmpl = (fs::temp_directory_path() / "kt-platform-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

// Sets an environment variable for one scope.
struct EnvGuard
{
    std::string name;
    bool had;
    std::string old;
    EnvGuard(const char* n, const std::string& value) : name(n), had(std::getenv(n) != nullptr)
    {
        if (had) old = std::getenv(n);
        setenv(n, value.c_str(), 1);
    }
    ~EnvGuard() { had ? (void)setenv(name.c_str(), old.c_str(), 1) : (void)unsetenv(name.c_str()); }
};

std::string ReadAll(const fs::path& p)
{
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

} // namespace

TEST(ReadKey, PipeAndTerminal)
{
    int p[2];
    ASSERT_EQ(0, pipe(p));
    EXPECT_EQ(-1, Linux::ReadKeyFrom(p[0]));
    ASSERT_EQ(2, write(p[1], "a\xff", 2));
    EXPECT_EQ('a', Linux::ReadKeyFrom(p[0]));
    EXPECT_EQ(0xff, Linux::ReadKeyFrom(p[0]));
    EXPECT_EQ(-1, Linux::ReadKeyFrom(p[0]));
    close(p[1]);
    EXPECT_EQ(-1, Linux::ReadKeyFrom(p[0]));  // end of input
    close(p[0]);

    // A key typed on a terminal counts without Enter; the line mode comes back afterwards.
    int master = -1, slave = -1;
    ASSERT_EQ(0, openpty(&master, &slave, nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, Linux::ReadKeyFrom(slave));
    ASSERT_EQ(1, write(master, "x", 1));
    int key = -1;
    for (int i = 0; i < 100 && key < 0; ++i) {
        key = Linux::ReadKeyFrom(slave);
        if (key < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ('x', key);
    termios t{};
    ASSERT_EQ(0, tcgetattr(slave, &t));
    EXPECT_TRUE(t.c_lflag & ICANON);
    EXPECT_TRUE(t.c_lflag & ECHO);
    close(slave);
    close(master);
}

// A stand-in opener records its arguments, so the test sees exactly what was started.
class ShellOpenTest : public testing::Test
{
protected:
    void SetUp() override
    {
        fs::create_directories(m_dir.path / "bin");
        fs::path opener = m_dir.path / "bin" / "xdg-open";
        std::ofstream(opener) << "#!/bin/sh\n"
                                 "out=\"" << (m_dir.path / "args").string() << "\"\n"
                                 "echo \"$#\" > \"$out.tmp\"; pwd >> \"$out.tmp\"\n"
                                 "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$out.tmp\"; done\n"
                                 "mv \"$out.tmp\" \"$out\"\n";
        fs::permissions(opener, fs::perms::owner_all);
    }

    std::string WaitForArgs()
    {
        fs::path p = m_dir.path / "args";
        for (int i = 0; i < 500 && !fs::exists(p); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return ReadAll(p);
    }

    TempDir m_dir;
    EnvGuard m_path{"PATH", (m_dir.path / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")};
};

TEST_F(ShellOpenTest, FileNameReachesTheOpenerAsOneArgument)
{
    // Characters a shell would act on, and a leading dash an option parser would.
    std::string name = "-log; touch pwned $(touch pwned2) `x` 'q'.txt";
    fs::path file = m_dir.path / name;
    std::ofstream(file) << "x";
    fs::path cwd = fs::current_path();
    fs::current_path(m_dir.path);

    std::wstring error = L"stale";
    bool ok = Platform::ShellOpen(Utils::LocaleStringToUnicode(name), L"", &error);
    fs::current_path(cwd);
    ASSERT_TRUE(ok) << Utils::UnicodeToUtf8(error);
    EXPECT_TRUE(error.empty());
    EXPECT_EQ("1\n" + m_dir.path.string() + "\n" + file.string() + "\n", WaitForArgs());
    EXPECT_FALSE(fs::exists(m_dir.path / "pwned"));
    EXPECT_FALSE(fs::exists(m_dir.path / "pwned2"));
}

TEST_F(ShellOpenTest, RefusesWhatItCannotOpen)
{
    std::wstring error;
    EXPECT_FALSE(Platform::ShellOpen(Utils::LocaleStringToUnicode((m_dir.path / "missing.log").string()), L"", &error));
    EXPECT_EQ(L"No such file or directory", error);

    fs::path file = m_dir.path / "a.log";
    std::ofstream(file) << "x";
    EXPECT_FALSE(Platform::ShellOpen(Utils::LocaleStringToUnicode(file.string()), L"--x", &error));
    EXPECT_EQ(L"xdg-open takes no arguments", error);
    EXPECT_FALSE(Platform::ShellOpen(L"", L"", nullptr));

    setenv("PATH", (m_dir.path / "empty").c_str(), 1);
    EXPECT_FALSE(Platform::ShellOpen(Utils::LocaleStringToUnicode(file.string()), L"", &error));
    EXPECT_EQ(L"Can't start xdg-open: No such file or directory", error);
    EXPECT_FALSE(fs::exists(m_dir.path / "args"));
}

TEST(Identity, UserAndHost)
{
    passwd* pw = getpwuid(geteuid());
    ASSERT_NE(nullptr, pw);
    auto info = Linux::GetUserInfo();
    EXPECT_EQ(geteuid(), info.uid);
    EXPECT_EQ(Utils::LocaleStringToUnicode(pw->pw_name), info.accountName);
    EXPECT_EQ(geteuid() == 0, info.special == Linux::SpecialAccount::Root);
    EXPECT_EQ(info.accountName, Linux::GetUserName(true));
    EXPECT_EQ(info.accountName, Linux::GetUserName(false));

    char host[256] = {};
    ASSERT_EQ(0, gethostname(host, sizeof host - 1));
    EXPECT_EQ(Utils::LocaleStringToUnicode(host), Linux::GetComputerName());
}

namespace {

// The data folder that root (or a user without a home) gets, as a path.
fs::path PrivateDataDir()
{
    return fs::path(Utils::UnicodeToUtf8(Platform::GetWritableDataDir()));
}

} // namespace

TEST(WritableDataDir, RootGetsAPrivateFolderOfItsOwn)
{
    TempDir data, tmp;
    EnvGuard xdg("XDG_DATA_HOME", data.path.string());
    EnvGuard tmpdir("TMPDIR", tmp.path.string());
    EnvGuard runtime("XDG_RUNTIME_DIR", "");
    unsetenv("XDG_RUNTIME_DIR");
    const std::wstring dataDir = Utils::LocaleStringToUnicode(data.path.string());
    std::optional<EnvGuard> home;
    if (geteuid() != 0) {
        EXPECT_EQ(dataDir, Platform::GetWritableDataDir());
        unsetenv("XDG_DATA_HOME");
        home.emplace("HOME", (tmp.path / "none").string());  // no such home
    }
    // Never the shared temporary folder itself: a folder of this user, 0700.
    const fs::path own = tmp.path / ("kt-" + std::to_string(geteuid()));
    EXPECT_EQ(own, PrivateDataDir());
    struct stat st{};
    ASSERT_EQ(lstat(own.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_TRUE(Platform::IsPrivateDir(own.string(), nullptr));

    // $XDG_RUNTIME_DIR when it is private; a shared one is not used.
    TempDir rt;
    chmod(rt.path.c_str(), 0700);
    {
        EnvGuard set("XDG_RUNTIME_DIR", rt.path.string());
        EXPECT_EQ(rt.path, PrivateDataDir());
        chmod(rt.path.c_str(), 0755);
        EXPECT_EQ(own, PrivateDataDir());
    }
}

// Another user who makes the fixed name first (a folder of theirs, an open folder, a
// link to a folder of ours) never gets our files there: the fixed name is refused and
// the process uses a fresh private folder.
TEST(WritableDataDir, FixedNameTakenBySomeoneElseIsNotUsed)
{
    TempDir tmp, target;
    EnvGuard tmpdir("TMPDIR", tmp.path.string());
    EnvGuard runtime("XDG_RUNTIME_DIR", "");
    unsetenv("XDG_RUNTIME_DIR");
    std::optional<EnvGuard> home;
    if (geteuid() != 0) home.emplace("HOME", (tmp.path / "none").string());
    const fs::path own = tmp.path / ("kt-" + std::to_string(geteuid()));
    struct Case
    {
        const char* name;
        std::function<bool()> make;  // false: cannot be made here
        const char* why;
    };
    const Case cases[] = {
        {"link", [&] { fs::create_directory_symlink(target.path, own); return true; }, "a symbolic link"},
        {"open folder", [&] { return fs::create_directory(own) && chmod(own.c_str(), 0777) == 0; },
         "open to other users"},
        // Needs root to give a folder away.
        {"other owner", [&] { return fs::create_directory(own) && chown(own.c_str(), 65534, 65534) == 0; },
         "owned by another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(own);
        if (!c.make()) continue;
        std::string why;
        EXPECT_FALSE(Platform::IsPrivateDir(own.string(), &why));
        EXPECT_EQ(why, c.why);
        const fs::path used = PrivateDataDir();
        EXPECT_NE(used, own);
        EXPECT_NE(fs::canonical(used), fs::canonical(target.path));
        EXPECT_TRUE(Platform::IsPrivateDir(used.string(), nullptr)) << used;
        EXPECT_EQ(used.parent_path(), tmp.path);
    }
    fs::remove_all(own);
}

// With the fixed name squatted, each process (here: children, each with its own
// memory) finds the private folder an earlier one made and uses it again: one folder,
// not one per process. A look-alike name that is not ours is passed over.
TEST(WritableDataDir, SquattedFixedNameLeadsEveryProcessToOneFolder)
{
    TempDir tmp;
    EnvGuard tmpdir("TMPDIR", tmp.path.string());
    EnvGuard runtime("XDG_RUNTIME_DIR", "");
    unsetenv("XDG_RUNTIME_DIR");
    std::optional<EnvGuard> home;
    if (geteuid() != 0) home.emplace("HOME", (tmp.path / "none").string());
    const std::string prefix = "kt-" + std::to_string(geteuid());
    const fs::path own = tmp.path / prefix;
    ASSERT_TRUE(fs::create_directory(own));
    ASSERT_EQ(chmod(own.c_str(), 0777), 0);  // open to everyone: not ours to use
    const fs::path lookAlike = tmp.path / (prefix + "-aaaaaa");  // sorts first, but open
    ASSERT_TRUE(fs::create_directory(lookAlike));
    ASSERT_EQ(chmod(lookAlike.c_str(), 0755), 0);
    std::vector<std::string> used;
    for (int i = 0; i < 3; ++i) {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        const pid_t child = fork();
        if (child == 0) {
            const std::string p = PrivateDataDir().string();
            _exit(write(out[1], p.data(), p.size()) == ssize_t(p.size()) ? 0 : 1);
        }
        close(out[1]);
        char buf[4096];
        const ssize_t n = read(out[0], buf, sizeof buf);
        close(out[0]);
        int st = 0;
        waitpid(child, &st, 0);
        ASSERT_GT(n, 0);
        used.emplace_back(buf, size_t(n));
    }
    EXPECT_EQ(used[0], used[1]);
    EXPECT_EQ(used[1], used[2]);
    EXPECT_NE(used[0], lookAlike.string());
    EXPECT_TRUE(Platform::IsPrivateDir(used[0], nullptr));
    int folders = 0;
    for (const auto& e : fs::directory_iterator(tmp.path))
        folders += e.path().filename().string().rfind(prefix + "-", 0) == 0 && e.path() != lookAlike;
    EXPECT_EQ(folders, 1);
}

TEST(WritableDataDirDeathTest, OrdinaryUserGetsTheDataFolder)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    TempDir data;
    chmod(data.path.c_str(), 0755);
    EnvGuard xdg("XDG_DATA_HOME", data.path.string());
    const std::wstring expected = Utils::LocaleStringToUnicode(data.path.string());
    EXPECT_EXIT(
        {
            if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
            _exit(Platform::GetWritableDataDir() == expected ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}
