/*
 * Runs SDP text through the parser and printer against a live media endpoint and checks two
 * results. A long session must come back from SdpToString whole, and text that fails to parse must
 * raise an exception that quotes the input with its key replaced by asterisks. Each test builds
 * its own Endpoint first, because ParsedSdp takes the endpoint as an argument.
 */
#include <gtest/gtest.h>

#include <string>

#include "ESS/Exception.h"
#include "PjShared/PjSdp.h"

namespace {

// Brings the library up and down in nested order. The endpoint is made from the caching pool's
// factory, so it must be destroyed before the pool, and pj_shutdown comes last.
struct Endpoint
{
    pj_caching_pool cp{};
    pjmedia_endpt* endpt = nullptr;
    Endpoint()
    {
        pj_init();
        pj_caching_pool_init(&cp, &pj_pool_factory_default_policy, 0);
        EXPECT_EQ(pjmedia_endpt_create(&cp.factory, nullptr, 0, &endpt), PJ_SUCCESS);
    }
    ~Endpoint()
    {
        if (endpt) pjmedia_endpt_destroy(endpt);
        pj_caching_pool_destroy(&cp);
        pj_shutdown();
    }
};

const char c_key[] = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";

std::string Sdp(const std::string& extra)
{
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           "m=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n" + extra;
}

} // namespace

TEST(PjSdpTest, SessionLongerThanTheUsualBufferPrintsInFull)
{
    Endpoint ep;
    std::string extra;
    // Four values of 1500 characters are 6000 by themselves, so the whole text has to exceed 6000.
    for (char c : std::string("abcd")) extra += "a=x-" + std::string(1, c) + ":" + std::string(1500, c) + "\r\n";
    const PjShared::ParsedSdp sdp(ep.endpt, Sdp(extra));
    const std::string text = PjShared::SdpToString(sdp.Session());
    EXPECT_GT(text.size(), 6000u);
    for (char c : std::string("abcd")) EXPECT_NE(text.find(std::string(1500, c)), std::string::npos) << c;
    EXPECT_NE(text.find("m=audio 4000 RTP/AVP 0"), std::string::npos);
}

TEST(PjSdpTest, TextThatDoesNotParseIsReportedWithItsKeysMasked)
{
    Endpoint ep;
    const std::string bad = "v=0\r\nnot an sdp\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + std::string(c_key) + "\r\n";
    try
    {
        PjShared::ParsedSdp sdp(ep.endpt, bad);
        FAIL() << "parsed";
    }
    catch (const ESS::Exception& e)
    {
        const std::string what = e.what();
        EXPECT_NE(what.find("Can't parse SDP, error '"), std::string::npos) << what;
        EXPECT_NE(what.find("not an sdp"), std::string::npos) << what;
        EXPECT_NE(what.find("inline:***"), std::string::npos) << what;
        EXPECT_EQ(what.find(c_key), std::string::npos) << what;
    }
}
