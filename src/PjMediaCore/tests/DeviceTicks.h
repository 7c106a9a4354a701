#pragma once
// The device thread's side of a running stream on a simulated clock, for counting
// what it allocates.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "PjMediaCore/StreamInternal.h"
#include "TestSupport/AllocCount.h"

namespace PjTest {

// At each port frame t (0 .. ticks-1) the packets listed in arrivals[t]
// reach the stream, one frame is played and one captured frame is sent. Returns what
// was allocated from frame countFrom on; with countReception false, the packets'
// arrival stays out of the count (only playback and sending are counted).
inline unsigned DeviceTickAllocations(pjmedia_stream* stream, pjmedia_port* port,
                                      std::vector<std::vector<uint8_t>>& pkts,
                                      const std::vector<std::vector<unsigned>>& arrivals, unsigned ticks, unsigned countFrom,
                                      bool countReception)
{
    const unsigned spf = PJMEDIA_PIA_SPF(&port->info);
    std::vector<int16_t> out(spf), in(spf, 1000);
    unsigned allocs = 0;
    for (unsigned t = 0; t < ticks && t < arrivals.size(); ++t) {
        const bool counted = t >= countFrom;
        if (counted && countReception) TestSupport::StartAllocCount();
        for (unsigned i : arrivals[t]) PjMediaCore::StreamReceiveRtp(stream, pkts[i].data(), pkts[i].size());
        if (counted && !countReception) TestSupport::StartAllocCount();
        pjmedia_frame f{PJMEDIA_FRAME_TYPE_NONE, out.data(), out.size() * 2, {}, 0};
        EXPECT_EQ(pjmedia_port_get_frame(port, &f), PJ_SUCCESS);
        pjmedia_frame s{PJMEDIA_FRAME_TYPE_AUDIO, in.data(), in.size() * 2, {}, 0};
        EXPECT_EQ(pjmedia_port_put_frame(port, &s), PJ_SUCCESS);
        if (counted) allocs += TestSupport::StopAllocCount();
    }
    return allocs;
}

}  // namespace PjTest
