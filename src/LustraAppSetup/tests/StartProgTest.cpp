/*
 * Runs a copy of the start program as a child process and judges it from outside, by its exit
 * code, its "key=value" output, its log files, its crash reports and what arrives over UDP. A test
 * makes a TestDirs first, because the child takes its data and temporary folders from the
 * environment set there, then a Deliverable with the configuration text, and calls Run. Scrambled
 * logs are read back by Decode, which starts a second copy of the same program; logs of debug-mode
 * runs are read directly.
 */
#include <ctime>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "AppUtils/tests/TestDirs.h"
#include "TestSupport/ChildProcess.h"
#include "TestSupport/UdpReceiver.h"

namespace fs = boost::filesystem;

namespace {

// A finished run with the "key=value" lines of its output.
struct RunResult : TestSupport::ChildResult
{
    // The base is initialised before the member, so Values() already works on the moved-in result.
    explicit RunResult(TestSupport::ChildResult r) : TestSupport::ChildResult(std::move(r)), values(Values()) {}
    std::string operator[](const std::string& key) const
    {
        // Uses find because the map's own operator[] would insert and can't be called on a const
        // result. A missing key reads as an empty string, the same as a key printed without a
        // value.
        auto it = values.find(key);
        return it == values.end() ? std::string() : it->second;
    }
    std::map<std::string, std::string> values;
};

std::string ReadAll(const fs::path& p) { return TestSupport::ReadFile(p.string()); }

// A copy of the start program in its own folder, with its "config.ini" (and marker).
class Deliverable
{
public:
    Deliverable(const TestDirs& dirs, const std::string& folder, const std::string& config)
        : m_dir(dirs.Root() / folder)
    {
        fs::create_directories(m_dir);
        // copy_file throws when the target exists, so a folder name serves for one Deliverable per
        // TestDirs.
        fs::copy_file(KT_APP_START_PROG, m_dir / "AppStartProg");
        fs::permissions(m_dir / "AppStartProg", fs::owner_all);
        // With an empty text no file is written at all, so the program starts without a
        // "config.ini".
        if (!config.empty()) std::ofstream((m_dir / "config.ini").string()) << config;
    }

    void MarkDebug(bool asFolder) const
    {
        // The marker is recognised by its name beside the program; DebugModeMarkerAsFileOrFolder
        // tries both kinds.
        if (asFolder) fs::create_directory(m_dir / "debug.mode");
        else std::ofstream((m_dir / "debug.mode").string()) << "";
    }

    RunResult Run(const std::vector<std::string>& args = {}) const
    {
        RunResult r(TestSupport::RunChild((m_dir / "AppStartProg").string(), args));
        // An error text here fails the test but does not end it. The exit code is left to the
        // caller, since some tests expect 3.
        EXPECT_EQ("", r.error);
        return r;
    }

private:
    fs::path m_dir;
};

// The text of a scrambled log, through the decoder entry of a debug-mode copy.
std::string Decode(const TestDirs& dirs, const fs::path& log)
{
    // Counts across all tests of the process, so that several decoders under one TestDirs get
    // different folders.
    static int n = 0;
    Deliverable tool(dirs, "decoder" + std::to_string(++n), "");
    tool.MarkDebug(false);
    const RunResult r = tool.Run({"/entry", "LogDecr", log.string()});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // The decoder writes beside its input: "x.log" gives "x_dc.log". That is one more ".log" file
    // in the folder, so count logs before decoding.
    return ReadAll(log.parent_path() / (log.stem().string() + "_dc.log"));
}

std::vector<fs::path> LogsIn(const fs::path& folder)
{
    std::vector<fs::path> out;
    // With the error code a folder that does not exist gives an empty list instead of an
    // exception; LogLimitsAndDiskSpace relies on this.
    boost::system::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".log") out.push_back(it->path());
    return out;
}

void MakeOld(const TestDirs& dirs, const fs::path& folder, const std::string& prefix, int count, const char* ext)
{
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i) {
        const fs::path p = folder / (prefix + std::to_string(i) + ext);
        std::ofstream(p.string()) << "old";
        // File 0 is one hour old, file 1 two hours and so on, so a higher number means an older
        // file. The time is set after the stream has been closed, as a later write would make the
        // file new again.
        fs::last_write_time(p, std::time(nullptr) - 3600 * (i + 1));
    }
}

} // namespace

