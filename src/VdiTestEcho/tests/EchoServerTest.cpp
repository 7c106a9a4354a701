/*
 * Checks how the echo server cuts and orders its echoes, by the sizes it hands to a recording
 * transport. The server is created, fed and deleted on one message thread, and the test thread
 * reaches it through Exec. The recorded sizes live in the fixture and are written and read on that
 * same thread, so they need no lock.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "KtLogV2/KtLogRootV2.h"
#include "VdiTestEcho/VdiTestEchoServer.h"
#include "iCore/MsgThread.h"
#include "iCore/tests/TestSupport.h"

using Tests::Vdi::Client::VdiTestEchoServer;
using iCoreTest::Exec;

namespace {

// Records what the echo server sends; answers every send with Ok.
struct FakeTransport : VdiCommon::ILowLevelTransport
{
    explicit FakeTransport(std::vector<unsigned>& sizes) : sizes(sizes) {}
    void Send(const Utils::ByteArray& d, const std::function<void(const VdiCommon::SendDataRes&)>& done) override
    {
        sizes.push_back(d.Size());
        // Completion runs inside Send, so the sender's callback is entered before Send returns.
        done(VdiCommon::SendDataRes(VdiCommon::SendDataRes::Ok));
    }
    void Start() override {}
    std::vector<unsigned>& sizes;
};

Utils::ByteArray Numbers(uint32_t from, uint32_t count, unsigned extra = 0)
{
    // The extra bytes keep the filler 0xAB after the last number: count 1 and extra 2 give 6
    // bytes, of which 4 are a number.
    Utils::ByteArray b(count * 4 + extra, 0xAB);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t v = from + i;
        std::memcpy(b.Data() + 4 * i, &v, 4);
    }
    return b;
}

struct EchoFixture : testing::Test
{
    EchoFixture()
    {
        Exec(thread, [&] {
            server = new VdiTestEchoServer([&](const VdiCommon::LlEnvToCreate&) {
                return std::make_unique<FakeTransport>(sizes);
            });
        });
    }
    ~EchoFixture() override { Exec(thread, [&] { delete server; }); }
    void Feed(const Utils::ByteArray& b)
    {
        Exec(thread, [&] { server->OnDataRecv(b); });
        // Queued behind the echo that OnDataRecv posted, so that echo has run before Feed goes on.
        Exec(thread, [] {});  // the posted echo
    }
    std::vector<unsigned> Sizes()
    {
        std::vector<unsigned> s;
        Exec(thread, [&] { s = sizes; });
        return s;
    }

    iCore::MsgThread thread{"EchoTest"};
    VdiTestEchoServer* server = nullptr;
    std::vector<unsigned> sizes;
};

} // namespace

TEST_F(EchoFixture, BeforeTheConnectedEventNothingIsCutOrSent)
{
    // Mended: cutting by a maximum length of 0 never ended; the buffer is dropped.
    Feed(Numbers(0, 10));
    EXPECT_TRUE(Sizes().empty());
}

TEST_F(EchoFixture, EchoesAreCutAtTheMaximumLengthInOrder)
{
    Exec(thread, [&] { server->OnEvent(true, 1000); });
    Feed(Numbers(0, 625));        // 2500 bytes
    Feed(Numbers(625, 1, 2));     // 6 bytes: one number checked, all echoed
    // The 6 bytes leave as a send of their own; they are not joined to the 500 left over from the
    // packet before.
    EXPECT_EQ(Sizes(), (std::vector<unsigned>{1000, 1000, 500, 6}));
}
