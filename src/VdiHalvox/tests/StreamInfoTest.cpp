// Stream information from the softphone's two SDP texts: what reaches the log when the
// media core refuses the pair.
#include <gtest/gtest.h>

#include <string>

#include "ESS/Exception.h"
#include "PjMediaCore/tests/AudioTestKit.h"
#include "VdiHalvox/Streams.h"

namespace {

// Goes into the crypto line and is searched for in the error text afterwards, so both uses must
// share this one constant.
const char c_key[] = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";

// The profile lands in the m= line. extra is appended as it is, so each attribute line in it must
// bring its own CRLF.
std::string Sdp(const std::string& profile, const std::string& extra)
{
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           "m=audio 4000 " + profile + " 0\r\na=rtpmap:0 PCMU/8000\r\n" + extra;
}

} // namespace

TEST(StreamInfo, RefusedPairIsReportedInFullWithKeysMasked)
{
    PjTest::Endpoint ep;
    const std::string crypto = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + std::string(c_key) + "\r\n";
    // Long enough that neither printed session fits the usual 4096 bytes.
    const std::string filler = "a=x-filler:" + std::string(4200, 'f') + "\r\n";
    // The first pair agrees on a secure profile and has a key on both sides. The second differs in
    // profile and has a key on the remote side only, so masking must work there too.
    struct Case { const char* title; std::string local, remote; };
    const Case cases[] = {
        {"secure profile", Sdp("RTP/SAVP", crypto + filler), Sdp("RTP/SAVP", crypto + filler)},
        {"profiles differ", Sdp("RTP/AVP", filler), Sdp("RTP/AVPF", crypto + filler)},
    };
    for (const Case& c : cases)
    {
        try
        {
            VdiHalvox::PjStreamInfo info(ep.endpt, c.local, c.remote);
            ADD_FAILURE() << c.title << ": accepted";
        }
        catch (const ESS::Exception& e)
        {
            const std::string what = e.what();
            EXPECT_NE(what.find("stream info creation fail, local:\n"), std::string::npos) << c.title;
            EXPECT_NE(what.find("\nremote:\n"), std::string::npos) << c.title;
            // Finding the whole run of 4200 characters shows that a session was not cut at 4096
            // bytes.
            EXPECT_NE(what.find(std::string(4200, 'f')), std::string::npos) << c.title;
            EXPECT_NE(what.find("inline:***"), std::string::npos) << c.title;
            // The mask being present is not enough: one key could be masked and the other printed,
            // so the key itself must be absent.
            EXPECT_EQ(what.find(c_key), std::string::npos) << c.title;
        }
    }
}
