// Jitter buffer: scripted sequences of puts and gets with the frame types,
// sequence numbers, prefetch and peek results they must give.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PjMediaCore/JitterBufferInternal.h"
#include "JitterTrace.h"
#include "PjMediaCore/pjmedia.h"

namespace {

// Script words: "p5" puts frame 5 (its payload is the number), "p5-3" puts 5,4,3
// in that order ("p3+5" puts 3..5), "g5" gets a normal frame 5, "gm5" a missing
// frame 5, "ge" an empty read, "gp" a prefetch read, "k0=6" peeks offset 0 and
// expects normal 6 ("k0=m6" missing 6, "k0=e" empty, "k0=p" prefetch),
// "d" expects the last put to have been discarded.
class Script
{
public:
    Script(unsigned ptime = 20, unsigned maxCount = 25)
    {
        pj_str_t name = pj_str(const_cast<char*>("jb"));
        EXPECT_EQ(pjmedia_jbuf_create(nullptr, &name, 16, ptime, maxCount, &m_jb), PJ_SUCCESS);
    }
    ~Script() { pjmedia_jbuf_destroy(m_jb); }
    pjmedia_jbuf* Jb() { return m_jb; }

    void Run(const std::string& script)
    {
        std::istringstream in(script);
        std::string w;
        while (in >> w) {
            SCOPED_TRACE("at '" + w + "' of: " + script);
            Step(w);
        }
    }

private:
    void Put(int seq)
    {
        char buf[16] = {};
        std::snprintf(buf, sizeof(buf), "%d", seq);
        pjmedia_jbuf_put_frame3(m_jb, buf, std::strlen(buf), 7, seq, uint32_t(seq) * 160, &m_discarded);
    }
    void Step(const std::string& w)
    {
        if (w[0] == 'p') {
            const size_t dash = w.find('-', 2), plus = w.find('+', 2);
            if (dash != std::string::npos) {
                for (int s = std::stoi(w.substr(1, dash - 1)); s >= std::stoi(w.substr(dash + 1)); --s) Put(s);
            } else if (plus != std::string::npos) {
                for (int s = std::stoi(w.substr(1, plus - 1)); s <= std::stoi(w.substr(plus + 1)); ++s) Put(s);
            } else {
                Put(static_cast<int>(std::stoll(w.substr(1))));
            }
        } else if (w == "d") {
            EXPECT_TRUE(m_discarded);
        } else if (w[0] == 'g') {
            char buf[16] = {};
            pj_size_t size = 99;
            char type = -1;
            pj_uint32_t bit = 0, ts = 0;
            int seq = -1;
            pjmedia_jbuf_get_frame3(m_jb, buf, &size, &type, &bit, &ts, &seq);
            if (w == "ge") {
                EXPECT_EQ(type, PJMEDIA_JB_ZERO_EMPTY_FRAME);
            } else if (w == "gp") {
                EXPECT_EQ(type, PJMEDIA_JB_ZERO_PREFETCH_FRAME);
            } else if (w[1] == 'm') {
                EXPECT_EQ(type, PJMEDIA_JB_MISSING_FRAME);
                EXPECT_EQ(seq, static_cast<int>(std::stoll(w.substr(2))));
            } else {
                const int expect = static_cast<int>(std::stoll(w.substr(1)));
                ASSERT_EQ(type, PJMEDIA_JB_NORMAL_FRAME);
                EXPECT_EQ(seq, expect);
                EXPECT_EQ(std::string(buf, size), std::to_string(expect));
                EXPECT_EQ(bit, 7u);
                EXPECT_EQ(ts, uint32_t(expect) * 160);
            }
        } else if (w[0] == 'k') {
            const size_t eq = w.find('=');
            const unsigned off = unsigned(std::stoi(w.substr(1, eq - 1)));
            const std::string want = w.substr(eq + 1);
            const void* data = nullptr;
            pj_size_t size = 0;
            char type = -1;
            int seq = -1;
            pjmedia_jbuf_peek_frame(m_jb, off, &data, &size, &type, nullptr, nullptr, &seq);
            if (want == "e") {
                EXPECT_EQ(type, PJMEDIA_JB_ZERO_EMPTY_FRAME);
            } else if (want == "p") {
                EXPECT_EQ(type, PJMEDIA_JB_ZERO_PREFETCH_FRAME);
            } else if (want[0] == 'm') {
                EXPECT_EQ(type, PJMEDIA_JB_MISSING_FRAME);
                EXPECT_EQ(seq, std::stoi(want.substr(1)));
            } else {
                ASSERT_EQ(type, PJMEDIA_JB_NORMAL_FRAME);
                EXPECT_EQ(seq, std::stoi(want));
                EXPECT_EQ(std::string(static_cast<const char*>(data), size), want);
            }
        } else {
            FAIL() << "bad script word " << w;
        }
    }

