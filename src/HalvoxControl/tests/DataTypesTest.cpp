/*
 * Pins the wire form of the control messages and the texts made for logs. A table row fills a
 * message, one protocol end serialises it into a shared buffer, and the header fields and payload
 * bytes are compared with fixed values. The same bytes then go to the opposite end, whose callback
 * keeps the decoded packet for the row's own check. Further tests fix the command numbers, the
 * rejection of malformed payloads, the state texts and the masking of SDP keys. A change of field
 * order, default value or list position shows up here as a changed byte or number.
 */
#include <gtest/gtest.h>

#include <functional>

#include "HalvoxControl/DataTypes.h"
#include "HalvoxControl/HvcTransport.h"
#include "HvProtocol/HvProto.h"
#include "KtLogV2/tests/LogTestRoot.h"
#include "Utils/Core/StringUtils.h"

using namespace HalvoxControl;

namespace {

using Proto = HvProtocol::HvProto<1, RequestList, RespList>;

// Both ends of the protocol; sent packets are kept, received ones decoded.
struct Ends
{
    // Members are initialised in declaration order: the root must stand before the two logs made
    // from it, and the logs before the protocol ends that take them.
    KtLogV2::TestSupport::CapturingRoot log;
    KtLogV2::Log ansLog{log.R(), "ans"}, askLog{log.R(), "ask"};
    // Both ends write here, so it holds only the latest packet sent by either.
    Utils::ByteArray last;
    std::shared_ptr<const HvProtocol::Packet> got;
    std::vector<Utils::ByteArray> keep;
    // The callbacks capture this, so an Ends must stay where it was built; a copy would write into
    // the original.
    Proto engine{true, ansLog, [this](const Utils::ByteArray& b) { last = b; },
                 [this](const HvProtocol::Packet& p) { return Keep(p); }};
    Proto phone{false, askLog, [this](const Utils::ByteArray& b) { last = b; },
                [this](const HvProtocol::Packet& p) { return Keep(p); }};

    bool Keep(const HvProtocol::Packet& p)
    {
        // The packet arrives by reference, so a copy is kept for the checks that run after PutData
        // has returned.
        got = std::make_shared<HvProtocol::Packet>(p);
        return true;
    }
};

// One row for a message in one direction. With request set the phone end sends and the engine end
// decodes; otherwise the roles are swapped. The payload is the expected hex text of what follows
// the 26 header bytes.
struct Case
{
    const char* name;
    bool request;
    std::function<void(Proto&)> send;
    // Numbers count separately in each direction: 0 is StreamStartData as a request and Error as
    // an answer.
    int cmd;
    bool silent;
    const char* payload;
    std::function<void(const HvProtocol::Packet&)> check;
};

// Callers pass names that differ in case, so swapped fields would show: m and M must come out as
// 6d, then 4d.
AudioDevice Dev(const wchar_t* pj, const wchar_t* ui)
{
    AudioDevice d;
    d.m_pjName = pj;
    d.m_uiName = ui;
    return d;
}

// Hides the message type behind one function signature, so that a single table can hold every
// message. T is named by the caller and F is deduced; each call fills a new default message, so an
// empty fill sends the defaults.
template<class T, class F>
std::function<void(Proto&)> Sending(F fill)
{
    // The filler is captured by value because the returned function outlives this call.
    return [fill](Proto& p) {
        T m;
        fill(m);
        p.Send(0, 0, m);
    };
}

} // namespace

