// Real process starts of the start-up program: command-line splitting, the named
// entries with and without debug mode, and the fatal paths of the start-up.
#include <gtest/gtest.h>

#include <vector>

#include <boost/filesystem.hpp>

#include "TestSupport/ChildProcess.h"
#include "TestSupport/TempDir.h"

using namespace TestSupport;

namespace {

// The start-up program copied into a private folder, with or without the debug marker.
class StartupProgTest : public testing::Test
{
protected:
    // Runs before each test. The debug marker and the copied program share one folder, so a
    // private copy keeps the mode of one test away from the others. The copy needs the execute
    // right to be started.
    void SetUp() override
    {
        boost::filesystem::copy_file(KT_STARTUP_PROG, m_tmp.Path() / "StartupProg");
        boost::filesystem::permissions(m_tmp.Path() / "StartupProg", boost::filesystem::owner_all);
    }

    // An empty file is enough: its presence turns the mode on.
    void SetDebugMode() { WriteFile(m_tmp / "debug.mode", ""); }

    // A failed start is reported in error, apart from the exit code. The expectation does not stop
    // the test, so the result is returned either way.
    ChildResult Run(const std::vector<std::string>& args, std::vector<std::string> extraEnv = {})
    {
        ChildOptions options;
        options.env = extraEnv;
        ChildResult res = RunChild(m_tmp / "StartupProg", args, options);
        EXPECT_EQ("", res.error);
        return res;
    }

    // Also serves as the child's temporary folder, which is where the debug log is found later.
    TempDir m_tmp{TempDir::AsTmpDir};
};

// The names are sorted, and the leading newline separates the list from the message above it.
const std::string ItemList =
    "\nRegistered items:\n    app\n    dump\n    echo\n    entry_help\n    throw\n";

} // namespace

TEST_F(StartupProgTest, EntrySwitchOnlyInDebugMode)
{
    struct Case { bool debug; std::vector<std::string> args; int status; std::string out; };
    // The echo item returns its argument count as exit status, the plain program returns 0. The
    // switch works in debug mode, in exact lower case, as the first of the program's own arguments
    // and followed by a name. An empty name prints the same help as entry_help, and an unknown one
    // ends with 255.
    const Case cases[] = {
        {false, {}, 0, "app[0]:\n"},
        {false, {"/entry", "echo"}, 0, "app[2]: </entry> <echo>\n"},
        {true, {"/entry", "echo", "a", "b"}, 2, "echo[2]: <a> <b>\n"},
        {true, {"/entry"}, 0, "app[1]: </entry>\n"},
        {true, {"x", "/entry", "echo"}, 0, "app[3]: <x> </entry> <echo>\n"},
        {true, {"/ENTRY", "echo"}, 0, "app[2]: </ENTRY> <echo>\n"},
        {true, {"/entry", "", "z"}, 0, "Use: application.exe /entry <item name> [item params]\n" + ItemList},
        {true, {"/entry", "entry_help"}, 0, "Use: application.exe /entry <item name> [item params]\n" + ItemList},
        {true, {"/entry", "nope", "a"}, 255, "AppEntry: can't found item nope\n" + ItemList},
        // Markers: own arguments after "}", else before "{".
        {true, {"/entry", "echo", "a", "{", "c", "d"}, 1, "echo[1]: <a>\n"},
        {true, {"a", "}", "/entry", "echo", "b"}, 1, "echo[1]: <b>\n"},
        {true, {"a", "{", "b", "}", "/entry", "echo", "c"}, 1, "echo[1]: <c>\n"},
    };
    for (const auto& c : cases)
    {
        // The cases share one folder, so the marker of the previous case has to go first. Removing
        // a file that is not there is no error.
        boost::filesystem::remove(m_tmp.Path() / "debug.mode");
        if (c.debug) SetDebugMode();
        const ChildResult o = Run(c.args);
        std::string joined;
        // The arguments in brackets identify the failing case in the output.
        for (const auto& a : c.args) joined += "<" + a + ">";
        EXPECT_EQ(c.status, o.exitCode) << joined << "\n" << o.err;
        EXPECT_EQ(c.out, o.out) << joined;
    }
}

TEST_F(StartupProgTest, DumpShowsBothGroupsAndTheProgramPath)
{
    SetDebugMode();
    const std::string exe = m_tmp / "StartupProg";
    ChildResult o = Run({"a", "{", "/entry", "dump"});   // "{": the own group is [exe, a]
    EXPECT_EQ(0, o.exitCode);
    EXPECT_EQ("app[1]: <a>\n", o.out);

    o = Run({"/entry", "dump", "{", "c", "d"});
    EXPECT_EQ(0, o.exitCode) << o.err;
    // Both counts include the program path, which is repeated at the head of the second group:
    // path, "c" and "d" make 3.
    EXPECT_EQ("    main[3]: " + exe + " /entry dump \nsplitted[3]: " + exe + " c d \nBinary: " + exe + "\n", o.out);

    // The debug log holds the same dump in the private temporary folder.
    const std::string log = ReadFile(m_tmp / "debug_log_StartupProg.txt");
    // The log begins with the UTF-8 byte order mark.
    EXPECT_EQ(0u, log.find("\xEF\xBB\xBF")) << log;
    // The search starts at the colon, so whatever precedes it on the line is left open.
    EXPECT_NE(std::string::npos, log.find(": Start\n    main[3]: ")) << log;
    EXPECT_NE(std::string::npos, log.find(": main() completed\n")) << log;
}

TEST_F(StartupProgTest, FatalStarts)
{
    SetDebugMode();
    // A second "{" makes the split ambiguous. The empty output shows that the start ends before an
    // entry runs.
    ChildResult o = Run({"a", "{", "b", "{", "c"});
    EXPECT_EQ(3, o.exitCode);
    EXPECT_NE(std::string::npos, o.err.find("leftSide")) << o.err;
    EXPECT_EQ("", o.out);

    // The variable makes the program register echo twice. This is fatal although a single echo was
    // asked for, and again nothing is printed first.
    o = Run({"/entry", "echo"}, {"KT_STARTUP_DUPLICATE=1"});
    EXPECT_EQ(3, o.exitCode);
    EXPECT_NE(std::string::npos, o.err.find("Duplicate AppEntry item: echo")) << o.err;
    EXPECT_EQ("", o.out);

    // An exception thrown by an item is caught around the run and reported with that location and
    // its own text, then ends in the same exit code 3.
    o = Run({"/entry", "throw"});
    EXPECT_EQ(3, o.exitCode);
    EXPECT_NE(std::string::npos, o.err.find("Utils::AppEntry::Run")) << o.err;
    EXPECT_NE(std::string::npos, o.err.find("boom from the item")) << o.err;
}