TEST(StartProgram, DefaultStartWritesAScrambledLogThatDecodes)
{
    TestDirs dirs;
    Deliverable prog(dirs, "bin", "");
    const RunResult r = prog.Run();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const fs::path mode = dirs.Data() / "VaVaDovUrurer" / "Citrix";
    EXPECT_EQ(r["debugMode"], "0");
    EXPECT_EQ(r["dataPath"], mode.string());
    EXPECT_EQ(fs::path(r["logFile"]).parent_path(), mode / "Logs");
    EXPECT_EQ(fs::path(r["crashDir"]).parent_path(), mode / "CrashReports");
    // Nothing is configured, so these are the defaults: 20 files, 750 MB and no minimum of free
    // disk space.
    EXPECT_EQ(r["limits"], "20/750/0");

    // The temporary start-up file is gone.
    for (const auto& e : fs::directory_iterator(dirs.Root() / "tmp"))
        EXPECT_FALSE(fs::is_regular_file(e.path()) && e.path().extension() == ".log") << e.path();

    const std::string raw = ReadAll(r["logFile"]);
    EXPECT_EQ(raw.find("started in Citrix"), std::string::npos);   // scrambled
    const std::string text = Decode(dirs, r["logFile"]);
    // Records made before the configuration are copied into the real log between an announcement
    // and a closing line. The three positions prove that the early ones landed inside that block.
    const auto announce = text.find("--- going to copy ");
    const auto early = text.find("[_R.Early]");
    const auto copied = text.find(" records are copied from default log config ---");
    ASSERT_NE(announce, std::string::npos) << text;
    ASSERT_NE(early, std::string::npos);
    ASSERT_NE(copied, std::string::npos);
    EXPECT_LT(announce, early);
    EXPECT_LT(early, copied);
    EXPECT_LT(text.find("early record 1"), text.find("early record 3"));
    for (const char* line : {"Direction setup for config.ini is completed", "InstallCrashHook: installed",
                             "started in Citrix", "Exit!", "MaxLogsFiles = 20"})
        EXPECT_NE(text.find(line), std::string::npos) << line;

}

TEST(StartProgram, DebugModeMarkerAsFileOrFolder)
{
    for (bool asFolder : {false, true}) {
        SCOPED_TRACE(asFolder ? "folder" : "file");
        TestDirs dirs;
        Deliverable prog(dirs, "bin", "LogNodes = \" \"\n");
        prog.MarkDebug(asFolder);
        // Old logs stay in debug mode: no clean-up.
        const fs::path logs = dirs.Data() / "VaVaDovUrurer" / "Citrix" / "Logs";
        // 25 old files exceed the default limit of 20, so a clean-up would show. With the current
        // log 26 must remain.
        MakeOld(dirs, logs, "log_old", 25, ".log");
        const RunResult r = prog.Run();
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(r["debugMode"], "1");
        // Read without Decode: in debug mode the log is plain text.
        const std::string text = ReadAll(r["logFile"]);
        EXPECT_NE(text.find("started in Citrix"), std::string::npos);
        EXPECT_NE(text.find("R.App.SipUA.AudioDrvCtrl.ProxyDrv = "), std::string::npos);   // the built-in levels
        EXPECT_EQ(LogsIn(logs).size(), 26u);
    }
}