TEST(HvcMessages, EveryTypeIsSentByteExactAndDecodedBack)
{
    // Rows follow the command order, requests 0 to 13 and then answers 0 to 5, which matches the
    // counts 14 and 6 in the list test. DevVolume has a row in each direction, with the same
    // payload under different numbers.
    const Case cases[] = {
        {"StreamStartData", true,
         Sending<StreamStartData>([](auto& m) { m.m_name = "s1"; m.m_localSdp = "L"; m.m_remoteSdp = "R"; }), 0,
         false, "0a a2 73 31 0a a1 4c 0a a1 52",
         [](const auto& p) { EXPECT_EQ("R", p.template As<StreamStartData>()->m_remoteSdp); }},
        {"StreamStopData", true, Sending<StreamStopData>([](auto& m) { m.m_name = "s1"; }), 1, false,
         "0a a2 73 31", [](const auto& p) { EXPECT_EQ("s1", p.template As<StreamStopData>()->m_name); }},
        {"GlobalState", true, Sending<GlobalState>([](auto& m) { m.m_muted = true; }), 2, false, "00 01 00 00",
         [](const auto& p) { EXPECT_TRUE(p.template As<GlobalState>()->m_muted); }},
        {"DtmfData", true, Sending<DtmfData>([](auto& m) { m.m_streamName = "s1"; m.m_digits = "12#"; }), 3, false,
         "0a a2 73 31 0a a3 31 32 23",
         [](const auto& p) { EXPECT_EQ("12#", p.template As<DtmfData>()->m_digits); }},
        {"DtmfPlayer", true,
         Sending<DtmfPlayer>([](auto& m) { m.m_name = "p"; m.m_dtmf = "5"; m.m_withOffset = true; }), 4, false,
         "0a a1 70 0a a1 35 00 01", [](const auto& p) { EXPECT_TRUE(p.template As<DtmfPlayer>()->m_withOffset); }},
        {"DtmfDetector", true, Sending<DtmfDetector>([](auto& m) { m.m_name = "d"; m.m_start = true; }), 5, false,
         "0a a1 64 00 01", [](const auto& p) { EXPECT_TRUE(p.template As<DtmfDetector>()->m_start); }},
        {"SetAudioDeviceRequest", true,
         Sending<SetAudioDeviceRequest>([](auto& m) { m.m_microphone = Dev(L"m", L"M"); m.m_speaker = Dev(L"s", L"S"); }),
         6, false, "0b 01 6d 0b 01 4d 0b 01 73 0b 01 53",
         [](const auto& p) { EXPECT_EQ(L"S", p.template As<SetAudioDeviceRequest>()->m_speaker.m_uiName); }},
        {"SetSpkDigitalLevel", true, Sending<SetSpkDigitalLevel>([](auto& m) { m.m_level = -3; }), 7, false, "03 fd",
         [](const auto& p) { EXPECT_EQ(-3, p.template As<SetSpkDigitalLevel>()->m_level); }},
        {"SetMicDigitalLevel", true, Sending<SetMicDigitalLevel>([](auto& m) { m.m_level = 200; }), 8, false,
         "03 cc c8", [](const auto& p) { EXPECT_EQ(200, p.template As<SetMicDigitalLevel>()->m_level); }},
        {"DevVolume request", true,
         Sending<DevVolume>([](auto& m) { m.m_deviceType = 1; m.m_deviceName = L"spk"; m.m_deviceVolume = 0.5f; }), 9,
         false, "03 01 0b 03 73 70 6b 08 ca 3f 00 00 00",
         [](const auto& p) { EXPECT_EQ(0.5f, p.template As<DevVolume>()->m_deviceVolume); }},
        {"MicLevelTrackingEnable", true, Sending<MicLevelTrackingEnable>([](auto& m) { m.m_enable = true; }), 10,
         false, "00 01", [](const auto& p) { EXPECT_TRUE(p.template As<MicLevelTrackingEnable>()->m_enable); }},
        {"AgcCtrl", true, Sending<AgcCtrl>([](auto&) {}), 11, false, "00 00",
         [](const auto& p) { EXPECT_FALSE(p.template As<AgcCtrl>()->m_enable); }},
        {"TestAudioDev", true, Sending<TestAudioDev>([](auto&) {}), 12, false, "00 00",
         [](const auto& p) { EXPECT_TRUE(p.template As<TestAudioDev>()); }},
        {"SpkMp3Binary", true,
         Sending<SpkMp3Binary>([](auto& m) { const uint8_t b[] = {0xff, 0xfb}; m.m_data = Utils::ByteArray(b, 2); }),
         13, false, "0c 02 a2 ff fb",
         [](const auto& p) { EXPECT_EQ(2u, p.template As<SpkMp3Binary>()->m_data.Size()); }},
        {"Error", false, Sending<Error>([](auto& m) { m.m_err = L"\u00e9"; }), 0, false, "0b 01 cc e9",
         [](const auto& p) { EXPECT_EQ(L"\u00e9", p.template As<Error>()->m_err); }},
        {"ClientInfo", false, Sending<ClientInfo>([](auto& m) { m.m_jsonInfo = L"{}"; m.m_ringtonExists = true; }), 1,
         false, "0b 02 7b 7d 00 01", [](const auto& p) { EXPECT_TRUE(p.template As<ClientInfo>()->m_ringtonExists); }},
        {"ClientEvent", false,
         Sending<ClientEvent>([](auto& m) {
             m.m_sender = "det";
             // The type travels as its number, 0e 02 in the payload, and the check reads it back
             // by name. The data list after it starts with its count, 0f 02.
             m.m_type = ClientEventType(ClientEventType::DtmfDetected);
             m.m_data = {"1", "2"};
         }),
         2, false, "0a a3 64 65 74 0e 02 0f 02 0a a1 31 0a a1 32",
         [](const auto& p) {
             auto e = p.template As<ClientEvent>();
             EXPECT_EQ("DtmfDetected", e->m_type.ToString());
             EXPECT_EQ((std::vector<std::string>{"1", "2"}), e->m_data);
         }},
        {"AudioDeviceListUpdate", false,
         Sending<AudioDeviceListUpdate>([](auto& m) {
             m.m_speakers.m_devices = {Dev(L"a", L"A")};
             // Set explicitly because a new list has -1 here. The speakers thus end in 03 00,
             // while the microphones, left at the default, end in 03 ff.
             m.m_speakers.m_default = 0;
             m.m_microphones.m_input = true; // no default device: -1
         }),
         3, false, "0f 01 0b 01 61 0b 01 41 00 00 03 00 0f 00 00 01 03 ff",
         [](const auto& p) { EXPECT_EQ(-1, p.template As<AudioDeviceListUpdate>()->m_microphones.m_default); }},
        {"DevVolume answer", false,
         Sending<DevVolume>([](auto& m) { m.m_deviceType = 1; m.m_deviceName = L"spk"; m.m_deviceVolume = 0.5f; }), 4,
         false, "03 01 0b 03 73 70 6b 08 ca 3f 00 00 00",
         [](const auto& p) { EXPECT_EQ(L"spk", p.template As<DevVolume>()->m_deviceName); }},
        {"MicLevelTracking", false, Sending<MicLevelTracking>([](auto& m) { m.m_level = 7; }), 5, true, "03 07",
         [](const auto& p) { EXPECT_EQ(7, p.template As<MicLevelTracking>()->m_level); }},
    };
    for (const Case& k : cases) {
        // New ends for each row: a packet left from the row before would otherwise satisfy the
        // check that something was decoded.
        Ends e;
        k.send(k.request ? e.phone : e.engine);
        // Must stop the test rather than just record a failure, since the header is read next
        // through a bare pointer without a length.
        ASSERT_GE(e.last.Size(), 26u) << k.name;
        const HvProtocol::StreamPackHeader h = HvProtocol::ReadHeaderFields(e.last.Data());
        EXPECT_EQ(k.request ? 1 : 0, h.isRequest) << k.name;
        EXPECT_EQ(k.silent ? 1 : 0, h.silent) << k.name;
        EXPECT_EQ(k.cmd, h.cmd) << k.name;
        EXPECT_EQ(0, h.contextToDispatch) << k.name;
        EXPECT_EQ(1, h.ver) << k.name;
        // The text starts at offset 26, behind the header, so it covers the payload alone, to its
        // last byte.
        EXPECT_EQ(std::string(k.payload), e.last.ToString(0, 26)) << k.name;

        (k.request ? e.engine : e.phone).PutData(e.last);
        // The row's check dereferences the packet, so a message that was not decoded ends the test
        // here.
        ASSERT_TRUE(e.got) << k.name;
        k.check(*e.got);
    }
}

