/*
 * The tests drive Tracer::Trace against a capturing root that the fixture installs for the length
 * of one test. Each test makes its own source locations, traces through them and then checks two
 * things: the lines that reached the capture, and the per-location counts the root keeps for
 * "trace once" requests. Those counts are looked up by the location's text, so the expected key
 * has to be spelled exactly as the tracer builds it.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "KtLogV2/KtLogTraceV2.h"
#include "KtLogV2/tests/LogTestRoot.h"
#include "TestSupport/FatalAssertion.h"

using namespace KtLogV2;

namespace {

struct TracerTest : testing::Test
{
    // The capture is a member, so it exists before this body runs and is still alive when the
    // destructor resets the root. The tracer therefore isn't left pointing at a destroyed root.
    TracerTest() { Tracer::SetRootForTest(&cap.root); }
    ~TracerTest() override { Tracer::SetRootForTest(nullptr); }

    size_t Count(const std::string& text)
    {
        size_t n = 0;
        // Adds one per matching line, so a text that occurs twice in one line still counts once.
        for (const auto& l : cap.Lines()) n += l.find(text) != std::string::npos;
        return n;
    }

    KtLogV2::TestSupport::CapturingRoot cap;
};

} // namespace

TEST_F(TracerTest, OnceWritesOneLinePerLocationAcrossThreads)
{
    // The two locations differ only in the line number, which is enough to make them separate
    // "once" entries.
    const ESS::CppLocation here("a/b.cpp", "void f()", 10), other("a/b.cpp", "void f()", 11);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 250; ++i) Tracer::Trace(here, true, cap.R(), StdTags::Warning, "busy {}");
        });
    for (auto& t : threads) t.join();
    Tracer::Trace(other, true, cap.R(), StdTags::Warning, L"wide");
    EXPECT_EQ(Count("busy {}"), 1u);  // written as it stands, no formatting
    // Suppressed calls are counted too: 4 threads with 250 calls each give 1000, although one line
    // was written.
    EXPECT_EQ(cap.root.TraceOnceCount("a/b.cpp:10 in void f()"), 1000);
    EXPECT_EQ(Count("@\"a/b.cpp:11 in void f()\" wide"), 1u);
    // Without once: every time, and the registry is not touched.
    for (int i = 0; i < 3; ++i) Tracer::Trace(here, false, cap.R(), StdTags::Warning, "always");
    EXPECT_EQ(Count("@\"a/b.cpp:10 in void f()\" always"), 3u);
    EXPECT_EQ(cap.root.TraceOnceCount("a/b.cpp:10 in void f()"), 1000);
}

TEST_F(TracerTest, DisabledLevelDoesNotUseUpTheFirstTime)
{
    const ESS::CppLocation here("x.cpp", "g", 5);
    cap.R().SetLevel(LevelMaskFromLevel(4), true);
    Tracer::Trace(here, true, cap.R(), StdTags::Info, "quiet");
    // The level is tested before the registry is touched. Had the quiet call been counted, "loud"
    // would be a repeat and would not appear.
    EXPECT_EQ(cap.root.TraceOnceCount("x.cpp:5 in g"), 0);
    cap.R().SetLevel(LevelMaskFromLevel(31), true);
    Tracer::Trace(here, true, cap.R(), StdTags::Info, "loud");
    EXPECT_EQ(Count("loud"), 1u);
}

TEST_F(TracerTest, ParentStepsAreRemovedFromThePrefix)
{
    const struct { const char* file; const char* text; } cases[] = {
        {"..\\..\\src\\m.cpp", "@\"src\\m.cpp:7 in h\""},
        {"../../src/m.cpp", "@\"src/m.cpp:7 in h\""},
        {"src/m.cpp", "@\"src/m.cpp:7 in h\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Tracer::LocationText(ESS::CppLocation(c.file, "h", 7)), c.text);
        EXPECT_EQ(Tracer::LocationPrefix(ESS::CppLocation(c.file, "h", 7)), std::string(c.text) + " ");
    }
}

TEST_F(TracerTest, RequestsWithoutLocationWriteOnlyTheFirstWarning)
{
    for (int i = 0; i < 3; ++i) Tracer::Trace(ESS::CppLocation(), true, cap.R(), StdTags::Warning, "lost");
    EXPECT_EQ(Count("lost"), 0u);
    EXPECT_EQ(Count("Empty location for 'trace once', stack:"), 1u);
    EXPECT_EQ(cap.root.TraceOnceNoLocation(), 3);
    // The cast selects the narrow-text overload. The statement runs in a child process, so its
    // exit leaves this one running.
    EXPECT_EXIT(Tracer::Trace(ESS::CppLocation("f", "g", 1), false, cap.R(), StdTags::Warning, (const char*)nullptr),
                testing::ExitedWithCode(3), ::TestSupport::FatalAssertion("pMsg != 0", "KtLogTraceV2.cpp", "DoTrace"));
}