TEST(StartProgram, ConsoleFileAndUdpDirections)
{
    struct Case
    {
        // The switch is exact and case-sensitive: just ";off" disables the direction, while
        // ";OFF", a bare ";" and no suffix leave it sending.
        const char* suffix;
        bool sends;
    } cases[] = {{";off", false}, {";OFF", true}, {";", true}, {"", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suffix);
        TestSupport::UdpReceiver listener;
        TestDirs dirs;
        Deliverable prog(dirs, "bin",
                         "LogToCout = 1\nLogToUdp = 127.0.0.1:" + std::to_string(listener.Port()) + c.suffix + "\n");
        const RunResult r = prog.Run({"dropudp"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // This part runs to the end of the output, so it also holds the second listing made after
        // the drop. That is why the position of 'udp' is compared below, not just its presence.
        const auto dirsText = r.out.substr(r.out.find("directions:"));
        const auto after = r.out.substr(r.out.find("after drop:"));
        EXPECT_NE(dirsText.find("id 'cout'"), std::string::npos);
        EXPECT_NE(dirsText.find("id 'file'"), std::string::npos);
        // A missing 'udp' would give npos, the largest value, and fail here too.
        EXPECT_LT(dirsText.find("id 'udp'"), dirsText.find("after drop:"));
        EXPECT_NE(dirsText.find(c.sends ? " enabled" : " disabled"), std::string::npos) << dirsText;
        EXPECT_EQ(after.find("id 'udp'"), std::string::npos);
        EXPECT_NE(after.find("id 'cout'"), std::string::npos);
        EXPECT_NE(r.out.find("[R.App"), std::string::npos);   // console lines
        const std::string received = listener.Drain();
        // Compares two truth values: the text must have arrived when the direction sends and must
        // be absent when it is disabled.
        EXPECT_EQ(received.find("Log directins switch") != std::string::npos, c.sends) << received;
    }
}

TEST(StartProgram, OldLogsAndJsonRuleCleanUp)
{
    TestDirs dirs;
    const fs::path logs = dirs.Data() / "VaVaDovUrurer" / "Citrix" / "Logs";
    const fs::path junk = dirs.Root() / "junk";
    // With a limit of 3, log_old0 to log_old2 stay and log_old3 to log_old7 go, which makes the 5
    // deletions in the log. The JSON rule keeps 1 of the 4 junk files, the newest, so it reports
    // 3. The ".txt" file shows that the log limit leaves other extensions alone.
    MakeOld(dirs, logs, "log_old", 8, ".log");
    MakeOld(dirs, logs, "notes", 1, ".txt");
    MakeOld(dirs, junk, "j", 4, ".dat");
    Deliverable prog(dirs, "bin",
                     "MaxLogsFiles = 3\nCleanFilesJson = {\"path\": \"" + junk.string() + "\", \"max_cnt\": 1}\n");
    const RunResult r = prog.Run();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Taken before Decode, whose output would be counted as a fifth log.
    const auto left = LogsIn(logs);
    EXPECT_EQ(left.size(), 4u);   // the three newest old ones and the current file
    EXPECT_TRUE(fs::exists(r["logFile"]));
    EXPECT_TRUE(fs::exists(logs / "log_old0.log"));
    EXPECT_FALSE(fs::exists(logs / "log_old3.log"));
    EXPECT_TRUE(fs::exists(logs / "notes0.txt"));
    EXPECT_TRUE(fs::exists(junk / "j0.dat"));
    EXPECT_FALSE(fs::exists(junk / "j1.dat"));
    const std::string text = Decode(dirs, r["logFile"]);
    EXPECT_NE(text.find("CleanLogFiles 5 file(s) was(were) deleted."), std::string::npos);
    EXPECT_NE(text.find("CleanLogFiles by JSON cfg 3 file(s) was(were) deleted."), std::string::npos);
}

TEST(StartProgram, BadJsonRulesAreIgnoredAndTheStartGoesOn)
{
    // An integer beyond the signed 32-bit range, a number given as text and a fraction. Each must
    // void the rule, so all 4 junk files survive.
    for (const char* extra : {", \"max_cnt\": 4294967295", ", \"max_cnt\": \"1\"", ", \"max_size_mb\": 0.5"}) {
        SCOPED_TRACE(extra);
        TestDirs dirs;
        const fs::path junk = dirs.Root() / "junk";
        MakeOld(dirs, junk, "j", 4, ".dat");
        Deliverable prog(dirs, "bin", "CleanFilesJson = {\"path\": \"" + junk.string() + "\"" + extra + "}\n");
        const RunResult r = prog.Run();
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(std::distance(fs::directory_iterator(junk), fs::directory_iterator()), 4);
        const std::string text = Decode(dirs, r["logFile"]);
        EXPECT_NE(text.find("CleanFilesJson"), std::string::npos);
        EXPECT_NE(text.find("Exit!"), std::string::npos);
    }
}

TEST(StartProgram, LogLimitsAndDiskSpace)
{
    TestDirs dirs;
    {
        // Zero and negative limits fall back to the defaults 20 and 750, while the disk minimum of
        // 1 is taken as given.
        Deliverable prog(dirs, "a", "MaxLogsFiles = 0\nMaxLogsSizeMb = -5\nMinDiskSpaceToLogMb = 1\n");
        const RunResult r = prog.Run();
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r["limits"], "20/750/1");
        EXPECT_FALSE(r["logFile"].empty());
    }
    {
        // More than any disk holds; in 32 bits the product would wrap to a small number.
        Deliverable prog(dirs, "b", "MinDiskSpaceToLogMb = 2147483647\nLogToFile = other\n");
        const RunResult r = prog.Run();
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r["limits"], "20/750/2147483647");
        // Too little free space means no file log at all: the name is empty and the log folder has
        // no log, or does not exist.
        EXPECT_EQ(r["logFile"], "");
        EXPECT_TRUE(LogsIn(dirs.Data() / "VaVaDovUrurer" / "Citrix" / "other").empty());
    }
}

TEST(StartProgram, MalformedOptionStopsTheStartVisibly)
{
    TestDirs dirs;
    Deliverable prog(dirs, "bin", "MaxLogsFiles = abc\n");
    const RunResult r = prog.Run();
    // A value that can't be read ends the start with code 3 and names the bad value on standard
    // error; it is not replaced by a default.
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.err.find("Configuration failed: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("value 'abc'"), std::string::npos) << r.err;
}

TEST(StartProgram, CrashHookAsConfigured)
{
    {
        TestDirs dirs;
        Deliverable prog(dirs, "bin", "");
        // The program prints and flushes its values before the assertion fails, so crashDir is
        // known although the run ends with code 3.
        const RunResult r = prog.Run({"assert"});
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_NE(r.err.find("start program test assertion"), std::string::npos);
        bool report = false;
        boost::system::error_code ec;
        for (fs::directory_iterator it(r["crashDir"], ec), end; !ec && it != end; it.increment(ec))
            report = report || it->path().extension() == ".crash";
        EXPECT_TRUE(report) << r["crashDir"];
    }
    {
        TestDirs dirs;
        Deliverable prog(dirs, "bin", "VdiCrashHookEnabled = false\n");
        // Debug mode keeps the log readable for the ReadAll below.
        prog.MarkDebug(false);
        const RunResult r = prog.Run({"assert"});
        EXPECT_EQ(r.exitCode, 3);
        // Without the hook the assertion still ends the program with 3, but the report folder is
        // not even created.
        EXPECT_FALSE(fs::exists(r["crashDir"]));
        EXPECT_NE(ReadAll(r["logFile"]).find("InstallCrashHook: crash hook is disabled by config"), std::string::npos);
    }
}
