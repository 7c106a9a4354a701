// The media object's stream table on the file audio backend, with real UDP ports: what
// a start does without a driver and when the sound device refuses to open, and the
// streams' statistics lines.
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "AppUtils/Core/AppConfig.h"
#include "KtLogV2/tests/LogTestRoot.h"
#include "PjMediaCore/tests/AudioTestKit.h"
#include "PjMediaCore/tests/NetHelpers.h"
#include "TestSupport/MsgThread.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/UdpReceiver.h"
#include "TestSupport/Wait.h"
#include "Utils/Core/StringUtils.h"
#include "VdiHalvox/PjMedia.h"
#include "iCore/ThreadRunnerFunc.h"
#include "VdiHalvox/tests/MediaDoubles.h"

using VdiHalvox::PjMedia;

namespace {

using VdiHalvoxTest::MediaContext;
using VdiHalvoxTest::OnEngineThread;

HalvoxControl::StreamStartData Start(const std::string& name, int remotePort)
{
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                            "m=audio " + std::to_string(remotePort) + " RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\n"
                            "a=rtpmap:101 telephone-event/8000\r\n";
    HalvoxControl::StreamStartData d;
    d.m_name = name;
    d.m_localSdp = sdp;
    d.m_remoteSdp = sdp;
    return d;
}

pj_int64_t FrozenClock() { return 1000000; }

} // namespace

TEST(Streams, StartWithoutDriverIsRefusedAndNotKept)
{
    MediaContext m;
    PjTest::EnvGuard env({{"HALVOX_AUDIO_BACKEND", "file"}, {"HALVOX_AUDIO_PACING", "fast"}});
    OnEngineThread([&] {
        PjMedia media(m.log, m.client, m.level);
        media.StartStream(Start("call", 9));
        EXPECT_EQ(m.Count("Error", "Can't run stream call. No driver!"), 1);
        EXPECT_EQ(media.StreamCount(), 0u);
        EXPECT_FALSE(media.HasBridge());
        EXPECT_TRUE(media.StartedStreams().empty());
        // A microphone without a speaker gives no driver either.
        media.SetSndDevice(L"File microphone", L"", *m.cfg, boost::none);
        EXPECT_FALSE(media.HasDriver());
        EXPECT_EQ(m.Count("Error", "Only mic mode not supported!"), 1);
    });
}

TEST(Streams, SoundDeviceThatCannotOpenFailsTheStartAndIsTriedAgain)
{
    MediaContext m;
    // The speaker file's folder does not exist yet: the device refuses to open.
    const std::string spk = m.dir / "later/speaker.wav";
    PjTest::EnvGuard env({{"HALVOX_AUDIO_BACKEND", "file"}, {"HALVOX_AUDIO_PACING", "fast"},
                          {"HALVOX_AUDIO_SPK_FILE", spk.c_str()}});
    TestSupport::UdpReceiver peer;
    OnEngineThread([&] {
        PjMedia media(m.log, m.client, m.level);
        media.SetSndDevice(L"", L"", *m.cfg, boost::none);
        ASSERT_TRUE(media.HasDriver());
        media.StartStream(Start("call", peer.Port()));
        EXPECT_EQ(m.Count("Error", "Stream 'call' create error: "), 1);
        EXPECT_FALSE(media.HasBridge());
        EXPECT_EQ(media.StreamCount(), 0u);

        boost::filesystem::create_directory(m.dir.Path() / "later");
        media.StartStream(Start("call", peer.Port()));
        EXPECT_EQ(m.Count("Info", "AddStream 'call'"), 1);
        EXPECT_TRUE(media.HasBridge());
        ASSERT_EQ(media.StreamCount(), 1u);
        EXPECT_TRUE(peer.Next().has_value());  // RTP flows
        media.RemoveStream("call", false);
        EXPECT_EQ(media.StreamCount(), 0u);
        // No statistics period set: the stream's line comes once, at its end.
        EXPECT_EQ(m.Count("Info", "Stream 'call' statistics: "), 1);
    });
}

