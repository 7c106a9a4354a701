// The entry "SharedMemTranspTest" in real processes of a program that starts like the
// engine in debug mode.
#include <regex>
#include <thread>
#include <string>

#include "QtSharedMemTransp/tests/ShmTestSupport.h"
#include "Utils/StringUtils.h"

namespace ShmTest {
namespace {

const std::string CProg = KT_SHM_ENTRY_PROG;

std::vector<std::string> EntryArgs(const std::vector<std::string>& args)
{
    std::vector<std::string> all{"/entry", "SharedMemTranspTest"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

std::string ErrPath(const std::string& tag) { return testing::TempDir() + "/shm_entry_" + tag + ".txt"; }

bool Contains(const std::vector<std::string>& lines, const std::string& part)
{
    for (const auto& l : lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

TEST(SharedMemTranspTestEntry, WrongArgumentCountPrintsUsage)
{
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"1"}, {"1", "name", "extra"}}) {
        SCOPED_TRACE(args.size());
        Child c(CProg, EntryArgs(args), false, ErrPath("usage"));
        EXPECT_EQ(c.Wait(), 0) << c.Err();
        EXPECT_EQ(c.Out(), "usage: boolIsServer memName\n");
    }
}

TEST(SharedMemTranspTestEntry, BadRoleLeavesWithBadLexicalCast)
{
    Child c(CProg, EntryArgs({"yes", Utils::UnicodeToUtf8(UniqueName())}), false, ErrPath("role"));
    EXPECT_EQ(c.Wait(), 3);  // the fatal path of an escaped exception
    EXPECT_NE(c.Err().find("BadLexicalCast"), std::string::npos) << c.Err();
    EXPECT_EQ(c.Out(), "");
}

TEST(SharedMemTranspTestEntry, ClientWithoutServerPrintsTheErrorAndEnds)
{
    const std::string name = Utils::UnicodeToUtf8(UniqueName());
    Child c(CProg, EntryArgs({"false", name}), false, ErrPath("alone"));
    EXPECT_EQ(c.Wait(), 0) << c.Err();
    ASSERT_FALSE(c.Lines().empty());
    EXPECT_EQ(c.Lines()[0].rfind("state: Error; unable to attach to memory, name '" + name + "': ", 0), 0u)
        << c.Out();
    EXPECT_EQ(c.Lines().size(), 1u) << c.Out();
}

// The one long run: the statistics come every 15 s.
TEST(SharedMemTranspTestEntry, TwoProcessesExchangeNumberedPacketsUntilAKey)
{
    const std::string name = Utils::UnicodeToUtf8(UniqueName());
    Child server(CProg, EntryArgs({"1", name}), true, ErrPath("server"));
    // The server has made its segment once a client can attach; a client that comes
    // too early prints the attach error and ends, so the test waits for the segment.
    {
        RawSegment probe(Utils::Utf8ToUnicode(name));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CDeadlineMs);
        while (!(probe.Mem().isAttached() || probe.Attach()) ||
               probe.Get(RawSegment::Magic) != RawSegment::CMagic) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server.Err();
            std::this_thread::yield();
        }
    }
    Child client(CProg, EntryArgs({"0", name}), false, ErrPath("client"));

    ASSERT_TRUE(client.WaitLine([](const std::string&) { return true; })) << client.Err();
    EXPECT_EQ(client.Lines()[0], "state: Connected");
    ASSERT_TRUE(server.WaitLineStarting("state: ")) << server.Err();
    EXPECT_EQ(server.Lines().back(), "state: Connected");

    const std::regex stat(R"(recv packets [1-9]\d*, size [0-9.]+[KMGTP]?; send packets [1-9]\d*, size [0-9.]+[KMGTP]?)");
    auto isStat = [&](const std::string& l) { return std::regex_match(l, stat); };
    ASSERT_TRUE(server.WaitLine(isStat, 60000)) << server.Out() << server.Err();
    ASSERT_TRUE(client.WaitLine(isStat, 60000)) << client.Out() << client.Err();

    server.WriteStdin("q");
    EXPECT_EQ(server.Wait(), 0) << server.Err();
    EXPECT_EQ(client.Wait(), 0) << client.Err();
    EXPECT_EQ(client.Lines().back(), "state: Disconnected; Disc by header value") << client.Out();
    for (const Child* c : {&server, &client}) {
        EXPECT_FALSE(Contains(c->Lines(), "Recv wrong num")) << c->Out();
        EXPECT_FALSE(Contains(c->Lines(), "state: Error")) << c->Out();
    }
}

} // namespace
} // namespace ShmTest
