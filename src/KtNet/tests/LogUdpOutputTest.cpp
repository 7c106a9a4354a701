/*
 * Runs the UDP log output against real sockets: cutting of long texts, the enable switch,
 * destination parsing, the reaction to a socket error, a full queue and release on the wrong
 * thread. Where a test must show that nothing was sent, it writes a marker afterwards and expects
 * that marker as the next datagram. The socket error test goes through the process-wide log root,
 * so it has to take out the directions it adds.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "KtLogV2/KtLogRootV2.h"
#include "KtLogV2/KtLogTagV2.h"
#include "KtNet/LogUdpOutput.h"
#include "KtLogV2/tests/LogTestRoot.h"
#include "TestSupport/UdpReceiver.h"
#include "TestSupport/Wait.h"
#include "Utils/Core/LexicalCastV2.h"
#include "Utils/Core/StringUtils.h"
#include "TestSupport/Fatal.h"

namespace KtLogV2 {
namespace {

using namespace ::KtNet;

using Receiver = ::TestSupport::UdpReceiver;

struct SplitCase
{
    std::wstring text;
    std::vector<std::string> datagrams;
};

std::vector<SplitCase> SplitCases()
{
    const std::string a512(512, 'a'), b512(512, 'b');
    // 511 ASCII bytes, then a 2-byte character across the cut, then 'z'.
    const std::wstring multi = std::wstring(511, L'x') + L"\u00e9z";
    const std::string multiBytes = Utils::UnicodeToUtf8(multi);
    // The limit counts UTF-8 bytes of text, and the 5-byte marker comes on top, so a cut datagram
    // holds 517 bytes; the last piece has no marker. The multi text has 511 + 2 + 1 = 514 bytes:
    // the cut at 512 falls inside the 2-byte character, leaving its second byte and 'z' for the
    // next datagram.
    return {
        {std::wstring(512, L'a'), {a512}},
        {std::wstring(513, L'a'), {a512 + "[...]", "a"}},
        {std::wstring(512, L'a') + std::wstring(512, L'b'), {a512 + "[...]", b512}},
        {multi, {multiBytes.substr(0, 512) + "[...]", multiBytes.substr(512)}},
        {L"line one\nline two", {"line one\nline two"}},
    };
}

TEST(LogUdpOutput, TextsAreCutIntoDatagramsOf512BytesMarkedWithEllipsis)
{
    Receiver rx;
    LogUdpOutput out(rx.Destination());
    // One output and one receiver serve all cases, so a surplus datagram from one case shows up as
    // a mismatch in the next.
    for (const SplitCase& c : SplitCases()) {
        out.Write(L"");  // sends nothing
        out.Write(c.text);
        for (const std::string& expected : c.datagrams) {
            const auto got = rx.Next();
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, expected);
        }
    }
    // Datagrams on loopback keep their order: the marker comes next when nothing more was sent.
    out.Write(L"end");
    EXPECT_EQ(rx.Next().value_or(""), "end");
}

TEST(LogUdpOutput, DescribeAndEnableSwitch)
{
    Receiver rx;
    LogUdpOutput out(rx.Destination());
    EXPECT_EQ(out.Describe(), Utils::Utf8ToUnicode(rx.Destination()) + L" enabled ok");
    // SetEnabled returns the state before the call: true here, since an output starts enabled, and
    // false when it is switched back on below.
    EXPECT_TRUE(out.SetEnabled(false));
    EXPECT_EQ(out.Describe(), Utils::Utf8ToUnicode(rx.Destination()) + L" disabled ok");
    out.Write(L"while disabled");
    EXPECT_FALSE(out.SetEnabled(true));
    out.Write(L"again");
    // In order on loopback: "again" first proves that nothing was sent while disabled.
    EXPECT_EQ(rx.Next().value_or(""), "again");

    auto off = CreateUdpOutputFromConfig(rx.Destination() + ";off");
    EXPECT_EQ(off->Describe(), Utils::Utf8ToUnicode(rx.Destination()) + L" disabled ok");
    // The odd host is kept as written and still reads "ok" right after creation; the port is what
    // follows the last colon.
    EXPECT_EQ(CreateUdpOutputFromConfig("[::1]x:1;on")->Describe(), L"[::1]x:1 enabled ok");
}

TEST(LogUdpOutput, BadDestinationIsRefusedAtCreation)
{
    // A missing port, an empty host and a port out of range give the destination error; a port
    // that is no number fails earlier, in the cast, with its own exception type.
    EXPECT_THROW(LogUdpOutput("no-port"), LogUdpDestinationError);
    EXPECT_THROW(LogUdpOutput(":514"), LogUdpDestinationError);
    EXPECT_THROW(LogUdpOutput("127.0.0.1:70000"), LogUdpDestinationError);
    EXPECT_THROW(LogUdpOutput("127.0.0.1:12x"), BadLexicalCast);
    EXPECT_THROW(CreateUdpOutputFromConfig("host;off"), ESS::Exception);
}

TEST(LogUdpOutput, Ipv6DestinationSplitsAtTheLastColon)
{
    int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    // Port 0 lets the kernel choose a free port, read back below with getsockname. A machine
    // without IPv6 skips the test instead of failing it.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        GTEST_SKIP() << "no IPv6 loopback";
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    {
        // The text is "::1:" plus the port; a split at the first colon would leave an empty host.
        LogUdpOutput out("::1:" + std::to_string(ntohs(a.sin6_port)));
        out.Write(L"over v6");
        pollfd p{fd, POLLIN, 0};
        // Bounds the wait to 3 seconds, so a lost datagram fails the test instead of blocking in
        // recv.
        ASSERT_EQ(::poll(&p, 1, 3000), 1);
        char buf[64];
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        EXPECT_EQ(std::string(buf, std::size_t(n)), "over v6");
    }
    ::close(fd);
}

// Through the process root: the direction, the one error record and the removal.
TEST(LogUdpOutput, FirstSocketErrorBlocksTheOutputWithExactlyOneRecord)
{
    InitLogRoot();
    RootLog().SetLevel(0xFFFFFFFFu, false);
    auto sink = std::make_shared<TestSupport::CapturingSink>();
    GetLogRoot().ChangeDirections([&](LogDirections& d) { d.Add(TestSupport::CaptureDirection(sink, "capture-udp")); });
    auto Errors = [&] {
        std::lock_guard<RootMutex> lock(GetLogRoot().GetMutex());
        int n = 0;
        // rfind from position 0 can match only at the start, so this counts messages with that
        // prefix. The root's mutex is held while the sink's records are read.
        for (const auto& r : sink->records) n += r.message.rfind(L"UDP device error '", 0) == 0;
        return n;
    };

    // Broadcast without the broadcast option: every send fails.
    auto output = CreateUdpOutputFromConfig("255.255.255.255:9");
    {
        // Leaving the block destroys this holder on the current thread, which removes the
        // direction and releases the output on the thread that created it, as the death test below
        // demands.
        UdpDirectionShutdown shutdown(GetLogRoot(), output);
        GetLogRoot().ChangeDirections([&](LogDirections& d) { AddUdpDirection(d, output); });
        for (int i = 0; i < 5; ++i) RootLog().Add(StdTags::Info, "record {}", i);
        ::TestSupport::WaitUntil([&] { return output->Describe().find(L"blocked") != std::wstring::npos; });
        EXPECT_EQ(output->Describe(), L"255.255.255.255:9 enabled blocked");
        for (int i = 0; i < 5; ++i) RootLog().Add(StdTags::Info, "after {}", i);
        // Leaves time for a wrong second error record to appear before the count below expects
        // exactly one for all ten records.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        output.reset();  // the shutdown holder keeps the last reference
    }
    EXPECT_EQ(GetLogRoot().DirectionsText().find(L"'udp'"), std::wstring::npos);
    EXPECT_EQ(Errors(), 1);
    GetLogRoot().ChangeDirections([](LogDirections& d) { d.m_items.erase(d.Find("capture-udp")); });
}

TEST(LogUdpOutput, FullQueueDropsAndCounts)
{
    Receiver rx;
    LogUdpOutput out(rx.Destination());
    const std::wstring text(1500, L'q');
    // Writes faster than the queue empties until the first drop; the iteration limit ends the
    // loop, and fails the check below, if no drop ever comes.
    for (int i = 0; i < 2000000 && out.DroppedCount() == 0; ++i) out.Write(text);
    EXPECT_GT(out.DroppedCount(), 0u);
    EXPECT_NE(out.Describe().find(L" dropped "), std::wstring::npos);
}

TEST(LogUdpOutputDeath, ReleaseOffTheCreatingThreadIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Moving the pointer gives the new thread the only reference, so its reset runs the destructor
    // there. With a copy, the last release would fall to the creating thread and nothing fatal
    // would happen.
    EXPECT_EXIT(
        {
            auto out = std::make_shared<LogUdpOutput>("127.0.0.1:9");
            std::thread([o = std::move(out)]() mutable { o.reset(); }).join();
        },
        testing::ExitedWithCode(3),
            ::TestSupport::FatalText("LogUdpOutput released on another thread than its creator"));
}

} // namespace
} // namespace KtLogV2
