/*
 * Checks how log nodes are named, take their levels, report their own life and refuse misuse, with
 * a private CapturingRoot as the observer. A test makes nodes under R, empties the capture and
 * then does one step, so that the records it compares belong to that step alone. Order matters,
 * because creating, re-levelling and ending a node may write records of their own. Refusals end
 * the process with exit code 3, so they run in a child process and are recognised by the text they
 * leave.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "KtLogV2/tests/LogTestRoot.h"
#include "TestSupport/Fatal.h"

namespace KtLogV2 {
namespace {

using TestSupport::CapturingRoot;

TEST(KtLogNode, RootNode)
{
    CapturingRoot t;
    EXPECT_EQ(t.R().FullName(), "R");
    for (int level = 1; level <= 32; ++level) EXPECT_TRUE(t.R().Active(std::int16_t(level)));
}

TEST(KtLogNode, ChildNaming)
{
    CapturingRoot t;
    Log app(t.R(), "App");
    t.Clear();

    struct Row { const char* given; CtorMode mode; const char* expected; bool conflict; };
    // The rows run in order and share one counter in R.App: two generated names take 0 and 1, the
    // empty one takes 2 with "log" as its base, and the conflict takes 3. "X-4" is then given by
    // hand, so the last row finds 4 taken and gets 5. Moving or inserting a row shifts the numbers
    // after it.
    const Row rows[] = {
        {"X", CtorMode::Generator, "R.App.X-0", false},
        {"X", CtorMode::Generator, "R.App.X-1", false},
        {"", CtorMode::Generator, "R.App.log-2", false},
        {"X", CtorMode::Unique, "R.App.X", false},
        {"X", CtorMode::Unique, "R.App.X_err-3", true},
        {"with blank", CtorMode::Unique, "R.App.with blank", false},
        {"X-4", CtorMode::Unique, "R.App.X-4", false},
        // the counter skips a name that is taken
        {"X", CtorMode::Generator, "R.App.X-5", false},
    };
    // Holding the handles keeps the names taken. If a child ended after its row, "X" would be free
    // again and the second Unique "X" would not conflict.
    std::vector<std::unique_ptr<Log>> children;
    for (const Row& r : rows) {
        t.Clear();
        children.push_back(std::make_unique<Log>(app, r.given, r.mode));
        EXPECT_EQ(children.back()->FullName(), r.expected);
        bool conflict = false;
        for (const LogRecord& rec : t.Records()) {
            // Creation records also arrive here at LogInfo, so the tag picks out the conflict. It
            // is reported on the parent, not on the renamed child.
            if (rec.tag == "LogError") {
                conflict = true;
                EXPECT_EQ(rec.path, "R.App");
                EXPECT_EQ(Utils::UnicodeToUtf8(rec.message),
                          fmt::format("Unique name 'X' conflict, use '{}' instead",
                                      std::string(r.expected).substr(6)));
            }
        }
        EXPECT_EQ(conflict, r.conflict) << r.expected;
    }
}

TEST(KtLogNode, ConflictRecordNeedsLogErrorOnParent)
{
    CapturingRoot t;
    Log app(t.R(), "App");
    // LogError is level 3, bit 0x4, which 0x3 leaves out. The later children inherit this mask, so
    // their LogInfo creation records are missing too and the capture can be expected to be empty.
    app.SetLevel(0x3, false);   // Error and Important only
    Log a(app, "A");
    t.Clear();
    Log b(app, "A");
    // The rename happens although its record is suppressed. The suffix is 0 because "A" was free
    // for the first child and used no number.
    EXPECT_EQ(b.FullName(), "R.App.A_err-0");
    EXPECT_TRUE(t.Records().empty());
}

TEST(KtLogNode, CreationRecordAndInheritance)
{
    CapturingRoot t;
    // A number with "]" is a plain level and turns on everything up to it, so "6]" means levels 1
    // to 6. A bare number is on a coarser scale, where 2 reaches Warning, level 5.
    ASSERT_TRUE(t.root.SetLevels("R = 6]; R.Cfg = 4"));
    t.Clear();
    Log inherited(t.R(), "App");
    ASSERT_EQ(t.Records().size(), 1u);
    EXPECT_EQ(t.Lines()[0], fmt::format("LogInfo|R.App|ctor({}), lev 'LogInfo]' inherited",
                                        fmt::ptr(&inherited)));
    for (int level = 1; level <= 32; ++level)
        EXPECT_EQ(inherited.Active(std::int16_t(level)), level <= 6) << level;

    // R.Cfg does not exist yet; its entry is kept and applied when the node is made. The creation
    // record then says "from config" instead of "inherited".
    ASSERT_TRUE(t.root.SetLevels("R = 6]; R.Cfg = 8]"));
    t.Clear();
    Log configured(t.R(), "Cfg");
    ASSERT_EQ(t.Records().size(), 1u);
    EXPECT_EQ(t.Lines()[0], fmt::format("LogInfo|R.Cfg|ctor({}), lev 'LogTrace]' from config",
                                        fmt::ptr(&configured)));

    // Bare 2 gives levels 1 to 5, and the creation record is LogInfo, level 6.
    ASSERT_TRUE(t.root.SetLevels("R.Quiet = 2"));
    t.Clear();
    Log quiet(t.R(), "Quiet");   // configured without LogInfo: no creation record
    EXPECT_TRUE(t.Records().empty());
}

TEST(KtLogNode, ActivityBitsPerLevel)
{
    CapturingRoot t;
    Log log(t.R(), "A");
    struct Row { std::uint32_t mask; std::int16_t level; bool active; };
    // Level n is bit n-1: 0x8000 is bit 15 and so level 16, and 0x15 is binary 10101, levels 1, 3
    // and 5. A mask may have gaps, so a high level being on says nothing about those below it.
    const Row rows[] = {
        {0x0, 1, false},         {0x1, 1, true},        {0x1, 2, false},
        {0x7F, 7, true},         {0x7F, 8, false},      {0x8000, 16, true},
        {0x8000, 15, false},     {0x80000000, 32, true}, {0x80000000, 31, false},
        {0xFFFFFFFF, 32, true},  {0x15, 3, true},       {0x15, 4, false},
    };
    for (const Row& r : rows) {
        log.SetLevel(r.mask, false);
        EXPECT_EQ(log.Active(r.level), r.active) << std::hex << r.mask << " " << r.level;
    }
}

TEST(KtLogNode, SetLevelRecordAndRecursion)
{
    CapturingRoot t;
    ASSERT_TRUE(t.root.SetLevels("R.App.Cfg = 2"));
    Log app(t.R(), "App");
    Log cfg(app, "Cfg");
    Log plain(app, "Plain");
    t.Clear();
    app.SetLevel(0x7F, true);
    // Three nodes change but one record is written, on the node where the call was made.
    ASSERT_EQ(t.Lines().size(), 1u);
    EXPECT_EQ(t.Lines()[0], "LogInfo|R.App|Set level 'Info]' recursive");
    EXPECT_TRUE(cfg.Active(7));   // the configured mask is overwritten
    EXPECT_TRUE(plain.Active(7));
    EXPECT_FALSE(plain.Active(8));

    t.Clear();
    plain.SetLevel(0x15, false);
    // The record appears although the new mask 0x15 lacks LogInfo, bit 0x20. A mask with gaps has
    // no single highest level to name it by, so the text gives the hex value and the names from
    // high to low.
    EXPECT_EQ(t.Lines()[0], "LogInfo|R.App.Plain|Set level '0x00000015 (Warning/LogError/Important)'");

    // Setting the levels again also discards masks set by hand: app has no entry, so it goes from
    // 0x7F back to what R has, all 32 levels.
    ASSERT_TRUE(t.root.SetLevels("R.App.Cfg = 2"));   // restores configured masks
    EXPECT_TRUE(cfg.Active(5));
    EXPECT_FALSE(cfg.Active(6));
    EXPECT_TRUE(app.Active(32));
}

TEST(KtLogNode, DestructionRecords)
{
    CapturingRoot t;
    Log app(t.R(), "App");
    {
        Log lonely(app, "Lonely");
        // Clearing inside the block drops the creation record and leaves the one written at the
        // closing brace.
        t.Clear();
    }
    EXPECT_EQ(t.Lines(), std::vector<std::string>{"LogInfo|R.App.Lonely|dtor"});

    // A handle dies while its node has children (not expected): full tree at Error.
    auto parent = std::make_unique<Log>(app, "P");
    Log a(*parent, "A");
    Log b(*parent, "B");
    Log bb(b, "BB");
    // A mask of its own makes BB differ in the dump: 0x3 fills levels 1 and 2 and prints as
    // "Error]", while the others still have all levels and print as "32]".
    bb.SetLevel(0x3, false);
    t.Clear();
    parent.reset();
    ASSERT_EQ(t.Lines().size(), 1u);
    EXPECT_EQ(t.Lines()[0],
              "Error|R.App.P|dtor: 0 copy remains + 2 children\n"
              "P                    = 32]\n"
              "    A                = 32]\n"
              "    B                = 32]\n"
              "        BB           = Error]");
    EXPECT_EQ(a.FullName(), "R.App.P.A");   // the node stays in the tree

    // With copies of the handle alive only the short text at LogInfo.
    Log expected(app, "E", CtorMode::Unique, ChildrenDetach::Expected);
    // Three children are needed to see the short text cut off: it names two and ends in "...".
    Log e1(expected, "E1"), e2(expected, "E2"), e3(expected, "E3");
    {
        // The copy is a second handle to the same node. When it ends, `expected` remains, hence "1
        // copy remains", and the node lives on.
        Log copy(expected);
        t.Clear();
    }
    EXPECT_EQ(t.Lines(), std::vector<std::string>{
        "LogInfo|R.App.E|dtor: 1 copy remains + 3 children\nE1\nE2\n..."});
}

TEST(KtLogNode, LastChildTakesParentAlong)
{
    CapturingRoot t;
    auto parent = std::make_unique<Log>(t.R(), "P", CtorMode::Unique, ChildrenDetach::Expected);
    auto child = std::make_unique<Log>(*parent, "C");
    // The node P outlives its handle because C still hangs below it. The record of this step is
    // cleared, so what follows comes from ending C: C goes first, then P, now without handles or
    // children.
    parent.reset();
    t.Clear();
    child.reset();
    EXPECT_EQ(t.Lines(), (std::vector<std::string>{"LogInfo|R.P.C|dtor", "LogInfo|R.P|dtor"}));
    Log again(t.R(), "P");   // the name is free again
    EXPECT_EQ(again.FullName(), "R.P");
}

using KtLogNodeDeathTest = ::testing::Test;

TEST(KtLogNodeDeathTest, RefusedNames)
{
    struct Row { std::string name; const char* text; };
    // The texts are regular expressions, so the dot in 'a.b' also matches whatever is printed for
    // the tab; the hex bytes tell the two rows apart. An empty text marks a name that must be
    // accepted.
    const Row rows[] = {
        {"a.b", "Bad log name 'a.b' \\(61 2e 62\\)"},
        {"a\tb", "Bad log name 'a.b' \\(61 09 62\\)"},
        {"caf\xc3\xa9", "Bad log name '.*' \\(63 61 66 c3 a9\\)"},
        {"\x7f", ""},   // DEL is accepted
    };
    for (const Row& r : rows) {
        if (!*r.text) {
            CapturingRoot t;
            Log ok(t.R(), r.name);
            continue;
        }
        EXPECT_EXIT({ CapturingRoot t; Log bad(t.R(), r.name); }, testing::ExitedWithCode(3),
                ::TestSupport::FatalText(r.text));
    }
    // The default mode is Unique, which needs a name. In Generator mode an empty one is replaced
    // by "log", as ChildNaming shows.
    EXPECT_EXIT({ CapturingRoot t; Log bad(t.R(), ""); }, testing::ExitedWithCode(3),
                ::TestSupport::FatalText("!origName.empty\\(\\)"));
    EXPECT_EXIT({ CapturingRoot t; Log bad(t.R(), "x", CtorMode(7)); }, testing::ExitedWithCode(3),
                ::TestSupport::FatalText("\\(mode == CtorMode::Unique\\) \\|\\| \\(mode == CtorMode::Generator\\)"));
    // Nodes made directly on the LogRoot take another path: an empty name there is reported as a
    // bad name with an empty byte list, not by the assertion above.
    EXPECT_EXIT({ LogRoot r; Log second(r, "R2"); Log bad(r, ""); }, testing::ExitedWithCode(3),
                ::TestSupport::FatalText("Bad log name '' \\(\\)"));
}

TEST(KtLogNodeDeathTest, DeadHandleAndBadLevel)
{
    // The raw buffer lets the destructor be called by hand while the storage stays in place, so op
    // reaches a handle that has already ended. The root is still alive at that point, which leaves
    // the dead handle as the one thing wrong.
    auto useDead = [](auto op) {
        CapturingRoot t;
        alignas(Log) unsigned char buf[sizeof(Log)];
        Log* p = new (buf) Log(t.R(), "Gone");
        p->~Log();
        op(*p);
    };
    std::string text = "Log node\\(0x[0-9a-f]+\\) is dead";
    EXPECT_EXIT(useDead([](Log& l) { l.Add(StdTags::Info, "x {}", 1); }), testing::ExitedWithCode(3),
            ::TestSupport::FatalText(text));
    EXPECT_EXIT(useDead([](Log& l) { l.Put("x", StdTags::Info); }), testing::ExitedWithCode(3),
            ::TestSupport::FatalText(text));
    EXPECT_EXIT(useDead([](Log& l) { l.Active(std::int16_t(1)); }), testing::ExitedWithCode(3),
            ::TestSupport::FatalText(text));
    EXPECT_EXIT(useDead([](Log& l) { l.MakeStream(StdTags::Info); }), testing::ExitedWithCode(3),
            ::TestSupport::FatalText(text));
    EXPECT_EXIT(useDead([](Log& l) { l.FullName(); }), testing::ExitedWithCode(3), ::TestSupport::FatalText(text));
    // Levels count from 1, so 0 has no bit in the mask and is refused instead of being reported as
    // inactive.
    EXPECT_EXIT({ CapturingRoot t; t.R().Active(std::int16_t(0)); }, testing::ExitedWithCode(3),
            ::TestSupport::FatalText("level > 0"));
}

TEST(KtLogNodeDeathTest, DetachedChildrenInDebugMode)
{
    // The same unexpected detach that DestructionRecords sees as an Error record ends the process
    // once debug mode is on. P must be made without ChildrenDetach::Expected for this.
    EXPECT_EXIT(
        {
            CapturingRoot t;
            t.root.SetDebugMode(true);
            auto p = std::make_unique<Log>(t.R(), "P");
            Log c(*p, "C");
            p.reset();
        },
        testing::ExitedWithCode(3),
        ::TestSupport::FatalText("KtLog detached children, node R.P; dtor: 0 copy remains \\+ 1 children\n"
                                 "P {19} = 32]\n    C {15} = 32]"));
}

} // namespace
} // namespace KtLogV2
