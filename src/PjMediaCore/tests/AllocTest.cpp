// The stream's reception, playback and sending allocate nothing once running, whatever
// the network does (loss, reordering, a late burst): a device thread that allocates
// waits on the allocator's locks. Counted on the test's thread only (the endpoint's
// worker is not counted).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DeviceTicks.h"
#include "StreamHarness.h"
#include "TestSupport/AllocCount.h"

namespace {

void Quiet(int, const char*, int) {}

class StreamAllocations : public PjTest::StreamFixture
{
protected:
    void TearDown() override
    {
        pj_log_set_log_func(nullptr);
        StreamFixture::TearDown();
    }
};

TEST_F(StreamAllocations, ReceptionPlaybackAndSendingAllocateNothingPerFrame)
{
    if (!TestSupport::AllocCountAvailable()) GTEST_SKIP() << "the sanitizer's allocator stays in place";
    // The frame-type notes go through the log path too (level 5, a hook that keeps nothing).
    pj_log_set_level(5);
    pj_log_set_log_func(&Quiet);
    const struct {
        const char* media;
        unsigned pt, payloadBytes, tsStep;
    } cases[] = {
        {"0", 0, 160, 160}, {"9", 9, 160, 160}, {"3", 3, 33, 160},
        {"8", 8, 80, 80},  // a peer sending 10 ms packets
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("payload type ") + c.media);
        Stop();
        Start(c.media, "", c.media, "");
        ASSERT_TRUE(m_stream);
        // 14 s of packets; frames of the first 2 s are not counted (the buffers settle).
        const unsigned packets = 14 * 8000 / c.tsStep, ticks = 14 * 8000 / Spf(), warmUp = 100;
        std::vector<std::vector<uint8_t>> pkts;
        for (unsigned i = 0; i < packets; ++i)
            pkts.push_back(PjTest::MakeRtp(c.pt, uint16_t(100 + i), i * c.tsStep, 0x51515151,
                                           std::vector<uint8_t>(c.payloadBytes, uint8_t(0x55 + i))));
        // The port frame at which each packet arrives: on time, but a loss every 37th,
        // one a frame late every 53rd (reordered), and a 100 ms stall ending in a burst.
        std::vector<std::vector<unsigned>> arrivals(ticks + 2);
        for (unsigned i = 0; i < packets; ++i) {
            unsigned at = i * c.tsStep / Spf();
            if (i % 37 == 36) continue;
            if (i % 53 == 52) ++at;
            if (at >= 400 && at < 405) at = 405;
            arrivals[at].push_back(i);
        }
        const unsigned allocs = PjTest::DeviceTickAllocations(m_stream, m_port, pkts, arrivals, ticks, warmUp, true);
        EXPECT_EQ(allocs, 0u);
        const pjmedia_stream_rx_counters rx = Counters();
        EXPECT_GT(rx.lost_frames, 5u);  // the losses and the stall were played through
        EXPECT_GT(rx.concealed, 5u);
    }
}

}  // namespace