// The counters of what the real-time threads saw come as one line per stream, written
// on the engine thread each statistics period and once more when the stream goes.
TEST(Streams, StatisticsLineCarriesTheStreamsCountersEachPeriodAndAtTheEnd)
{
    MediaContext m;
    const std::string path = m.dir / "stats.ini";
    std::ofstream(path, std::ios::trunc) << "AudioStreamFlowLoggingPeriodMs = 50\n";
    AppUtils::AppConfigParams params;
    params.m_configName = Utils::Utf8ToUnicode(path);
    m.cfg.reset();  // one configuration at a time
    m.cfg.emplace(params);
    const AppUtils::AppConfig& cfg = *m.cfg;
    PjTest::EnvGuard env({{"HALVOX_AUDIO_BACKEND", "file"}, {"HALVOX_AUDIO_PACING", "fast"}});
    PjTest::UdpSock peer, stranger;
    iCore::MsgThread engine("Halvox");
    std::unique_ptr<PjMedia> media;
    TestSupport::Exec(engine, [&] {
        media = std::make_unique<PjMedia>(m.log, m.client, m.level);
        media->SetSndDevice(L"", L"", cfg, boost::none);
        // The stream's clock stands still: the peer never falls silent long enough
        // for the stranger to take its place.
        g_pjmediaRtcpClockForTest = &FrozenClock;
        media->StartStream(Start("call", peer.Port()));
        g_pjmediaRtcpClockForTest = nullptr;
    });
    // Our port is where our packets come from.
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    std::vector<uint8_t> buf(2048);
    pollfd pfd{peer.fd, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 20000), 1);
    ASSERT_GT(recvfrom(peer.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len), 0);
    const uint16_t ours = ntohs(from.sin_port);
    auto rtp = [](uint16_t seq, uint32_t ssrc) {
        std::vector<uint8_t> p = {0x80, 0, uint8_t(seq >> 8), uint8_t(seq), 0, 0, uint8_t(seq >> 8), uint8_t(seq),
                                  uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)};
        p.resize(12 + 160, 0xFF);
        return p;
    };
    for (uint16_t i = 1; i <= 5; ++i) peer.SendTo(ours, rtp(i, 0x1111));  // the peer latches
    for (uint16_t i = 1; i <= 3; ++i) stranger.SendTo(ours, rtp(i, 0x2222));
    // One RFC 4733 digit ('5') in three packets: counted, not played.
    for (uint16_t i = 6; i <= 8; ++i) {
        std::vector<uint8_t> ev = rtp(i, 0x1111);
        ev[1] = 101;
        ev[4] = ev[5] = ev[6] = ev[7] = 0;
        ev.resize(12);
        ev.insert(ev.end(), {5, uint8_t(i == 8 ? 0x8A : 0x0A), 0, uint8_t(40 * (i - 5))});
        peer.SendTo(ours, ev);
    }
    auto lines = [&] {
        std::vector<std::string> out;
        for (const auto& r : m.root.Records()) {
            const std::string text = Utils::UnicodeToUtf8(r.message);
            if (text.rfind("Stream 'call' statistics: ", 0) == 0) out.push_back(text);
        }
        return out;
    };
    const std::string want = "rx=8 ";
    ASSERT_TRUE(TestSupport::WaitUntil([&] {
        const auto l = lines();
        return !l.empty() && l.back().find(" strangers=3 ") != std::string::npos && l.back().find(want) != std::string::npos &&
               l.back().find(" events=3 dtmf_digits=1") != std::string::npos;
    })) << (lines().empty() ? std::string("no line") : lines().back());
    EXPECT_NE(lines().back().find(" probation=0 not_played=0 rtcp_strangers=0 bad_packets=0 bad_pt=0 "), std::string::npos)
        << lines().back();
    size_t periodic = 0;
    TestSupport::Exec(engine, [&] {  // the periodic lines come from this thread too: none in between
        periodic = lines().size();
        media.reset();
    });
    const auto all = lines();
    ASSERT_EQ(all.size(), periodic + 1);  // the stream's own last line
    EXPECT_NE(all.back().find(" strangers=3 "), std::string::npos) << all.back();
}

