// Runs the end-to-end program: start-up buffering and replay, configured files, and the
// decoder entries on the files it wrote.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "LogTestFiles.h"
#include "TestSupport/ChildProcess.h"

namespace KtLogV2 {
namespace {

using TestSupport::ReadFile;
using TestSupport::TestDir;

class KtLogE2e : public testing::Test
{
protected:
    // Runs the program with TMPDIR and XDG_RUNTIME_DIR set to private folders.
    ::TestSupport::ChildResult Run(const std::vector<std::string>& args)
    {
        ::TestSupport::ChildOptions options;
        options.env = {"TMPDIR=" + m_tmp.Path().string(), "XDG_RUNTIME_DIR=" + m_run.Path().string()};
        auto res = ::TestSupport::RunChild(KT_LOG_E2E_PROG, args, options);
        EXPECT_EQ("", res.error);
        return res;
    }

    // The start-up log files left anywhere in the temporary or the runtime folder.
    std::vector<std::string> LeftStartupLogs() const
    {
        std::vector<std::string> out;
        for (const TestDir* dir : {&m_tmp, &m_run})
            for (boost::filesystem::recursive_directory_iterator it(dir->Path()), end; it != end; ++it)
                if (it->path().filename().string().rfind("log_", 0) == 0) out.push_back(it->path().string());
        return out;
    }

    TestDir m_tmp, m_run, m_logs;
};

// The start-up log lies in the private folder and goes when the configured log takes
// over, or at the exit of a run that never configures one (every entry).
TEST_F(KtLogE2e, StartupLogsLeaveNothingBehind)
{
    const ::TestSupport::ChildResult app = Run({m_logs.Path().string()});
    ASSERT_EQ(app.exitCode, 0) << app.out << app.err;
    EXPECT_NE(app.out.find("E2E OK"), std::string::npos) << app.out;
    EXPECT_EQ(Run({"/entry", "LogDecrPath", m_logs.Path().string()}).exitCode, 1);   // the plain file
    EXPECT_EQ(Run({"/entry", "LogDecr"}).exitCode, 255);   // a usage error
    EXPECT_EQ(LeftStartupLogs(), std::vector<std::string>());
}

TEST_F(KtLogE2e, StartupReplayFilesAndDecoderEntries)
{
    const ::TestSupport::ChildResult run = Run({m_logs.Path().string()});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("E2E OK"), std::string::npos) << run.out;
    // The file outputs reported their failure once each, without blocking.
    EXPECT_NE(run.err.find("Cannot write to log. Logging will be stopped."), std::string::npos) << run.err;
    const std::string plainPath = run.After("PLAIN");
    const std::string zPath = run.After("ZFILE");
    ASSERT_FALSE(zPath.empty());
    EXPECT_EQ(boost::filesystem::path(zPath).filename().string().rfind("z.log_pid", 0), 0u);

    // LogDecr: the decoded file is what the plain file got (records end in CR LF there),
    // up to where the size limit stopped either file.
    const ::TestSupport::ChildResult dec = Run({"/entry", "LogDecr", zPath});
    ASSERT_EQ(dec.exitCode, 0) << dec.out;
    EXPECT_EQ(dec.out, "File saved as " + (m_logs.Path() / "z_dc.log").string() + "\n");
    const std::string plain = ReadFile(plainPath);
    const std::string got = ReadFile(m_logs / "z_dc.log");
    ASSERT_EQ(got.rfind("\xEF\xBB\xBFtime|thread|path|tag|data\r\n", 0), 0u);
    std::string gotLf;
    // The size limit may cut the file between a record's CR and LF: a CR at the very end
    // is such a cut line end.
    for (std::size_t i = 0; i < got.size(); ++i)
        if (!(got[i] == '\r' && (i + 1 == got.size() || got[i + 1] == '\n'))) gotLf += got[i];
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
        const ::TestSupport::ChildResult r = Run(c.args);
        EXPECT_EQ(r.exitCode, c.status) << c.args.back();
        if (!c.out.empty()) EXPECT_EQ(r.out, c.out) << c.args.back();
        else EXPECT_EQ(r.out.rfind("Error: ", 0), 0u) << r.out;
    }

    // LogDecrPath on a folder of scrambled files decodes each; a plain log is reported by
    // name and the files after it are still decoded; a second run takes none of its own
    // output ("_dc.log") as input.
    TestDir folder;
    boost::filesystem::copy_file(zPath, folder.Path() / "a.log");
    boost::filesystem::copy_file(plainPath, folder.Path() / "b.log");
    boost::filesystem::copy_file(zPath, folder.Path() / "c.log");
    for (int run = 1; run <= 2; ++run) {
        const ::TestSupport::ChildResult r = Run({"/entry", "LogDecrPath", folder.Path().string()});
        EXPECT_EQ(r.exitCode, 1) << run;
        EXPECT_EQ(r.out, "File a.log saved as " + (folder / "a_dc.log") + "\nError: Bad header in b.log\nFile c.log saved as " +
                             (folder / "c_dc.log") + "\n")
            << run;
        EXPECT_EQ(ReadFile(folder / "a_dc.log"), expected);
        EXPECT_EQ(ReadFile(folder / "c_dc.log"), expected);
        EXPECT_FALSE(boost::filesystem::exists(folder.Path() / "a_dc_dc.log"));
    }
    boost::filesystem::remove(folder.Path() / "b.log");
    EXPECT_EQ(Run({"/entry", "LogDecrPath", folder.Path().string()}).exitCode, 0);
}

} // namespace
} // namespace KtLogV2
