/*
 * Tests HvProto by wiring an answering and an asking endpoint back to back. Each send function
 * appends to a queue, and nothing moves until Deliver or a direct PutData feeds the bytes to the
 * other side, so a test can inspect, join or replace them first. Handlers record what they got,
 * and the captured log shows what was written on the way.
 */
#include <gtest/gtest.h>

#include "HvProtocol/HvProto.h"
#include "HvProtocol/tests/TestTypes.h"
#include "KtLogV2/tests/LogTestRoot.h"
#include "TestSupport/Fatal.h"
#include "TestSupport/FatalAssertion.h"

using namespace HvProtocol;
using namespace HvProtocolTest;

namespace {

using Proto = HvProto<1, ReqList, RespList>;

// An answering endpoint and an asking one, wired back to back through byte queues.
struct Pair
{
    // Members are initialised in this order, so the log and the queues exist before the endpoints
    // that use them. The endpoints' lambdas capture this, so a Pair must stay where it was built.
    KtLogV2::TestSupport::CapturingRoot log;
    std::vector<Utils::ByteArray> toAsker, toAnswerer;
    std::vector<std::string> got; // "<context>:<value>" in dispatch order
    bool defaultResult = true;

    KtLogV2::Log ansLog{log.R(), "ans"};
    KtLogV2::Log askLog{log.R(), "ask"};
    Proto answerer{true, ansLog, [this](const Utils::ByteArray& b) { toAsker.push_back(b); },
                   [this](const Packet& p) { return Record("default", p); }};
    Proto asker{false, askLog, [this](const Utils::ByteArray& b) { toAnswerer.push_back(b); },
                [this](const Packet& p) { return Record("asker", p); }};

    bool Record(const std::string& ctx, const Packet& p)
    {
        if (auto i = p.As<ReqInt>()) got.push_back(ctx + ":" + std::to_string(i->m_v));
        else if (auto t = p.As<ReqText>()) got.push_back(ctx + ":" + t->m_text);
        else if (auto l = p.As<RespLevel>()) got.push_back(ctx + ":level" + std::to_string(l->m_level));
        // Only the answerer's default handler can refuse, and it does so when defaultResult is
        // false.
        return ctx != "default" || defaultResult;
    }
    // One round, requests first: what the answerer sends while handling them still reaches the
    // asker in the same call.
    void Deliver()
    {
        for (auto& b : toAnswerer) answerer.PutData(b);
        toAnswerer.clear();
        for (auto& b : toAsker) asker.PutData(b);
        toAsker.clear();
    }
    std::vector<std::string> Lines(const std::string& path) const
    {
        std::vector<std::string> res;
        for (const auto& l : log.Lines())
            if (l.find("|" + path + "|") != std::string::npos) res.push_back(l);
        return res;
    }
};

} // namespace

TEST(HvProto, RequestsAndAnswersTravelInOrderWithTheirFlags)
{
    Pair p;
    p.asker.Send(0, 7, ReqInt(1));
    p.asker.Send(0, 0, ReqText("two"));
    p.asker.Send(0, 0, ReqInt(3));
    ASSERT_EQ(3u, p.toAnswerer.size());
    EXPECT_EQ(1, p.toAnswerer[0][0]); // isRequest
    EXPECT_EQ(0, p.toAnswerer[0][1]); // silent
    EXPECT_EQ(7u, ReadHeaderFields(p.toAnswerer[0].Data()).contextToReply);

    // All three in one chunk: three calls, in order, within one PutData.
    p.answerer.PutData(Concat(p.toAnswerer));
    p.toAnswerer.clear();
    EXPECT_EQ((std::vector<std::string>{"default:1", "default:two", "default:3"}), p.got);

    RespLevel level;
    level.m_level = 9;
    p.answerer.Send(0, 0, level);
    ASSERT_EQ(1u, p.toAsker.size());
    EXPECT_EQ(0, p.toAsker[0][0]);
    EXPECT_EQ(1, p.toAsker[0][1]); // the silent entry
    EXPECT_EQ(1, ReadHeaderFields(p.toAsker[0].Data()).cmd);
    p.Deliver();
    EXPECT_EQ("asker:level9", p.got.back());
}