// Fixes the position of messages in both lists, as the position is the command number sent on the
// wire. Inserting or moving an entry renumbers those behind it.
TEST(HvcMessages, ListsHoldTheProtocolOrder)
{
    RequestList req;
    RespList resp;
    EXPECT_EQ(14, req.Count());
    EXPECT_EQ(6, resp.Count());
    EXPECT_EQ(9, req.TypeToCommand(HvProtocol::CommandList::TypeNameOf<DevVolume>()));
    EXPECT_EQ(4, resp.TypeToCommand(HvProtocol::CommandList::TypeNameOf<DevVolume>()));
    // Error exists only as an answer, so looking it up among the requests gives a bad command
    // instead of some valid number.
    EXPECT_TRUE(req.TypeToCommand(HvProtocol::CommandList::TypeNameOf<Error>()).IsBad());
    for (int i = 0; i < req.Count(); ++i) EXPECT_FALSE(req.At(i).m_silent);
    // Answer 5, MicLevelTracking, is the only silent entry of either list.
    for (int i = 0; i < resp.Count(); ++i) EXPECT_EQ(i == 5, resp.At(i).m_silent);
    EXPECT_TRUE(req.At(0).m_hideData);

    // A payload without the single field, or with bytes left over, does not decode.
    const uint8_t extra[] = {0, 0, 0};
    // Command 12 is TestAudioDev, whose full payload is two bytes, 00 00. Empty input lacks the
    // field, and three bytes leave one over.
    EXPECT_ANY_THROW(req.Create(12, Utils::ByteArray()));
    EXPECT_ANY_THROW(req.Create(12, Utils::ByteArray(extra, 3)));
    // Laid out like the ClientEvent row, with an empty sender and an empty list, but with 5 as the
    // event type.
    const uint8_t badEnum[] = {0x0a, 0xa0, 0x0e, 0x05, 0x0f, 0x00};
    EXPECT_ANY_THROW(resp.Create(2, Utils::ByteArray(badEnum, sizeof badEnum)));
}

