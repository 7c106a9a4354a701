// The entry "SharedMemTranspTest" in real processes of a program that starts like the
// engine in debug mode.
#include <regex>
#include <thread>
#include <string>

#include "QtSharedMemTransp/tests/ShmTestSupport.h"
#include "Utils/Core/StringUtils.h"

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
        const std::string missing = probe.WaitServer(std::chrono::milliseconds(CDeadlineMs));
        if (!missing.empty()) FAIL() << missing << "; server's " << server.EndAndDescribe();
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

// The test plays the server (a segment laid out as the entry's server makes it) and takes
// every byte off its ring at once, so that packets that fit go into the ring whole and
// each yields a SendBuffEmpty: the client keeps its pace at the rate of its ticks, several
// times its queue limit, without overflowing its queue, and ends on the status word.
TEST(SharedMemTranspTestEntry, ClientKeepsPaceWithAFastReader)
{
    const std::wstring wname = UniqueName();
    RawSegment seg(wname);
    ASSERT_TRUE(seg.CreateLayout(4096, 4096));
    Child client(CProg, EntryArgs({"false", Utils::UnicodeToUtf8(wname)}), false, ErrPath("fast"));
    ASSERT_TRUE(client.WaitLine([](const std::string&) { return true; })) << client.Err();
    ASSERT_EQ(client.Lines()[0], "state: Connected");

    // 200 KiB is over one and a half times the client's queue limit (4096 * 32).
    const unsigned ringB = seg.RingBWrite();
    std::uint64_t taken = 0;
    std::uint32_t tick = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(60000);
    while (taken < 200 * 1024 && std::chrono::steady_clock::now() < deadline && seg.Get(RawSegment::Status) == 1) {
        const std::uint32_t w = seg.Get(ringB), r = seg.Get(ringB + 4);
        taken += (w + 4096 - r) % 4096;
        seg.Set(ringB + 4, w);
        seg.Set(RawSegment::ServerTick, ++tick);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // pacing of the peer, not a wait
    }
    EXPECT_GE(taken, 200u * 1024) << client.Out();
    seg.Set(RawSegment::Status, 2);
    EXPECT_EQ(client.Wait(), 0) << client.Err();
    EXPECT_EQ(client.Lines().back(), "state: Disconnected; Disc by header value") << client.Out();
    EXPECT_FALSE(Contains(client.Lines(), "send queue limit")) << client.Out();
}

} // namespace
} // namespace ShmTest
