// Runs the end-to-end program: start-up buffering and replay, configured files, and the
// decoder entries on the files it wrote.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "LogTestFiles.h"

extern char** environ;

namespace KtLogV2 {
namespace {

using TestSupport::ReadFile;
using TestSupport::TestDir;

struct Outcome
{
    int status = -1;
    std::string out;
    std::string err;
};

class KtLogE2e : public testing::Test
{
protected:
    // Runs the program with TMPDIR set to a private folder.
    Outcome Run(const std::vector<std::string>& args)
    {
        std::vector<char*> argv{const_cast<char*>(KT_LOG_E2E_PROG)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<std::string> env{"TMPDIR=" + m_tmp.Path().string()};
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("TMPDIR=", 0) != 0) env.push_back(*e);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        const std::string outPath = m_io / "out.txt", errPath = m_io / "err.txt";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        Outcome res;
        const int rc = posix_spawn(&pid, KT_LOG_E2E_PROG, &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) { ADD_FAILURE() << "spawn failed: " << rc; return res; }
        int st = 0;
        waitpid(pid, &st, 0);
        res.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        res.out = ReadFile(outPath);
        res.err = ReadFile(errPath);
        return res;
    }

    static std::string Line(const std::string& out, const std::string& key)
    {
        const auto pos = out.find(key + " ");
        if (pos == std::string::npos) return {};
        return out.substr(pos + key.size() + 1, out.find('\n', pos) - pos - key.size() - 1);
    }

    TestDir m_tmp, m_logs, m_io;
};

TEST_F(KtLogE2e, StartupReplayFilesAndDecoderEntries)
{
    const Outcome run = Run({m_logs.Path().string()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("E2E OK"), std::string::npos) << run.out;
    // The file outputs reported their failure once each, without blocking.
    EXPECT_NE(run.err.find("Cannot write to log. Logging will be stopped."), std::string::npos) << run.err;
    const std::string plainPath = Line(run.out, "PLAIN");
    const std::string zPath = Line(run.out, "ZFILE");
    ASSERT_FALSE(zPath.empty());
    EXPECT_EQ(boost::filesystem::path(zPath).filename().string().rfind("z.log_pid", 0), 0u);

    // LogDecr: the decoded file is what the plain file got (records end in CR LF there),
    // up to where the size limit stopped either file.
    const Outcome dec = Run({"/entry", "LogDecr", zPath});
    ASSERT_EQ(dec.status, 0) << dec.out;
    EXPECT_EQ(dec.out, "File saved as " + (m_logs.Path() / "z_dc.log").string() + "\n");
    const std::string plain = ReadFile(plainPath);
    const std::string got = ReadFile(m_logs / "z_dc.log");
    ASSERT_EQ(got.rfind("\xEF\xBB\xBFtime|thread|path|tag|data\r\n", 0), 0u);
    std::string gotLf;
    for (std::size_t i = 0; i < got.size(); ++i)
        if (!(got[i] == '\r' && i + 1 < got.size() && got[i + 1] == '\n')) gotLf += got[i];
    EXPECT_NE(gotLf.find("|delivered after the throw\n"), std::string::npos);
    EXPECT_TRUE(plain.compare(0, gotLf.size(), gotLf) == 0 || gotLf.compare(0, plain.size(), plain) == 0);
    // An independent decoder agrees with the library's.
    EXPECT_TRUE("\xEF\xBB\xBF" + TestSupport::IndependentDecode(ReadFile(zPath)) == got);
    const std::string expected = got;

    struct Case
    {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"/entry", "LogDecr"}, 255, "Please, pass scrambled log name as first arg!\n"},
        {{"/entry", "LogDecr", "a", "b"}, 255, "Please, pass scrambled log name as first arg!\n"},
        {{"/entry", "LogDecr", plainPath}, 1, "Error: Bad header\n"},
        {{"/entry", "LogDecr", m_logs / "missing.log"}, 1, "Error: Can't open input file\n"},
        {{"/entry", "LogDecrPath"}, 255, "Please, pass path with scrambled logs as first arg!\n"},
        {{"/entry", "LogDecrPath", m_logs / "missing"}, 1, ""},
    };
    for (const auto& c : cases) {
        const Outcome r = Run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args.back();
        if (!c.out.empty()) EXPECT_EQ(r.out, c.out) << c.args.back();
        else EXPECT_EQ(r.out.rfind("Error: ", 0), 0u) << r.out;
    }

    // LogDecrPath on a folder of scrambled files decodes each; a plain log stops the run.
    TestDir folder;
    boost::filesystem::copy_file(zPath, folder.Path() / "a.log");
    boost::filesystem::copy_file(zPath, folder.Path() / "b.log");
    const Outcome ok = Run({"/entry", "LogDecrPath", folder.Path().string()});
    EXPECT_EQ(ok.status, 0) << ok.out;
    EXPECT_EQ(ReadFile(folder / "a_dc.log"), expected);
    EXPECT_EQ(ReadFile(folder / "b_dc.log"), expected);
    EXPECT_NE(ok.out.find("File a.log saved as " + (folder / "a_dc.log") + "\n"), std::string::npos);
    // Now the decoded files lie there too: they are no scrambled files.
    const Outcome stop = Run({"/entry", "LogDecrPath", folder.Path().string()});
    EXPECT_EQ(stop.status, 1);
    EXPECT_NE(stop.out.find("Error: Bad header\n"), std::string::npos) << stop.out;
}

} // namespace
} // namespace KtLogV2
