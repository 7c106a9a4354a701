/*
 * Checks how address texts are split into host and service and turned into endpoints. A table
 * drives one parameterized test that compares the parsed parts and the TCP and UDP conversions;
 * the plain tests cover malformed texts, special hosts, the empty address and the "host:port" form
 * read by Addr. Bad text is expected to throw, while an inconsistent value, such as a port beyond
 * 65535, is expected to end the process, so those cases run as death tests.
 */
#include <gtest/gtest.h>

#include "ESS/Exception.h"
#include "KtNet/HostAddr.h"
#include "Utils/Core/LexicalCastV2.h"
#include "TestSupport/Fatal.h"

using namespace KtNet;

namespace {

struct ParseCase
{
    std::string text;
    int port;
    std::string host;
    std::string service;
    // Expected result of the UDP conversion as well as the TCP one. The table has it true just for
    // a bare IP literal; a host name or a service prefix gives false.
    bool convertsTcp;
};

class HostAddrParse : public testing::TestWithParam<ParseCase>
{
};

TEST_P(HostAddrParse, GivesHostServiceAndConversion)
{
    const ParseCase& c = GetParam();
    const HostAddr a(c.text, c.port);
    EXPECT_EQ(a.Host(), c.host);
    EXPECT_EQ(a.Service(), c.service);
    EXPECT_EQ(a.Port(), c.port);
    EXPECT_FALSE(a.IsEmpty());
    boost::asio::ip::tcp::endpoint tcpEp;
    boost::asio::ip::udp::endpoint udpEp;
    EXPECT_EQ(TryConvertTcpEndPoint(a, tcpEp), c.convertsTcp);
    EXPECT_EQ(TryConvertUdpEndPoint(a, udpEp), c.convertsTcp);
    if (c.convertsTcp) {
        // to_string gives the canonical spelling, so a converting row must use it too:
        // "0:0:0:0:0:0:0:1" would come back as "::1" and not match.
        EXPECT_EQ(tcpEp.address().to_string(), c.host);
        EXPECT_EQ(tcpEp.port(), c.port);
        EXPECT_EQ(udpEp.port(), c.port);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostAddrParse,
    testing::Values(ParseCase{"192.168.1.20", 5060, "192.168.1.20", "", true},
                    ParseCase{"::1", 0, "::1", "", true},
                    ParseCase{"fe80::1", 65535, "fe80::1", "", true},
                    ParseCase{"example.org", 80, "example.org", "", false},
                    ParseCase{"http://example.org", 80, "example.org", "http", false},
                    ParseCase{"http://10.0.0.1", 80, "10.0.0.1", "http", false},  // a service is always resolved
                    ParseCase{"://host", 1, "host", "", false},
                    ParseCase{"word://", 1, "word", "", false},
                    ParseCase{"127.0.0.1:80", 8080, "127.0.0.1:80", "", false}));  // no split at ':'

TEST(HostAddr, MalformedTextsThrowWithTheText)
{
    for (const std::string text : {"a://b://c", "", "://"}) {
        try {
            HostAddr::Addr a(text);
            ADD_FAILURE() << "no exception for '" << text << "'";
        } catch (const ESS::Exception& e) {
            EXPECT_EQ(e.Message(), Utils::Utf8ToUnicode(text) + L" is an incorrect address");
        }
    }
}

TEST(HostAddr, SpecialHostsAndEmptyAddress)
{
    EXPECT_EQ(HostAddr(HostAddr::AnyV4, 0).Host(), "0.0.0.0");
    EXPECT_EQ(HostAddr(HostAddr::LoopbackV6, 1).Host(), "::1");
    EXPECT_EQ(HostAddr::SpecHost2Str(HostAddr::BroadcastV4), "255.255.255.255");
    EXPECT_EQ(HostAddr::SpecHost2Str(HostAddr::AnyV6), "::");
    // Port -1 is consistent here because there is no host; together with a host it is fatal, as
    // the death test below shows.
    const HostAddr empty;
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_TRUE(empty.IsConsistent());
    EXPECT_EQ(empty.Port(), -1);
    const HostAddr fromIp(boost::asio::ip::make_address("10.1.2.3"), 7);
    EXPECT_EQ(fromIp, HostAddr("10.1.2.3", 7));
}

TEST(HostAddrDeath, InconsistentValuesAndEmptyConversionAreFatal)
{
    // The threadsafe style runs the test binary anew for each death statement instead of carrying
    // on in a plain fork, which matters once threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(HostAddr("host", -1), testing::ExitedWithCode(3), ::TestSupport::FatalText("IsConsistent\\(\\)"));
    EXPECT_EXIT(HostAddr("host", 65536), testing::ExitedWithCode(3), ::TestSupport::FatalText("IsConsistent\\(\\)"));
    EXPECT_EXIT(HostAddr("svc://host", -1), testing::ExitedWithCode(3), ::TestSupport::FatalText("IsConsistent\\(\\)"));
    EXPECT_EXIT(HostAddr::SpecHost2Str(static_cast<HostAddr::SpecHost>(7)), testing::ExitedWithCode(3), ::TestSupport::FatalText("Wrong enum"));
    boost::asio::ip::tcp::endpoint ep;
    EXPECT_EXIT(TryConvertTcpEndPoint(HostAddr(), ep), testing::ExitedWithCode(3), ::TestSupport::FatalText("!addr.IsEmpty\\(\\)"));
}

TEST(Addr, HostPortTextAndDefaultIp)
{
    // The second argument is the IP used when the text is a port alone, so it may be empty here;
    // for "4001" an empty one throws.
    const Addr withHost("127.0.0.1:4000", "");
    EXPECT_EQ(withHost.Host(), "127.0.0.1");
    EXPECT_EQ(withHost.Port(), 4000);
    const Addr portOnly("4001", "10.0.0.5");
    EXPECT_EQ(portOnly.Host(), "10.0.0.5");
    EXPECT_EQ(portOnly.Port(), 4001);
    try {
        Addr("4001", "");
        ADD_FAILURE();
    } catch (const ESS::Exception& e) {
        EXPECT_EQ(e.Message(), L"Default IP is empty for 4001");
    }
    // The whole port part must be a number: "12x" is refused, not read as 12.
    EXPECT_THROW(Addr("host:12x", ""), BadLexicalCast);
}

} // namespace