    pjmedia_jbuf* m_jb = nullptr;
    pj_bool_t m_discarded = PJ_FALSE;
};

TEST(Jbuf, ScriptedSequences)
{
    const struct {
        const char* what;
        const char* script;
    } cases[] = {
        {"start, then run dry and refill", "gp gp p0 g0 ge gp p1 g1 p2 g2"},
        {"loss", "p0 g0 p1 g1 p3 gm2 g3 p4 g4"},
        {"reordering within the buffer", "p0 g0 p2 p1 g1 g2 p4 p3 g3 g4"},
        {"duplicates are dropped", "p0 p0 d g0 p1 p1 d g1"},
        {"late frames are dropped", "p0 g0 p1 g1 p0 d p2 g2"},
        {"sequence wrap of 16 bits", "p65534 g65534 p65535 g65535 p65536 g65536 p65537 g65537"},
        {"wrap of the int sequence", "p2147483646 g2147483646 p2147483647 g2147483647 p-2147483648 g-2147483648"},
        {"restart backwards", "p1000 g1000 p1001 g1001 p5 g5 p6 g6"},
        {"restart forwards", "p10 g10 p5000 g5000 p5001 g5001"},
        {"silence gap: the sender stops and goes on", "p0 g0 p1 g1 ge gp gp gp gp p2 g2 p3 g3"},
        {"peek: offset 0 is the frame after the one read", "p0+3 g0 k0=1 k1=2 k2=3 k3=e g1 k0=2"},
        {"peek a hole", "p0 p2 g0 k0=m1 k1=2 gm1 g2"},
        {"peek while prefetching", "k0=p p0 k0=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Script s;
        s.Run(c.script);
    }
}

TEST(Jbuf, PrefetchFollowsTheDelaySpreadAndExcessDrains)
{
    Script s;
    pjmedia_jb_state st;
    // Steady one-in-one-out: prefetch stays at its minimum of one frame.
    s.Run("p0 g0 p1 g1 p2 g2 p3 g3");
    ASSERT_EQ(pjmedia_jbuf_get_state(s.Jb(), &st), PJ_SUCCESS);
    EXPECT_EQ(st.prefetch, 1u);
    EXPECT_EQ(st.frame_size, 16u);
    // One stall, then its frames in a burst: the burst shows, but one late
    // packet is no spread, so the delay it left is drained (the fourth read
    // finds frame 7: 6 went).
    s.Run("ge gp gp p4+7 g4 g5 g7 ge");
    ASSERT_EQ(pjmedia_jbuf_get_state(s.Jb(), &st), PJ_SUCCESS);
    EXPECT_EQ(st.burst, 4u);
    EXPECT_EQ(st.prefetch, 1u);
    EXPECT_EQ(st.discard, 1u);
    // Every other frame 40 ms late for 20 s: the spread sets the prefetch, and a
    // late frame's hole waits for it instead of being handed out as missing.
    Script j;
    char buf[16] = {};
    unsigned missing = 0;
    for (int read = 0; read < 1000; ++read) {
        if (read % 2 == 0) pjmedia_jbuf_put_frame(j.Jb(), buf, 4, read);
        if (read % 2 == 1 && read >= 3) pjmedia_jbuf_put_frame(j.Jb(), buf, 4, read - 2);
        pj_size_t size;
        char type;
        pjmedia_jbuf_get_frame3(j.Jb(), buf, &size, &type, nullptr, nullptr, nullptr);
        missing += read >= 100 && type == PJMEDIA_JB_MISSING_FRAME;
    }
    ASSERT_EQ(pjmedia_jbuf_get_state(j.Jb(), &st), PJ_SUCCESS);
    EXPECT_EQ(st.prefetch, 2u);
    EXPECT_EQ(missing, 0u);
    // A sender a third faster than playback: the excess is dropped progressively,
    // so the delay stays bounded while every read still gives a frame.
    Script d;
    int seq = 0;
    unsigned maxSize = 0, notNormal = 0;
    for (int round = 0; round < 300; ++round) {
        pjmedia_jbuf_put_frame(d.Jb(), buf, 4, seq++);
        if (round % 3 == 0) pjmedia_jbuf_put_frame(d.Jb(), buf, 4, seq++);
        pj_size_t size;
        char type;
        pjmedia_jbuf_get_frame3(d.Jb(), buf, &size, &type, nullptr, nullptr, nullptr);
        notNormal += round > 0 && type != PJMEDIA_JB_NORMAL_FRAME;
        ASSERT_EQ(pjmedia_jbuf_get_state(d.Jb(), &st), PJ_SUCCESS);
        maxSize = std::max(maxSize, st.size);
    }
    EXPECT_EQ(notNormal, 0u);
    EXPECT_LE(maxSize, 8u);
    EXPECT_GE(st.discard, 90u);
}

TEST(Jbuf, LimitsHoldInTimeWhenFramesAreShorter)
{
    // Made for 20 ms frames; the peer's hold 10 ms.
    Script s;
    s.Run("p0+9");
    PjMediaCore::JbufSetFrameMs(s.Jb(), 10);
    pjmedia_jb_state st;
    ASSERT_EQ(pjmedia_jbuf_get_state(s.Jb(), &st), PJ_SUCCESS);
    EXPECT_EQ(st.max_count, 50u);  // 500 ms
    EXPECT_EQ(st.size, 10u);       // nothing held is lost on the way
    s.Run("g0 g1 g2 g3 g4 g5 g6 g7 g8 g9 ge");
    // A bunch of 18 of these frames ahead of their turn is no excess delay: it
    // stays whole while it plays.
    PjMediaCore::JbufSetExcessLimit(s.Jb(), 160);
    s.Run("p10 g10 p11+28");
    for (int f = 11; f <= 28; ++f) s.Run("g" + std::to_string(f));
    ASSERT_EQ(pjmedia_jbuf_get_state(s.Jb(), &st), PJ_SUCCESS);
    EXPECT_EQ(st.discard, 0u);
    // The burst is remembered for a second: 89 reads of 10 ms later (17 above) it
    // still shows; 100 reads later it is forgotten.
    EXPECT_EQ(st.burst, 18u);
    int seq = 29;
    for (int i = 0; i < 72; ++i) s.Run("p" + std::to_string(seq) + " g" + std::to_string(seq)), ++seq;
    ASSERT_EQ(pjmedia_jbuf_get_state(s.Jb(), &st), PJ_SUCCESS);
    EXPECT_EQ(st.burst, 18u);
    for (int i = 0; i < 11; ++i) s.Run("p" + std::to_string(seq) + " g" + std::to_string(seq)), ++seq;
    ASSERT_EQ(pjmedia_jbuf_get_state(s.Jb(), &st), PJ_SUCCESS);
    EXPECT_EQ(st.burst, 1u);
    // A peer going back to 20 ms keeps the room (and what is held).
    s.Run("p" + std::to_string(seq) + "+" + std::to_string(seq + 2));
    PjMediaCore::JbufSetFrameMs(s.Jb(), 20);
    ASSERT_EQ(pjmedia_jbuf_get_state(s.Jb(), &st), PJ_SUCCESS);
    EXPECT_EQ(st.max_count, 50u);
    s.Run("g" + std::to_string(seq) + " g" + std::to_string(seq + 1) + " g" + std::to_string(seq + 2));
}

// Inside a talkspurt a read that found nothing waited for a late frame: once it is
// there it plays, whatever the buffer believes of the sender's clock (here a peer's
// frames grew from 10 to 20 ms while four short ones were held, so the frames after
// them seem early) - never a run of reads that hold back what is there.
TEST(Jbuf, AReadThatFoundNothingInsideATalkspurtHoldsNothingBack)
{
    Script s;
    pjmedia_jbuf* jb = s.Jb();
    auto at = [&](double ms, const std::string& words) {
        PjMediaCore::JbufSetClock(jb, ms);
        s.Run(words);
    };
    PjMediaCore::JbufSetFrameMs(jb, 10);
    for (int n = 0; n < 200; ++n) at(10.0 * n, "p" + std::to_string(n) + " g" + std::to_string(n));
    at(2000, "p200+203");
    PjMediaCore::JbufSetFrameMs(jb, 20);
    at(2000, "g200");
    at(2010, "g201");
    at(2020, "g202");
    at(2030, "g203");
    at(2040, "ge");
    at(2045, "p204");
    at(2060, "g204");
    at(2065, "p205");
    at(2080, "g205");
}

TEST(Jbuf, BoundsAndArguments)
{
    pjmedia_jbuf* jb = nullptr;
    pj_str_t name = pj_str(const_cast<char*>("jb"));
    EXPECT_EQ(pjmedia_jbuf_create(nullptr, &name, 0, 20, 10, &jb), PJ_EINVAL);
    EXPECT_EQ(pjmedia_jbuf_create(nullptr, &name, 16, 0, 10, &jb), PJ_EINVAL);
    // Never more than 500 ms of frames.
    ASSERT_EQ(pjmedia_jbuf_create(nullptr, &name, 16, 20, 1000, &jb), PJ_SUCCESS);
    pjmedia_jb_state st;
    pjmedia_jbuf_get_state(jb, &st);
    EXPECT_EQ(st.max_count, 25u);
    // A frame larger than a slot is refused, not cut.
    char big[17] = {};
    pj_bool_t discarded = PJ_FALSE;
    pjmedia_jbuf_put_frame2(jb, big, sizeof(big), 0, 1, &discarded);
    EXPECT_TRUE(discarded);
    // Ahead of capacity but near: the oldest frames make room.
    for (int i = 0; i < 25; ++i) pjmedia_jbuf_put_frame(jb, big, 4, i);
    pjmedia_jbuf_put_frame2(jb, big, 4, 0, 27, &discarded);
    EXPECT_FALSE(discarded);
    pjmedia_jbuf_get_state(jb, &st);
    EXPECT_EQ(st.size, 25u);
    EXPECT_EQ(pjmedia_jbuf_set_adaptive(jb, 5, 2, 1), PJ_EINVAL);
    EXPECT_EQ(pjmedia_jbuf_set_fixed(jb, 3), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_jbuf_reset(jb), PJ_SUCCESS);
    pjmedia_jbuf_get_state(jb, &st);
    EXPECT_EQ(st.size, 0u);
    EXPECT_EQ(st.prefetch, 3u);
    EXPECT_EQ(pjmedia_jbuf_destroy(jb), PJ_SUCCESS);
}

TEST(Jbuf, TheDelayShownIsWhatWaitsAfterReadsOnAverageNotOneLookAtTheCount)
{
    // Packets of 20 ms arrive in pairs every second read: after the reads one frame
    // waits, then none, so the buffer adds 10 ms on average, whenever it is asked.
    Script s;
    pjmedia_jbuf* jb = s.Jb();
    char buf[16] = {};
    pj_size_t size = 0;
    char type = 0;
    pjmedia_jb_state st{};
    for (int seq = 0; seq < 400; seq += 2) {
        pjmedia_jbuf_put_frame3(jb, "x", 1, 0, seq, 0, nullptr);
        pjmedia_jbuf_put_frame3(jb, "x", 1, 0, seq + 1, 0, nullptr);
        if (seq > 300) {  // just after a pair came in
            ASSERT_EQ(pjmedia_jbuf_get_state(jb, &st), PJ_SUCCESS);
            EXPECT_NEAR(st.avg_delay, 10, 3) << "held " << st.size;
        }
        pjmedia_jbuf_get_frame3(jb, buf, &size, &type, nullptr, nullptr, nullptr);
        pjmedia_jbuf_get_frame3(jb, buf, &size, &type, nullptr, nullptr, nullptr);
        EXPECT_EQ(type, seq < 2 ? type : PJMEDIA_JB_NORMAL_FRAME);
    }
    ASSERT_EQ(pjmedia_jbuf_get_state(jb, &st), PJ_SUCCESS);  // and just after the pair went
    EXPECT_EQ(st.size, 0u);
    EXPECT_NEAR(st.avg_delay, 10, 3);
}

}  // namespace

namespace {

// A link with normal jitter (sigma 30 ms around 50 ms), 3 % loss and 1 % reordering,
// replayed through the buffer read every 20 ms of the simulated clock: what is
// concealed stays near what the link lost, and the delay the buffer adds stays
// under the link's 97th-percentile delay plus a frame.
TEST(Jbuf, AJitteryLinkCostsLittleMoreThanItsOwnLosses)
{
    for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        SCOPED_TRACE(seed);
        const PjTest::JitterTrace t = PjTest::MakeJitterTrace(seed, 3000);
        Script s;
        pjmedia_jbuf* jb = s.Jb();
        const PjTest::ReplayFigures f = PjTest::ReplayTrace(
            t, [&](unsigned seq) { pjmedia_jbuf_put_frame3(jb, "x", 1, 0, int(seq), seq * 160, nullptr); },
            [&] {
                char buf[16];
                char type = 0;
                int seq = -1;
                pjmedia_jbuf_get_frame3(jb, buf, nullptr, &type, nullptr, nullptr, &seq);
                return type == PJMEDIA_JB_NORMAL_FRAME ? seq : -1;
            });
        std::printf("seed %u: lost %u, concealed %u, late %u, added %.1f ms (97th percentile %.1f ms)\n", seed, t.lost,
                    f.concealed, f.lateDiscarded, f.meanAddedMs, t.p97DelayMs);
        EXPECT_LE(f.concealed, t.lost * 6 / 5);
        EXPECT_LE(f.meanAddedMs, t.p97DelayMs + t.frameMs);
    }
}

}  // namespace
