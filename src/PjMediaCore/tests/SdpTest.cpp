// SDP parsing and printing, and stream information from SDP pairs.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CoreFixture.h"

namespace {

// Puts SDP text through the pjmedia parser, printer and attribute readers, then derives stream
// settings from pairs of descriptions. Text enters through Parse, which hands the parser the
// fixture's m_pool, and comes back through Print, so most round trips are compared as strings. The
// stream tests build short descriptions with Sdp1, parse a local and a remote one, and pass them
// in that order to pjmedia_stream_info_from_sdp together with m_endpt. The order matters: payload
// types for receiving are expected from the local side, those for sending from the remote side.
// Most tests are tables of rows, so a new case is usually a new row.
class Sdp : public PjTest::CodecFixture
{
protected:
    // The parser takes a writable buffer, so it works on a private copy. That copy dies on return
    // while callers go on reading the session, so the session must not keep pointers into the text
    // it was parsed from.
    pj_status_t Parse(const std::string& text, pjmedia_sdp_session** s)
    {
        std::string copy = text;
        const pj_status_t st = pjmedia_sdp_parse(m_pool, copy.data(), copy.size(), s);
        // This runs for failed parses too, so malformed input must also come back unchanged. It is
        // a non-fatal check, and the status still reaches the caller.
        EXPECT_EQ(copy, text) << "the parser changed its input";
        return st;
    }
    // Uses the returned length rather than a terminator to build the string. A negative result, as
    // for text that does not fit the 8192 bytes, becomes an empty string.
    static std::string Print(const pjmedia_sdp_session* s)
    {
        char buf[8192];
        const int n = pjmedia_sdp_print(s, buf, sizeof(buf));
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    }
};

// The lines stand in the order the printer writes them, since the test below compares its output
// with this text byte for byte. The audio section has its own c= address, different from the
// session's, so a mix-up of the two levels shows. Two formats carry rtpmap and fmtp lines, which
// makes the lookup by payload type matter.
const char* const kOffer =
    "v=0\r\n"
    "o=- 3912345678901234567 2 IN IP4 192.168.1.10\r\n"
    "s=softphone\r\n"
    "c=IN IP4 192.168.1.10\r\n"
    "b=AS:84\r\n"
    "t=0 0\r\n"
    "a=tool:test\r\n"
    "m=audio 4000 RTP/AVP 106 0 8 9 101\r\n"
    "c=IN IP4 10.0.0.5/127\r\n"
    "a=rtpmap:106 opus/48000/2\r\n"
    "a=fmtp:106 useinbandfec=1; maxplaybackrate=16000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-16\r\n"
    "a=ptime:20\r\n"
    "a=sendrecv\r\n"
    "a=rtcp:4005 IN IP4 10.0.0.6\r\n"
    "a=ssrc:12345 cname:abc@host\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "a=rtpmap:96 VP8/90000\r\n";

TEST_F(Sdp, ParsesTheModelAndPrintsItBack)
{
    pjmedia_sdp_session* s = nullptr;
    // Fatal on failure, because everything below dereferences the session.
    ASSERT_EQ(Parse(kOffer, &s), PJ_SUCCESS);
    // The id is about 3.9e18, far above the 32-bit limit of about 4.3e9, so it survives only in a
    // 64-bit field.
    EXPECT_EQ(s->origin.id, 3912345678901234567ull);
    EXPECT_EQ(s->origin.version, 2u);
    EXPECT_EQ(pj_strcmp2(&s->name, "softphone"), 0);
    ASSERT_NE(s->conn, nullptr);
    EXPECT_EQ(pj_strcmp2(&s->conn->addr, "192.168.1.10"), 0);
    ASSERT_EQ(s->bandw_count, 1u);
    EXPECT_EQ(s->bandw[0]->value, 84u);
    ASSERT_EQ(s->media_count, 2u);
    const pjmedia_sdp_media* m = s->media[0];
    EXPECT_EQ(m->desc.port, 4000);
    EXPECT_EQ(m->desc.fmt_count, 5u);
    ASSERT_NE(m->conn, nullptr);
    EXPECT_EQ(pj_strcmp2(&m->conn->addr, "10.0.0.5"), 0);
    EXPECT_EQ(m->conn->ttl, 127);
    EXPECT_EQ(pjmedia_sdp_media_get_ptime(s, m), 20);
    EXPECT_EQ(pjmedia_sdp_media_get_dir(s, m), PJMEDIA_DIR_ENCODING_DECODING);
    EXPECT_EQ(pjmedia_sdp_media_get_dir(s, s->media[1]), PJMEDIA_DIR_NONE);  // port 0

    // pj_str wants a non-const pointer; the cast is for that signature only, and the string serves
    // just as a lookup key. As the format argument it selects the attribute whose value starts
    // with 106, so the opus lines are found and not those of 101.
    pj_str_t pt = pj_str(const_cast<char*>("106"));
    pjmedia_sdp_rtpmap r;
    ASSERT_EQ(pjmedia_sdp_attr_get_rtpmap(pjmedia_sdp_media_find_attr2(m, "rtpmap", &pt), &r), PJ_SUCCESS);
    EXPECT_EQ(pj_strcmp2(&r.enc_name, "opus"), 0);
    EXPECT_EQ(r.clock_rate, 48000u);
    // "opus/48000/2" comes apart into name, clock rate and a trailing parameter. The channel count
    // stays text here, hence a string comparison.
    EXPECT_EQ(pj_strcmp2(&r.param, "2"), 0);
    pjmedia_sdp_fmtp f;
    ASSERT_EQ(pjmedia_sdp_attr_get_fmtp(pjmedia_sdp_media_find_attr2(m, "fmtp", &pt), &f), PJ_SUCCESS);
    // All that follows the payload type is kept as one string, inner space included; splitting it
    // into single parameters happens only in the stream information.
    EXPECT_EQ(pj_strcmp2(&f.fmt_param, "useinbandfec=1; maxplaybackrate=16000"), 0);
    pjmedia_sdp_rtcp_attr rtcp;
    // With no format given, the attribute is found by name alone, as rtcp values start with a port
    // and not a payload type.
    ASSERT_EQ(pjmedia_sdp_attr_get_rtcp(pjmedia_sdp_media_find_attr2(m, "rtcp", nullptr), &rtcp), PJ_SUCCESS);
    EXPECT_EQ(rtcp.port, 4005u);
    EXPECT_EQ(pj_strcmp2(&rtcp.addr, "10.0.0.6"), 0);
    pjmedia_sdp_ssrc_attr ssrc;
    ASSERT_EQ(pjmedia_sdp_attr_get_ssrc(pjmedia_sdp_media_find_attr2(m, "ssrc", nullptr), &ssrc), PJ_SUCCESS);
    EXPECT_EQ(ssrc.ssrc, 12345u);
    EXPECT_EQ(pj_strcmp2(&ssrc.cname, "abc@host"), 0);

    // Printed text equals the input here (same order, CRLF); printing the
    // re-parsed print gives the same again.
    const std::string printed = Print(s);
    EXPECT_EQ(printed, kOffer);
    pjmedia_sdp_session* again = nullptr;
    ASSERT_EQ(Parse(printed, &again), PJ_SUCCESS);
    EXPECT_EQ(Print(again), printed);
    // The clone is compared through its printed form, which covers every field the printer writes
    // without listing them here.
    EXPECT_EQ(Print(pjmedia_sdp_session_clone(m_pool, s)), printed);

    // A buffer one byte short of the text gives -1, never a cut SDP.
    std::vector<char> buf(printed.size());
    EXPECT_EQ(pjmedia_sdp_print(s, buf.data(), buf.size() - 1), -1);
    // A buffer of exactly the text's length is enough, so the printer may not demand room for a
    // terminating zero, and the returned count does not include one.
    EXPECT_EQ(pjmedia_sdp_print(s, buf.data(), buf.size()), int(printed.size()));
}

// The input cannot be expected back unchanged here, since line ends are normalised and some lines
// are dropped. What must hold is that the first print parses again and prints the same, so the
// output form is stable.
TEST_F(Sdp, LenientWhereRealPeersDiffer)
{
    // LF line ends, no final newline, extra spaces, lines the model ignores.
    const std::string text =
        "v=0\no=user 1 1 IN IP4 1.2.3.4\ns=\ni=info\nt=0 0\nk=prompt\nm=audio 5000/2 RTP/AVP 0\n"
        "c=IN IP4 1.2.3.4\nb=TIAS:64000\na=recvonly";
    pjmedia_sdp_session* s = nullptr;
    ASSERT_EQ(Parse(text, &s), PJ_SUCCESS);
    // In "5000/2" the number after the slash is the port count, not part of the port.
    EXPECT_EQ(s->media[0]->desc.port_count, 2u);
    // The direction stands on the last line, which has no newline, so this also checks that an
    // unterminated final line is read. Receiving only means decoding only, seen from the owner of
    // the SDP.
    EXPECT_EQ(pjmedia_sdp_media_get_dir(s, s->media[0]), PJMEDIA_DIR_DECODING);
    pjmedia_sdp_session* again = nullptr;
    ASSERT_EQ(Parse(Print(s), &again), PJ_SUCCESS);
    EXPECT_EQ(Print(again), Print(s));
}

TEST_F(Sdp, MalformedTextGivesAnErrorStatus)
{
    // The smallest text the rows build on. Where a row appends a line to it, the expected status
    // can only come from that line; the rows written out in full drop, reorder or spoil one of
    // these four instead.
    const std::string ok = "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\ns=-\r\nt=0 0\r\n";
    // The format list is left without its line end so that the loop below can append to it; its
    // row adds the CRLF. The extra attributes follow an m= line and therefore count against the
    // media's limit, not the session's.
    std::string manyMedia = ok, manyAttrs = ok + "m=audio 1 RTP/AVP 0\r\n", manyFmt = ok + "m=audio 1 RTP/AVP";
    // Each of the three loops goes one past its limit, the smallest count that must be refused.
    for (int i = 0; i < PJMEDIA_MAX_SDP_MEDIA + 1; ++i) manyMedia += "m=audio 1 RTP/AVP 0\r\n";
    for (int i = 0; i < PJMEDIA_MAX_SDP_ATTR + 1; ++i) manyAttrs += "a=x" + std::to_string(i) + "\r\n";
    for (int i = 0; i < PJMEDIA_MAX_SDP_FMT + 1; ++i) manyFmt += " 0";
    // Several rows sit just outside a numeric range. The 21-digit origin id exceeds the 64-bit
    // maximum of 18446744073709551615, a ttl of 999 does not fit 0 to 255, and port 70000 is above
    // 65535. "M=" is refused because SDP type letters are case-sensitive.
    const struct {
        std::string text;
        pj_status_t status;
    } cases[] = {
        {"", PJMEDIA_SDP_EINSDP},
        {"o=- 1 1 IN IP4 1.2.3.4\r\nv=0\r\n", PJMEDIA_SDP_EINVER},
        {"v=1\r\n", PJMEDIA_SDP_EINVER},
        {"v=0\r\ns=-\r\nt=0 0\r\n", PJMEDIA_SDP_EINORIGIN},
        {"v=0\r\no=- 1 IN IP4 1.2.3.4\r\ns=-\r\nt=0 0\r\n", PJMEDIA_SDP_EINORIGIN},
        {"v=0\r\no=- x 1 IN IP4 1.2.3.4\r\ns=-\r\nt=0 0\r\n", PJMEDIA_SDP_EINORIGIN},
        {"v=0\r\no=- 123456789012345678901 1 IN IP4 1.2.3.4\r\ns=-\r\nt=0 0\r\n", PJMEDIA_SDP_EINORIGIN},
        {"v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nt=0 0\r\n", PJMEDIA_SDP_EINNAME},
        {"v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\ns=-\r\n", PJMEDIA_SDP_EINTIME},
        {ok + "t=0\r\n", PJMEDIA_SDP_EINTIME},
        {ok + "c=IN IP4\r\n", PJMEDIA_SDP_EINCONN},
        {ok + "c=IN IP4 1.2.3.4/999\r\n", PJMEDIA_SDP_EINCONN},
        {ok + "b=AS\r\n", PJMEDIA_SDP_EINSDP},
        {ok + "m=audio\r\n", PJMEDIA_SDP_EINMEDIA},
        {ok + "m=audio 70000 RTP/AVP 0\r\n", PJMEDIA_SDP_EINMEDIA},
        {ok + "m=audio 4000 RTP/AVP\r\n", PJMEDIA_SDP_ENOFMT},
        {ok + "a=\r\n", PJMEDIA_SDP_EINATTR},
        {ok + "a=:x\r\n", PJMEDIA_SDP_EINATTR},
        {ok + "x\r\n", PJMEDIA_SDP_EINSDP},
        {ok + "M=audio 1 RTP/AVP 0\r\n", PJMEDIA_SDP_EINSDP},
        {ok + "=x\r\n", PJMEDIA_SDP_EINSDP},
        {manyMedia, PJMEDIA_SDP_ETOOMANY},
        {manyAttrs, PJMEDIA_SDP_ETOOMANY},
        {manyFmt + "\r\n", PJMEDIA_SDP_ETOOMANY},
    };
    for (const auto& c : cases) {
        // Starts as a non-null dummy that is never dereferenced. If the parser left the output
        // alone on failure, the null check below would fail, so callers can rely on the pointer
        // being cleared.
        pjmedia_sdp_session* s = reinterpret_cast<pjmedia_sdp_session*>(1);
        // The message is cut to 120 characters because the rows that exceed a limit are very long.
        EXPECT_EQ(Parse(c.text, &s), c.status) << c.text.substr(0, 120);
        EXPECT_EQ(s, nullptr);
    }
    // Attribute field parsers.
    const struct {
        // These values fail in the field readers: a missing clock rate, a rate of 0, a payload
        // type of 200 where RTP has 7 bits and so at most 127, ports 0 and 70000, and an address
        // type with no address after it.
        const char* name;
        const char* value;
    } badAttrs[] = {{"rtpmap", "96"}, {"rtpmap", "96 opus"}, {"rtpmap", "x opus/48000"}, {"rtpmap", "96 opus/0"},
                    {"rtpmap", "200 opus/48000"}, {"rtcp", "0"}, {"rtcp", "70000"}, {"rtcp", "5000 IN IP4"},
                    {"fmtp", ""}};
    for (const auto& b : badAttrs) {
        // The attribute is built by hand and only points at the row's literals, so the readers are
        // tested without the session parser in front of them.
        pjmedia_sdp_attr a{pj_str(const_cast<char*>(b.name)), pj_str(const_cast<char*>(b.value))};
        pjmedia_sdp_rtpmap r;
        pjmedia_sdp_rtcp_attr rc;
        pjmedia_sdp_fmtp f;
        // Any name other than rtpmap and rtcp falls through to the fmtp reader, so rows for a
        // further attribute need their own branch here.
        const pj_status_t st = std::string(b.name) == "rtpmap" ? pjmedia_sdp_attr_get_rtpmap(&a, &r)
                               : std::string(b.name) == "rtcp" ? pjmedia_sdp_attr_get_rtcp(&a, &rc)
                                                               : pjmedia_sdp_attr_get_fmtp(&a, &f);
        // Only failure is required, not a particular status, unlike the table above.
        EXPECT_NE(st, PJ_SUCCESS) << b.name << ":" << b.value;
    }
}

// ---------------------------------------------------------------- stream info
std::string Sdp1(const std::string& conn, const std::string& media, const std::string& attrs,
                 const std::string& sessionAttrs = "")
{
    // Position decides scope. conn and sessionAttrs come before the first m= line and hold for the
    // session, while attrs follows the media text and belongs to its last m= line. An empty conn
    // yields a description with no session c= line, and a c= passed in attrs overrides the
    // session's for that media.
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\n" + conn + "t=0 0\r\n" + sessionAttrs + media + attrs;
}

// One local and remote pair with the stream settings expected from it. Rows for refusals stop
// after status; the remaining fields are then zero or null and must not be read.
struct InfoCase {
    const char* what;
    std::string local, remote;
    pj_status_t status;
    const char* codec;  // "name/rate/channels" of si.fmt
    // Each direction uses the number its receiver assigned. With speex as 97 locally and 120
    // remotely, we receive 97 and send 120.
    unsigned rxPt, txPt;
    // Payload types for telephone-event, with -1 where that side lists none. An entry matching the
    // codec's RTP clock wins: for L16/48000 the local 100 and remote 103 are taken, not the 8000
    // Hz ones. Without a match the first entry is used, as with 110 beside PCMU.
    int rxEv, txEv;
    pjmedia_dir dir;
    const char* remRtp;
    // Defaults to the RTP port plus one, so 5000 gives 5001. An a=rtcp line replaces the port, and
    // the address too if it names one.
    const char* remRtcp;
    // Packet time divided by the codec's 20 ms frame: a remote ptime of 40 gives 2. A ptime of 60
    // under a maxptime of 40 is cut to 40 first and also gives 2, not 3.
    unsigned frmPerPkt;
};

TEST_F(Sdp, StreamInformationFromSdpPairs)
{
    // The two sides have different addresses, so a result taken from the local description by
    // mistake cannot match.
    const std::string c1 = "c=IN IP4 10.0.0.1\r\n", c2 = "c=IN IP4 10.0.0.2\r\n";
    // The local order of formats decides the codec: local "101 8 0" against remote "0 8" gives 8,
    // since 101 is an event type and 8 comes before 0 locally.
    const InfoCase cases[] = {
        {"static PCMU", Sdp1(c1, "m=audio 4000 RTP/AVP 0 101\r\n", "a=rtpmap:101 telephone-event/8000\r\n"),
         Sdp1(c2, "m=audio 5000 RTP/AVP 0 101\r\n", "a=rtpmap:101 telephone-event/8000\r\n"), PJ_SUCCESS,
         "PCMU/8000/1", 0, 0, 101, 101, PJMEDIA_DIR_ENCODING_DECODING, "10.0.0.2:5000", "10.0.0.2:5001", 1},
        {"first local non-event format", Sdp1(c1, "m=audio 4000 RTP/AVP 101 8 0\r\n", "a=rtpmap:101 telephone-event/8000\r\n"),
         Sdp1(c2, "m=audio 5000 RTP/AVP 0 8\r\n", ""), PJ_SUCCESS, "PCMA/8000/1", 8, 8, 101, -1,
         PJMEDIA_DIR_ENCODING_DECODING, "10.0.0.2:5000", "10.0.0.2:5001", 1},
        {"dynamic speex sent with the remote type",
         Sdp1(c1, "m=audio 4000 RTP/AVP 97\r\n", "a=rtpmap:97 speex/16000\r\n"),
         Sdp1(c2, "m=audio 5000 RTP/AVP 120\r\n", "a=rtpmap:120 SPEEX/16000\r\n"), PJ_SUCCESS, "speex/16000/1", 97,
         120, -1, -1, PJMEDIA_DIR_ENCODING_DECODING, "10.0.0.2:5000", "10.0.0.2:5001", 1},
        {"G722 at RTP clock 8000", Sdp1(c1, "m=audio 4000 RTP/AVP 9\r\n", "a=rtpmap:9 G722/8000\r\n"),
         Sdp1(c2, "m=audio 5000 RTP/AVP 9\r\n", ""), PJ_SUCCESS, "G722/16000/1", 9, 9, -1, -1,
         PJMEDIA_DIR_ENCODING_DECODING, "10.0.0.2:5000", "10.0.0.2:5001", 1},
        {"telephone-event at 48000 chosen by clock",
         Sdp1(c1, "m=audio 4000 RTP/AVP 116 100 101\r\n",
              "a=rtpmap:116 L16/48000\r\na=rtpmap:100 telephone-event/48000\r\na=rtpmap:101 telephone-event/8000\r\n"),
         Sdp1(c2, "m=audio 5000 RTP/AVP 118 102 103\r\n",
              "a=rtpmap:118 L16/48000\r\na=rtpmap:102 telephone-event/8000\r\na=rtpmap:103 telephone-event/48000\r\n"),
         PJ_SUCCESS, "L16/48000/1", 116, 118, 100, 103, PJMEDIA_DIR_ENCODING_DECODING, "10.0.0.2:5000", "10.0.0.2:5001", 1},
        {"telephone-event of another clock: the first", Sdp1(c1, "m=audio 4000 RTP/AVP 0\r\n", ""),
         Sdp1(c2, "m=audio 5000 RTP/AVP 0 110\r\n", "a=rtpmap:110 telephone-event/48000\r\n"), PJ_SUCCESS,
         "PCMU/8000/1", 0, 0, -1, 110, PJMEDIA_DIR_ENCODING_DECODING, "10.0.0.2:5000", "10.0.0.2:5001", 1},
        {"sendonly", Sdp1(c1, "m=audio 4000 RTP/AVP 0\r\n", "a=sendonly\r\n"), Sdp1(c2, "m=audio 5000 RTP/AVP 0\r\n", "a=recvonly\r\n"),
         PJ_SUCCESS, "PCMU/8000/1", 0, 0, -1, -1, PJMEDIA_DIR_ENCODING, "10.0.0.2:5000", "10.0.0.2:5001", 1},
        {"recvonly at session level", Sdp1(c1, "m=audio 4000 RTP/AVP 0\r\n", "", "a=recvonly\r\n"),
         Sdp1(c2, "m=audio 5000 RTP/AVP 0\r\n", ""), PJ_SUCCESS, "PCMU/8000/1", 0, 0, -1, -1, PJMEDIA_DIR_DECODING,
         "10.0.0.2:5000", "10.0.0.2:5001", 1},
        {"inactive", Sdp1(c1, "m=audio 4000 RTP/AVP 0\r\n", "a=inactive\r\n"), Sdp1(c2, "m=audio 5000 RTP/AVP 0\r\n", ""),
         PJ_SUCCESS, "PCMU/8000/1", 0, 0, -1, -1, PJMEDIA_DIR_NONE, "10.0.0.2:5000", "10.0.0.2:5001", 1},
        {"local port 0", Sdp1(c1, "m=audio 0 RTP/AVP 0\r\n", ""), Sdp1(c2, "m=audio 5000 RTP/AVP 0\r\n", ""),
         PJ_SUCCESS, "PCMU/8000/1", 0, 0, -1, -1, PJMEDIA_DIR_NONE, "10.0.0.2:5000", "10.0.0.2:5001", 1},
        {"a=rtcp with port only", Sdp1(c1, "m=audio 4000 RTP/AVP 0\r\n", ""),
         Sdp1(c2, "m=audio 5000 RTP/AVP 0\r\n", "a=rtcp:6001\r\n"), PJ_SUCCESS, "PCMU/8000/1", 0, 0, -1, -1,
         PJMEDIA_DIR_ENCODING_DECODING, "10.0.0.2:5000", "10.0.0.2:6001", 1},
        {"a=rtcp with address", Sdp1(c1, "m=audio 4000 RTP/AVP 0\r\n", ""),
         Sdp1(c2, "m=audio 5000 RTP/AVP 0\r\n", "a=rtcp:6001 IN IP4 10.9.9.9\r\n"), PJ_SUCCESS, "PCMU/8000/1", 0, 0,
         -1, -1, PJMEDIA_DIR_ENCODING_DECODING, "10.0.0.2:5000", "10.9.9.9:6001", 1},
        {"media c= over session c=", Sdp1(c1, "m=audio 4000 RTP/AVP 0\r\n", ""),
         Sdp1(c2, "m=audio 5000 RTP/AVP 0\r\n", "c=IN IP4 10.7.7.7\r\n"), PJ_SUCCESS, "PCMU/8000/1", 0, 0, -1, -1,
         PJMEDIA_DIR_ENCODING_DECODING, "10.7.7.7:5000", "10.7.7.7:5001", 1},
        {"remote ptime 40: two frames per packet", Sdp1(c1, "m=audio 4000 RTP/AVP 8\r\n", "a=ptime:20\r\n"),
         Sdp1(c2, "m=audio 5000 RTP/AVP 8\r\n", "a=ptime:40\r\n"), PJ_SUCCESS, "PCMA/8000/1", 8, 8, -1, -1,
         PJMEDIA_DIR_ENCODING_DECODING, "10.0.0.2:5000", "10.0.0.2:5001", 2},
        {"ptime 60 capped by maxptime 40", Sdp1(c1, "m=audio 4000 RTP/AVP 8\r\n", ""),
         Sdp1(c2, "m=audio 5000 RTP/AVP 8\r\n", "a=ptime:60\r\na=maxptime:40\r\n"), PJ_SUCCESS, "PCMA/8000/1", 8, 8,
         -1, -1, PJMEDIA_DIR_ENCODING_DECODING, "10.0.0.2:5000", "10.0.0.2:5001", 2},
        {"second m= line ignored", Sdp1(c1, "m=audio 4000 RTP/AVP 0\r\nm=video 4002 RTP/AVP 96\r\n", ""),
         Sdp1(c2, "m=audio 5000 RTP/AVP 0\r\nm=video 0 RTP/AVP 96\r\n", ""), PJ_SUCCESS, "PCMU/8000/1", 0, 0, -1, -1,
         PJMEDIA_DIR_ENCODING_DECODING, "10.0.0.2:5000", "10.0.0.2:5001", 1},
        {"AVPF with AVP", Sdp1(c1, "m=audio 4000 RTP/AVPF 0\r\n", ""), Sdp1(c2, "m=audio 5000 RTP/AVP 0\r\n", ""),
         PJ_SUCCESS, "PCMU/8000/1", 0, 0, -1, -1, PJMEDIA_DIR_ENCODING_DECODING, "10.0.0.2:5000", "10.0.0.2:5001", 1},
        // Refusals.
        {"remote SAVP", Sdp1(c1, "m=audio 4000 RTP/AVP 0\r\n", ""),
         Sdp1(c2, "m=audio 5000 RTP/SAVP 0\r\n", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:secret\r\n"),
         PJMEDIA_ESRTPNOTSUP},
        {"local SAVPF", Sdp1(c1, "m=audio 4000 RTP/SAVPF 0\r\n", ""), Sdp1(c2, "m=audio 5000 RTP/AVP 0\r\n", ""),
         PJMEDIA_ESRTPNOTSUP},
        {"transport not RTP", Sdp1(c1, "m=audio 4000 RTP/AVP 0\r\n", ""), Sdp1(c2, "m=audio 5000 udp 0\r\n", ""),
         PJMEDIA_EINVANSTP},
        {"no c= at all", Sdp1(c1, "m=audio 4000 RTP/AVP 0\r\n", ""), Sdp1("", "m=audio 5000 RTP/AVP 0\r\n", ""),
         PJMEDIA_SDP_EMISSINGCONN},
        {"host name", Sdp1(c1, "m=audio 4000 RTP/AVP 0\r\n", ""),
         Sdp1("c=IN IP4 example.org\r\n", "m=audio 5000 RTP/AVP 0\r\n", ""), PJMEDIA_EINVALIDIP},
        {"no common codec", Sdp1(c1, "m=audio 4000 RTP/AVP 0\r\n", ""), Sdp1(c2, "m=audio 5000 RTP/AVP 8\r\n", ""),
         PJMEDIA_ENOTCOMPATIBLE},
        {"only telephone-event", Sdp1(c1, "m=audio 4000 RTP/AVP 101\r\n", "a=rtpmap:101 telephone-event/8000\r\n"),
         Sdp1(c2, "m=audio 5000 RTP/AVP 101\r\n", "a=rtpmap:101 telephone-event/8000\r\n"), PJMEDIA_ENOTCOMPATIBLE},
        {"dynamic without rtpmap", Sdp1(c1, "m=audio 4000 RTP/AVP 97\r\n", ""),
         Sdp1(c2, "m=audio 5000 RTP/AVP 97\r\n", ""), PJMEDIA_EMISSINGRTPMAP},
        {"codec not registered", Sdp1(c1, "m=audio 4000 RTP/AVP 96\r\n", "a=rtpmap:96 AMR/8000\r\n"),
         Sdp1(c2, "m=audio 5000 RTP/AVP 96\r\n", "a=rtpmap:96 AMR/8000\r\n"), PJMEDIA_CODEC_EUNSUP},
        {"video", Sdp1(c1, "m=video 4000 RTP/AVP 96\r\n", "a=rtpmap:96 VP8/90000\r\n"),
         Sdp1(c2, "m=video 5000 RTP/AVP 96\r\n", "a=rtpmap:96 VP8/90000\r\n"), PJMEDIA_EINVALIMEDIATYPE},
    };
    for (const InfoCase& c : cases) {
        SCOPED_TRACE(c.what);
        pjmedia_sdp_session *l = nullptr, *r = nullptr;
        // Both texts must parse even in the refusal rows, so that the status under test comes from
        // combining the two sides and not from the parser.
        ASSERT_EQ(Parse(c.local, &l), PJ_SUCCESS);
        ASSERT_EQ(Parse(c.remote, &r), PJ_SUCCESS);
        pjmedia_stream_info si;
        ASSERT_EQ(pjmedia_stream_info_from_sdp(&si, m_pool, m_endpt, l, r, 0), c.status);
        // After a refusal neither si nor the row's remaining fields hold anything to compare.
        if (c.status != PJ_SUCCESS) continue;
        char id[64];
        // The id shows the codec's sampling rate, which for G722 is 16000 although its rtpmap says
        // 8000.
        EXPECT_STREQ(pjmedia_codec_info_to_id(&si.fmt, id, sizeof(id)), c.codec);
        EXPECT_EQ(si.rx_pt, c.rxPt);
        EXPECT_EQ(si.fmt.pt, c.rxPt);
        EXPECT_EQ(si.tx_pt, c.txPt);
        EXPECT_EQ(si.rx_event_pt, c.rxEv);
        EXPECT_EQ(si.tx_event_pt, c.txEv);
        EXPECT_EQ(si.dir, c.dir);
        char a[64];
        // The last argument asks for the port to be printed as well. The buffer is reused by the
        // next check, which works because each comparison is done before the following call.
        EXPECT_STREQ(pj_sockaddr_print(&si.rem_addr, a, sizeof(a), 1), c.remRtp);
        EXPECT_STREQ(pj_sockaddr_print(&si.rem_rtcp, a, sizeof(a), 1), c.remRtcp);
        ASSERT_NE(si.param, nullptr);
        EXPECT_EQ(si.param->setting.frm_per_pkt, c.frmPerPkt);
    }
    pjmedia_sdp_session *l = nullptr, *r = nullptr;
    ASSERT_EQ(Parse(cases[0].local, &l), PJ_SUCCESS);
    ASSERT_EQ(Parse(cases[0].remote, &r), PJ_SUCCESS);
    pjmedia_stream_info si;
    // Both descriptions have a single m= line, so index 1 is just past the end and must be
    // refused.
    EXPECT_EQ(pjmedia_stream_info_from_sdp(&si, m_pool, m_endpt, l, r, 1), PJ_EINVAL);  // no such media line
}

// The comfort noise type (RFC 3389) we receive: our own SDP's, static 13 or named CN.
TEST_F(Sdp, ComfortNoiseTypeWeReceive)
{
    const std::string c1 = "c=IN IP4 10.0.0.1\r\n", c2 = "c=IN IP4 10.0.0.2\r\n";
    const struct {
        const char* media;
        const char* attrs;
        // The expected type, or -1 when the local SDP lists none. The telephone-event row makes
        // sure that not just any second format is taken for noise.
        int cn;
    } cases[] = {
        {"0", "", -1},
        {"0 13", "", 13},
        {"0 98", "a=rtpmap:98 CN/8000\r\n", 98},
        {"0 101", "a=rtpmap:101 telephone-event/8000\r\n", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.media);
        pjmedia_sdp_session *l = nullptr, *r = nullptr;
        ASSERT_EQ(Parse(Sdp1(c1, std::string("m=audio 4000 RTP/AVP ") + c.media + "\r\n", c.attrs), &l), PJ_SUCCESS);
        // The remote side never lists a noise type, so 13 and 98 can only come from our own
        // description.
        ASSERT_EQ(Parse(Sdp1(c2, "m=audio 5000 RTP/AVP 0\r\n", ""), &r), PJ_SUCCESS);
        pjmedia_stream_info si;
        ASSERT_EQ(pjmedia_stream_info_from_sdp(&si, m_pool, m_endpt, l, r, 0), PJ_SUCCESS);
        EXPECT_EQ(si.rx_cn_pt, c.cn);
    }
}

TEST_F(Sdp, FmtpGoesBothWaysAndSsrcIsRandom)
{
    const std::string local = Sdp1("c=IN IP4 10.0.0.1\r\n", "m=audio 4000 RTP/AVP 97\r\n",
                                   "a=rtpmap:97 speex/8000\r\na=fmtp:97 mode=4; vbr=off\r\n");
    // Uneven spacing and a parameter without a value are deliberate: " x = y " must be trimmed to
    // name and value, and "flag" must still count as a parameter.
    const std::string remote = Sdp1("c=IN IP4 10.0.0.2\r\n", "m=audio 5000 RTP/AVP 99\r\n",
                                    "a=rtpmap:99 speex/8000\r\na=fmtp:99 mode=any;x = y ;flag\r\n");
    pjmedia_sdp_session *l = nullptr, *r = nullptr;
    ASSERT_EQ(Parse(local, &l), PJ_SUCCESS);
    ASSERT_EQ(Parse(remote, &r), PJ_SUCCESS);
    pjmedia_stream_info a, b;
    ASSERT_EQ(pjmedia_stream_info_from_sdp(&a, m_pool, m_endpt, l, r, 0), PJ_SUCCESS);
    // Same input a second time, so that any difference between a and b comes from the call itself.
    ASSERT_EQ(pjmedia_stream_info_from_sdp(&b, m_pool, m_endpt, l, r, 0), PJ_SUCCESS);
    // What we announced governs decoding and what the peer announced governs encoding, so dec_fmtp
    // holds the local line and enc_fmtp the remote one.
    const pjmedia_codec_fmtp& dec = a.param->setting.dec_fmtp;
    const pjmedia_codec_fmtp& enc = a.param->setting.enc_fmtp;
    ASSERT_EQ(dec.cnt, 2);
    EXPECT_EQ(pj_strcmp2(&dec.param[0].name, "mode"), 0);
    EXPECT_EQ(pj_strcmp2(&dec.param[0].val, "4"), 0);
    EXPECT_EQ(pj_strcmp2(&dec.param[1].name, "vbr"), 0);
    // The counts are checked fatally before the entries are indexed. The remote line gives three:
    // mode=any, x=y and flag.
    ASSERT_EQ(enc.cnt, 3);
    EXPECT_EQ(pj_strcmp2(&enc.param[1].name, "x"), 0);
    EXPECT_EQ(pj_strcmp2(&enc.param[1].val, "y"), 0);
    EXPECT_EQ(pj_strcmp2(&enc.param[2].name, "flag"), 0);
    // With no equals sign the whole text becomes the name and the value is left with length 0.
    EXPECT_EQ(enc.param[2].val.slen, 0);
    EXPECT_NE(a.ssrc, b.ssrc);  // 1 in 2^32 of a false failure
}

}  // namespace
