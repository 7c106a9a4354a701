/*
 * Covers how a command line is cut at a separator and how the program's own path is found and
 * recorded. The splitter is tested on hand-made argument arrays that follow the rules of main. The
 * process-wide record is built on top of such arrays and must be initialised exactly once before
 * it is read, so its tests run in death-test children.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Platform/Base/ProgramPath.h"
#include "TestSupport/TempDir.h"
#include "Utils/Core/ExeName.h"
#include "Utils/Core/StringUtils.h"
#include "TestSupport/Fatal.h"

using namespace TestSupport;

namespace {

using Strings = std::vector<std::string>;

// Owns the strings and the pointer array handed out as argv. The pointers refer to the characters
// in m_args, so that vector must not change after construction, and a copy of the object would
// still point into the original.
struct Argv
{
    explicit Argv(const Strings& args) : m_args(args)
    {
        for (auto& a : m_args) m_ptrs.push_back(a.data());
        // The C and C++ standards require argv[argc] to be null; Argc() does not count this slot.
        m_ptrs.push_back(nullptr);
    }
    int Argc() { return int(m_args.size()); }
    char** Get() { return m_ptrs.data(); }
    Strings m_args;
    std::vector<char*> m_ptrs;
};

Strings FromArgv(int argc, char** argv)
{
    Strings res;
    for (int i = 0; i < argc; ++i) res.push_back(argv[i]);
    // Reads one slot past the last argument, so the split arrays must be null-terminated as well.
    EXPECT_EQ(nullptr, argv[argc]);
    return res;
}

} // namespace

TEST(CmdLineSplitter, Sides)
{
    // Both sides begin with the program name, and the separator itself is dropped: p a b { c d
    // gives p a b and p c d. With no separator the right side is just the program name.
    struct Case { Strings args; std::string sep; Strings left, right; };
    const Case cases[] = {
        {{"p", "a", "b", "{", "c", "d"}, "{", {"p", "a", "b"}, {"p", "c", "d"}},
        {{"p", "a", "b"}, "{", {"p", "a", "b"}, {"p"}},
        {{"p"}, "{", {"p"}, {"p"}},
        {{"p", "{"}, "{", {"p"}, {"p"}},
        {{"p", "a", "{", "b", "}", "c"}, "}", {"p", "a", "{", "b"}, {"p", "c"}},
        {{"p", "{x", " {"}, "{", {"p", "{x", " {"}, {"p"}},   // exact match only
    };
    for (const auto& c : cases)
    {
        Argv a(c.args);
        Utils::CmdLineSplitter s(a.Argc(), a.Get(), c.sep);
        EXPECT_EQ(c.left, FromArgv(s.LeftArgc(), s.LeftArgv()));
        EXPECT_EQ(c.right, FromArgv(s.RightArgc(), s.RightArgv()));
    }
}

TEST(CmdLineSplitterDeathTest, MisuseIsFatal)
{
    // A separator that occurs twice is fatal, since the cut would be ambiguous.
    Argv twice({"p", "a", "{", "b", "{", "c"});
    EXPECT_EXIT(Utils::CmdLineSplitter(twice.Argc(), twice.Get(), "{"), testing::ExitedWithCode(3), ::TestSupport::FatalText("leftSide"));
    Argv none({"p"});
    EXPECT_EXIT(Utils::CmdLineSplitter(0, none.Get(), "{"), testing::ExitedWithCode(3), ::TestSupport::FatalText("argc >= 1"));
}

TEST(ExeName, ProgramPathChoice)
{
    const std::wstring module = Platform::GetModulePath();
    ASSERT_FALSE(module.empty());
    EXPECT_TRUE(boost::filesystem::exists(module));
    EXPECT_EQ(L"test_Utils", boost::filesystem::path(module).filename().wstring());
    EXPECT_TRUE(boost::filesystem::path(Platform::CommandLineProgramPath()).is_absolute());

    TempDir tmp;
    WriteFile(tmp / "plugin.so", "");
    // An existing absolute path is kept even when it is not the program (the plug-in case).
    EXPECT_EQ(tmp.Path().wstring() + L"/plugin.so", Utils::ObtainExeName(tmp / "plugin.so"));
    // A bare name and a missing absolute path both fall back to the path of the running module.
    EXPECT_EQ(module, Utils::ObtainExeName("test_Utils"));
    EXPECT_EQ(module, Utils::ObtainExeName(tmp / "missing"));
}

// Runs in a death-test child: the record is process-wide.
void InitTwice()
{
    // The line holds "}" but no "{". What follows "}" becomes the main arguments, prog y; what
    // precedes it becomes the split part, prog x; the full list keeps the separator.
    Argv a({"prog", "x", "}", "y"});
    Utils::ExeName::Init(a.Argc(), a.Get(), "{", "}");
    const auto& e = Utils::ExeName::Instance();
    const bool ok = FromArgv(e.Argc(), e.Argv()) == Strings{"prog", "y"} &&
                    FromArgv(e.SplitArgc(), e.SplitArgv()) == Strings{"prog", "x"} &&
                    FromArgv(e.AllArgc(), e.AllArgv()) == Strings{"prog", "x", "}", "y"} &&
                    e.ExeFullName() == Platform::GetModulePath();
    // Code 1 differs from the expected 3, so a wrong record cannot pass as the fatal second Init
    // below.
    if (!ok) std::exit(1);
    Utils::ExeName::Init(a.Argc(), a.Get(), "{", "}");
}

TEST(ExeNameDeathTest, InitOnceAndInstanceAfterInit)
{
    // The parent never calls Init, so each child starts without a record.
    EXPECT_EXIT(Utils::ExeName::Instance(), testing::ExitedWithCode(3), ::TestSupport::FatalText("g_pExeName != 0"));
    EXPECT_EXIT(InitTwice(), testing::ExitedWithCode(3), ::TestSupport::FatalText("g_pExeName == 0"));
}