TEST(HvProto, LogsSentAndDispatchedPacketsButNotSilentOnes)
{
    Pair p;
    p.log.Clear();
    p.asker.Send(0, 0, ReqInt(5));
    p.Deliver();
    // RespLevel is registered as silent, so neither side logs it and only the two request records
    // are expected.
    RespLevel level;
    p.answerer.Send(0, 0, level);
    p.Deliver();
    // With every level on, the packet tag's records carry the dump.
    EXPECT_EQ((std::vector<std::string>{
                  "Info|R.ask.proto|Sending PACKET req cmd = 0 [ReqInt] contextToDispatch = 0 contextToReply = 0 "
                  "ver = 1 data[2] {03 05}",
                  "Packet|R.ans.proto|Dispatch to 'default'[0]; PACKET req cmd = 0 [ReqInt] contextToDispatch = 0 "
                  "contextToReply = 0 ver = 1 data[2] {03 05}"}),
              p.log.Lines());

    // Without the packet tag: Info records without the dump; secret payloads never dumped.
    p.log.R().SetLevel(KtLogV2::LevelMaskFromLevel(7), true);
    p.log.Clear();
    p.asker.Send(0, 0, ReqText("a=crypto:1 X inline:KEY"));
    p.Deliver();
    for (const auto& l : p.log.Lines()) EXPECT_EQ(std::string::npos, l.find("{")) << l;
    // Level 16 turns the packet tag back on. The dump is now asked for, but the list entry of
    // ReqText hides it on both sides.
    p.log.R().SetLevel(KtLogV2::LevelMaskFromLevel(16), true);
    p.log.Clear();
    p.asker.Send(0, 0, ReqText("a=crypto:1 X inline:KEY"));
    p.Deliver();
    ASSERT_EQ(2u, p.log.Lines().size());
    for (const auto& l : p.log.Lines()) EXPECT_NE(std::string::npos, l.find("{hidden}")) << l;
}

TEST(HvProto, ContextsLatestFirstWithFallbackToDefault)
{
    Pair p;
    std::vector<std::string> seen;
    bool firstTakes = true;
    auto handler = [&](const char* name, bool* takes) {
        return [&seen, name, takes](const Packet& pk) {
            seen.push_back(std::string(name) + ":" + std::to_string(pk.As<ReqInt>()->m_v));
            // A null takes means that the handler accepts every packet.
            return takes ? *takes : true;
        };
    };
    // Declared after the Pair, so it is destroyed and unregistered before the answerer it refers
    // to.
    Context first(p.answerer, 5, "first", handler("first", &firstTakes));
    {
        Context second(p.answerer, 5, "second", handler("second", nullptr));
        p.asker.Send(5, 0, ReqInt(1));
        p.Deliver();
    }
    p.asker.Send(5, 0, ReqInt(2));  // the later one is gone: the earlier takes it
    p.asker.Send(-3, 0, ReqInt(3)); // no such context: default
    p.Deliver();
    firstTakes = false;
    p.log.Clear();
    p.asker.Send(5, 0, ReqInt(4)); // refused: default gets it, with a warning
    p.Deliver();
    // The first context sees packet 4 too: it records the value before refusing, and then the
    // default handler gets the same packet.
    EXPECT_EQ((std::vector<std::string>{"second:1", "first:2", "first:4"}), seen);
    EXPECT_EQ((std::vector<std::string>{"default:3", "default:4"}), p.got);
    auto warnings = p.Lines("R.ans.proto");
    EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                        "Warning|R.ans.proto|Packet was not dispatched, try with default handler"),
              warnings.end());
}

TEST(HvProto, BadPacketIsSkippedAndBrokenStreamThrows)
{
    Pair p;
    p.log.Clear();
    // Version 3 against the endpoint's 1. That check fails before the type is looked up, so the
    // expected text has no type name in brackets.
    Utils::ByteArray bad = RawPacket(Header(true, 0, 3), {3, 1});
    Utils::ByteArray good = MakePacket(Header(true, 0), ReqInt(8));
    // Both packets go in as one chunk, to show that a refused one is consumed whole and the next
    // is still found at its header.
    p.answerer.PutData(Concat({bad, good}));
    EXPECT_EQ((std::vector<std::string>{"default:8"}), p.got);
    bool logged = false;
    for (const auto& l : p.log.Lines())
        logged = logged || l.rfind("Error|R.ans.proto|Packet skipped: Bad incoming packet PACKET req cmd = 0 "
                                   "contextToDispatch = 0 contextToReply = 0 ver = 3 data[2] {03 01}; Bad version 3",
                                   0) == 0;
    EXPECT_TRUE(logged);

    // The CRC is valid here; the size above the limit alone breaks the stream, before any payload
    // arrives.
    EXPECT_THROW(p.answerer.PutData(SerializeStreamHeader(Header(true, 0), 0xFFFFFFFFu)), BrokenStream);
    p.answerer.PutData(good); // ignored from now on
    EXPECT_EQ(1u, p.got.size());
}

TEST(HvProtoDeath, PacketNobodyTakesAndUnknownSendType)
{
    // EXPECT_EXIT runs its statement in a child process, so each Pair is built inside it. Context
    // 0 is already the default, so a refusal there gets no second try and the assertion in
    // Dispatch fires.
    EXPECT_EXIT(
        {
            Pair p;
            p.defaultResult = false;
            p.asker.Send(0, 0, ReqInt(1));
            p.Deliver();
        },
        testing::ExitedWithCode(3), ::TestSupport::FatalAssertion("ok", "HvProto.h", "Dispatch"));
    // Send halts before it encodes anything, and the message carries the raw type name instead of
    // the short one used in packet records.
    EXPECT_EXIT(
        {
            Pair p;
            p.answerer.Send(0, 0, ReqText("x")); // not in the answer list
        },
        testing::ExitedWithCode(3),
            ::TestSupport::FatalText("Sending bad packet with type N14HvProtocolTest7ReqTextE"));
}