// Covers the three outcomes of Text: no reason gives the name alone, a reason equal to the name is
// not repeated, and another reason follows after a blank.
TEST(HvcMessages, StateTexts)
{
    EXPECT_EQ(L"Disconnected", TranspState().Text());
    EXPECT_EQ(L"Connected", TranspState(TranspState::Connected, L"Connected").Text());
    EXPECT_EQ(L"FatalError Transport is null", TranspState(TranspState::FatalError, L"Transport is null").Text());
    EXPECT_EQ("DtmfPlayCompleted", ClientEvent().m_type.ToString());
}

TEST(HvcSdpMask, CryptoKeysNeverReachTheText)
{
    struct MaskCase
    {
        const char* in;
        const char* out;
    };
    // Each inline key is replaced up to the next semicolon, blank or line end, including its
    // lifetime part such as |2^20|1:32. Without the inline prefix the last field is masked, and
    // the row that has no suite loses everything behind "a=crypto:". Line endings stay as they
    // were, and lines of other kinds pass unchanged.
    const MaskCase cases[] = {
        {"v=0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR|2^20|1:32\r\nm=audio\r\n",
         "v=0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:***\r\nm=audio\r\n"},
        {"a=crypto:2 AES_256_CM_HMAC_SHA1_32 inline:KEY1|2^20;inline:KEY2 UNENCRYPTED_SRTCP\n",
         "a=crypto:2 AES_256_CM_HMAC_SHA1_32 inline:***;inline:*** UNENCRYPTED_SRTCP\n"},
        {"A=CRYPTO:1 X inline:SECRET", "A=CRYPTO:1 X inline:***"},
        {"  a=crypto:1 inline:SECRET\n", "  a=crypto:***\n"},
        {"a=crypto:1 X SECRET", "a=crypto:1 X ***"},
        {"a=rtpmap:0 PCMU/8000\r\n", "a=rtpmap:0 PCMU/8000\r\n"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, MaskSdpCrypto(c.in)) << c.in;

    StreamStartData s;
    // The two descriptions carry different keys, so a failure tells which field was left unmasked.
    s.m_name = "call";
    s.m_localSdp = "a=crypto:1 S inline:LOCALKEY\r\n";
    s.m_remoteSdp = "a=crypto:1 S inline:REMOTEKEY\r\n";
    const std::string text = Utils::UnicodeToUtf8(LogText(s));
    EXPECT_EQ(std::string::npos, text.find("LOCALKEY"));
    EXPECT_EQ(std::string::npos, text.find("REMOTEKEY"));
    // The stream name must survive; otherwise an empty text would pass the two checks above.
    EXPECT_NE(std::string::npos, text.find("call"));
}
