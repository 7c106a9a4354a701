// The rule of who a stream plays and answers, on a clock of the test's: packets
// 20 ms apart unless a row says otherwise.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "PjMediaCore/SourceLatch.h"

namespace {
using PjMediaCore::SourceLatch;
using V = SourceLatch::Verdict;

enum Sender { kSdp, kNat, kOther, kSenders };

// The stream's side of the rule: where our RTP goes and which SSRC plays.
struct Call {
    SourceLatch latch;
    int64_t nowMs = 1000;
    pj_sockaddr addr[kSenders]{};
    int dest = kSdp;
    bool playing = false;
    uint32_t played = 0;
    std::map<uint32_t, uint16_t> seq;  // each source's next sequence number
    Call()
    {
        char host[] = "192.0.2.1";
        pj_str_t h = pj_str(host);
        for (int i = 0; i < kSenders; ++i) pj_sockaddr_init(PJ_AF_INET, &addr[i], &h, uint16_t(4000 + 2 * i));
    }
    V Send(int from, uint32_t ssrc)
    {
        SourceLatch::Packet p;
        p.from = &addr[from];
        p.signalled = from == kSdp;
        p.fromDest = from == dest;
        p.ssrc = ssrc;
        p.seq = seq.emplace(ssrc, uint16_t(ssrc * 100)).first->second++;
        const V v = latch.Accept(p, nowMs, playing ? &played : nullptr);
        if (v == V::Moved || p.signalled) dest = from;
        if (v == V::Moved || v == V::Latched) {
            playing = true;
            played = ssrc;
        }
        return v;
    }
};

constexpr uint32_t kPeer = 0xA, kPeerNew = 0xB, kStranger = 0x5;

// Rows of bursts: packets of one sender, the first afterMs after the last packet
// before it; every packet but the last gives `before`, the last gives `last`.
TEST(SourceLatch, WhoIsPlayedAndAnswered)
{
    struct Burst {
        int from;
        uint32_t ssrc;
        unsigned packets;
        int64_t afterMs;
        V before, last;
    };
    const struct {
        const char* what;
        std::vector<Burst> bursts;
        int dest;  // where our RTP goes at the end
    } rows[] = {
        {"a peer behind a NAT alone is latched at its second packet",
         {{kNat, kPeer, 2, 20, V::Probation, V::Moved}, {kNat, kPeer, 100, 20, V::Latched, V::Latched}},
         kNat},
        {"a stray packet before the peer's first captures nothing",
         {{kOther, kStranger, 1, 20, V::Probation, V::Probation},
          {kSdp, kPeer, 5, 20, V::Latched, V::Latched},
          {kOther, kStranger, 1, 20, V::Stranger, V::Stranger}},
         kSdp},
        {"a NAT rebind carries the played SSRC on: followed at its 10th packet",
         {{kSdp, kPeer, 50, 20, V::Latched, V::Latched}, {kNat, kPeer, 10, 20, V::Stranger, V::Moved},
          {kNat, kPeer, 5, 20, V::Latched, V::Latched}},
         kNat},
        {"a moved peer with a new SSRC speaks after a silence: followed after a second",
         {{kSdp, kPeer, 50, 20, V::Latched, V::Latched}, {kOther, kPeerNew, 51, 3000, V::Probation, V::Moved},
          {kOther, kPeerNew, 5, 20, V::Latched, V::Latched}},
         kOther},
        {"a mover that speaks before the silence is long enough is never followed",
         {{kSdp, kPeer, 50, 20, V::Latched, V::Latched}, {kOther, kPeerNew, 200, 1500, V::Stranger, V::Stranger}},
         kSdp},
        {"a sender that began while the peer talked never takes over",
         {{kNat, kPeer, 2, 20, V::Probation, V::Moved}, {kNat, kPeer, 10, 20, V::Latched, V::Latched},
          {kOther, kStranger, 1, 20, V::Stranger, V::Stranger},
          {kNat, kPeer, 1, 20, V::Latched, V::Latched}, {kOther, kStranger, 300, 20, V::Stranger, V::Stranger}},
         kNat},
        {"a new SSRC from the latched address plays after its probation",
         {{kSdp, kPeer, 5, 20, V::Latched, V::Latched}, {kSdp, kPeerNew, 2, 20, V::Probation, V::Latched},
          {kSdp, kPeerNew, 5, 20, V::Latched, V::Latched}},
         kSdp},
        {"the SDP's address re-latches at once",
         {{kNat, kPeer, 2, 20, V::Probation, V::Moved}, {kNat, kPeer, 20, 20, V::Latched, V::Latched},
          {kSdp, kPeer, 1, 20, V::Latched, V::Latched}},
         kSdp},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Call call;
        for (size_t b = 0; b < row.bursts.size(); ++b) {
            const Burst& burst = row.bursts[b];
            call.nowMs += burst.afterMs;
            for (unsigned i = 0; i < burst.packets; ++i, call.nowMs += i < burst.packets ? 20 : 0) {
                const V want = i + 1 < burst.packets ? burst.before : burst.last;
                ASSERT_EQ(int(call.Send(burst.from, burst.ssrc)), int(want)) << "burst " << b << ", packet " << i;
            }
        }
        EXPECT_EQ(call.dest, row.dest);
    }
}

// The peer talks 2 s, pauses 3 s (nothing sent, or comfort noise each 200 ms) and
// talks again; 1.5 s into the pause a stranger sends a pair in sequence each half
// second, or packets on end. The stranger is never played nor answered.
TEST(SourceLatch, APeerKeepsItsPlaceInAPause)
{
    for (int from : {kSdp, kNat})
        for (bool noise : {false, true})
            for (bool continuing : {false, true}) {
                SCOPED_TRACE(std::string(from == kSdp ? "SDP address" : "NAT") + (noise ? ", comfort noise" : "") +
                             (continuing ? ", a continuing stranger" : ", pairs"));
                Call call;
                unsigned peerTaken = 0, strangerTaken = 0, peerPackets = 0;
                for (unsigned step = 0; step < 350; ++step, call.nowMs += 20) {
                    const bool talking = step < 100 || step >= 250;
                    if (talking || (noise && step % 10 == 0)) {
                        ++peerPackets;
                        const V v = call.Send(from, kPeer);
                        peerTaken += v == V::Latched || v == V::Moved;
                    }
                    const bool pairs = !continuing && step >= 175 && step < 250 && (step - 175) % 25 == 0;
                    if (pairs) call.seq[kStranger] += 100;
                    for (int k = 0; k < (pairs ? 2 : continuing && step >= 175 ? 1 : 0); ++k) {
                        const V v = call.Send(kOther, kStranger);
                        strangerTaken += v == V::Latched || v == V::Moved;
                    }
                    EXPECT_NE(call.dest, kOther) << "step " << step;
                }
                EXPECT_EQ(strangerTaken, 0u);
                EXPECT_EQ(peerTaken, peerPackets - (from == kNat ? 1 : 0));  // the NAT'ed peer's first: probation
                EXPECT_EQ(call.dest, from);
            }
}
}  // namespace