// Back-to-back calls with other parties: each takes a port pair the last ones did not
// just leave (their parties may still be sending there), as long as another binds.
TEST(Streams, MediaPortsRotateThroughTheRange)
{
    MediaContext m;
    PjTest::EnvGuard env({{"HALVOX_AUDIO_BACKEND", "file"}, {"HALVOX_AUDIO_PACING", "fast"}});
    TestSupport::UdpReceiver peer, peers[3];
    auto portOf = [&](const std::string& name) {
        const std::string head = "Stream '" + name + "' transport RTP ";
        for (const auto& r : m.root.Records()) {
            const std::string text = Utils::UnicodeToUtf8(r.message);
            if (text.rfind(head, 0) != 0) continue;
            const size_t colon = text.find(':', head.size());
            return colon == std::string::npos ? 0 : std::stoi(text.substr(colon + 1));
        }
        return 0;
    };
    OnEngineThread([&] {
        PjMedia media(m.log, m.client, m.level);
        media.SetSndDevice(L"", L"", *m.cfg, boost::none);
        std::vector<int> ports;
        for (const char* name : {"a", "b", "c"}) {
            media.StartStream(Start(name, peers[ports.size()].Port()));
            ASSERT_EQ(media.StreamCount(), 1u);
            media.RemoveStream(name, false);
            ports.push_back(portOf(name));
            EXPECT_GE(ports.back(), 8100);
            EXPECT_LT(ports.back(), 8300);
            EXPECT_EQ(ports.back() % 2, 0);
        }
        EXPECT_NE(ports[1], ports[0]);
        EXPECT_NE(ports[2], ports[0]);
        EXPECT_NE(ports[2], ports[1]);
        // A stream started again on new devices keeps the port its peer sends to, though
        // the rotation would put that port last.
        media.StartStream(Start("d", peer.Port()));
        const int port = media.StreamPort("d");
        EXPECT_EQ(port, portOf("d"));
        media.RemoveStream("d", false);
        media.StartStream(Start("d", peer.Port()), port);
        EXPECT_EQ(media.StreamPort("d"), port);
        media.RemoveStream("d", false);
    });
}

// Hold and off hold: the softphone stops the call's stream and starts one for each new
// SDP of the same party. The new stream takes the port the party sends to, so its
// packets (music on hold, or a gateway that keeps the port it learnt) go on being
// played; a stream to another party after it still gets a port of the rotation.
TEST(Streams, ARenegotiatedCallKeepsItsPortAndItsPartyIsHeard)
{
    MediaContext m;
    PjTest::EnvGuard env({{"HALVOX_AUDIO_BACKEND", "file"}, {"HALVOX_AUDIO_PACING", "fast"}});
    PjTest::UdpSock party, other;
    auto start = [](const std::string& name, int remotePort, const std::string& direction) {
        HalvoxControl::StreamStartData d = Start(name, remotePort);
        d.m_remoteSdp += direction + "\r\n";
        return d;
    };
    uint16_t seq = 100;
    OnEngineThread([&] {
        PjMedia media(m.log, m.client, m.level);
        media.SetSndDevice(L"", L"", *m.cfg, boost::none);
        media.StartStream(start("call", party.Port(), "a=sendrecv"));
        const int port = media.StreamPort("call");
        ASSERT_NE(port, 0);
        for (const char* direction : {"a=sendonly", "a=sendrecv"}) {
            SCOPED_TRACE(direction);
            media.RemoveStream("call", false);
            media.StartStream(start("call", party.Port(), direction));
            EXPECT_EQ(media.StreamPort("call"), port);
            // The party never learnt of a new port: it goes on where it sent.
            for (unsigned i = 0; i < 10; ++i) {
                std::vector<uint8_t> pkt = {0x80, 0, uint8_t(seq >> 8), uint8_t(seq), 0, 0, uint8_t(seq >> 8),
                                            uint8_t(seq), 0x12, 0x34, 0x56, 0x78};
                pkt.resize(12 + 160, 0x80);
                party.SendTo(uint16_t(port), pkt);
                ++seq;
            }
            pjmedia_stream_rx_counters c{};
            EXPECT_TRUE(TestSupport::WaitUntil([&] {
                VdiHalvox::IStream* s = media.FindStream("call");
                if (!s || pjmedia_stream_get_rx_counters(s->GetStream().Get(), &c) != PJ_SUCCESS) return false;
                return c.packets + c.strangers + c.probation >= 10;
            }));
            EXPECT_EQ(c.packets, 10u);
            EXPECT_EQ(c.not_played, 0u);
        }
        media.RemoveStream("call", false);
        media.StartStream(start("next", other.Port(), "a=sendrecv"));
        EXPECT_NE(media.StreamPort("next"), port);
        media.RemoveStream("next", false);
    });
}
