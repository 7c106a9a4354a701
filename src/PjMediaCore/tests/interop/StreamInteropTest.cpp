// The stream end to end against peers we did not write: a one-socket Python
// peer (records every packet, sends audio back) and GStreamer pipelines that
// decode our RTP into a WAV and send their own encoded RTP to us. A small
// clock harness feeds a tone into the port and records what it plays, one
// packet time per tick.
#include <spandsp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AudioCheck.h"
#include "Child.h"
#include "CodecHarness.h"
#include "StreamHarness.h"

namespace {

// Starts the Python peer and reads the port it prints (event wait, generous deadline).
uint16_t StartPeer(std::unique_ptr<PjTest::Child>& child, const std::string& dir, const std::string& args)
{
    const std::string portFile = dir + "/peer.port";
    child = std::make_unique<PjTest::Child>("exec " KT_PYTHON " " KT_TOOLS_DIR "/rtppeer/rtppeer.py " + args + " > " + portFile);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream f(portFile);
        std::string line;
        if (std::getline(f, line) && !line.empty() && line.back() != '\n') {
            try {
                return uint16_t(std::stoi(line));
            } catch (...) {
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling the peer's file
    }
    return 0;
}

// The inodes of the sockets that process pid holds.
std::set<std::string> SocketInodes(pid_t pid)
{
    std::set<std::string> inodes;
    std::error_code ec;
    // Error codes throughout: the process may end while its folder is read.
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code linkEc;
        const std::string target = std::filesystem::read_symlink(it->path(), linkEc).string();
        if (!linkEc && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    return inodes;
}

// Waits until process pid has bound 127.0.0.1:port for UDP (event wait, generous
// deadline); another process's socket on that port does not count.
bool WaitUdpBound(uint16_t port, pid_t pid)
{
    char local[32];
    std::snprintf(local, sizeof(local), "0100007F:%04X", port);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::set<std::string> inodes = SocketInodes(pid);
        std::ifstream f("/proc/net/udp");
        std::string line;
        std::getline(f, line);  // the heading
        while (std::getline(f, line)) {
            std::istringstream fields(line);
            std::string sl, addr, rem, st, queues, tr, retr, uid, timeout, inode;
            fields >> sl >> addr >> rem >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
            if (addr == local && inodes.count(inode)) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling the kernel's table
    }
    return false;
}

class StreamInterop : public PjTest::StreamFixture
{
protected:
    // Real time: one put and one get per packet time, for ms milliseconds of media.
    std::vector<int16_t> Run(unsigned ms, double freq)
    {
        const unsigned spf = Spf();
        const unsigned rate = PJMEDIA_PIA_SRATE(&m_port->info);
        const auto period = std::chrono::microseconds(uint64_t(spf) * 1000000 / rate);
        std::vector<int16_t> played;
        auto next = std::chrono::steady_clock::now();
        const unsigned ticks = unsigned(uint64_t(ms) * rate / 1000 / spf);
        // A noise floor (-25 dB) under the tone: after frames concealed under
        // load, libspeex's decoder falls back in step with the encoder only on a
        // signal that is not almost periodic (at -35 dB a burst of 8 concealed
        // frames still left it 10 dB too loud for good).
        std::minstd_rand rng(7);
        std::normal_distribution<double> noise(0.0, 300.0);
        for (unsigned i = 0; i < ticks; ++i) {
            std::vector<int16_t> tone = PjTest::Tone(freq, rate, spf, 8000, size_t(i) * spf);
            for (int16_t& v : tone) v = int16_t(std::clamp(v + std::lround(noise(rng)), -32768L, 32767L));
            Put(tone.data(), spf);
            std::vector<int16_t> out = Get();
            if (out.empty()) out.assign(spf, 0);
            played.insert(played.end(), out.begin(), out.end());
            next += period;
            // A machine that held this thread back: the missed time is skipped, as a
            // sound device skips it. Caught up, its ticks would come back to back, each
            // put followed at once by a get that no echo can have answered yet.
            const auto now = std::chrono::steady_clock::now();
            if (now - next > 2 * period) next = now;
            std::this_thread::sleep_until(next);
        }
        return played;
    }
    // Runs (tone in, sound out) until the stream has received a packet: a peer
    // process that is still starting under load has sent nothing yet (event wait,
    // generous deadline).
    bool RunUntilReceived()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            pjmedia_rtcp_stat st{};
            if (pjmedia_stream_get_stat(m_stream, &st) == PJ_SUCCESS && st.rx.pkt != 0) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            Run(100, 1000);
        }
    }
    static void CheckTone(const std::vector<int16_t>& pcm, unsigned rate, double freq, double amp, double maxLossDb,
                          double skipSec)
    {
        const size_t skip = size_t(rate * skipSec);
        ASSERT_GT(pcm.size(), skip + rate / 2);
        // The part with the most energy: start-up silence and the end are left out. Pitch
        // and level are those of most windows: on a loaded machine some packets come too
        // late and are concealed, which is the jitter buffer's business, not the codec's.
        const int16_t* p = pcm.data() + skip;
        const size_t n = pcm.size() - skip - rate / 10;
        EXPECT_NEAR(PjTest::DominantFrequency(p, n, rate), freq, freq * 0.02);
        const double level = PjTest::WindowMedian(p, n, rate, PjTest::Rms);
        EXPECT_NEAR(20 * std::log10(level + 1), 20 * std::log10(amp / std::sqrt(2.0)), maxLossDb);
    }
};

struct Codec {
    const char* name;
    std::string localMedia, localAttrs, remoteAttrs;
    unsigned pt, rate, rtpClock;
    const char* encodingName;
    const char* gstEnc;
    const char* gstDec;
    double maxLossDb;
    // libspeex's decoder carries its state from frame to frame, and once out of
    // step with the encoder on a perfectly periodic signal it never falls back
    // in step. So GStreamer decodes every packet of ours (no jitter buffer that
    // drops a late one; loopback keeps the order), and its tone has a
    // noise floor (-25 dB), so that frames our jitter buffer conceals under
    // load do not ruin the rest of it.
    bool libspeex = false;
};

const Codec kCodecs[] = {
    {"PCMU", "0", "", "", 0, 8000, 8000, "PCMU", "mulawenc ! rtppcmupay", "rtppcmudepay ! mulawdec", 1.0},
    {"PCMA", "8", "", "", 8, 8000, 8000, "PCMA", "alawenc ! rtppcmapay", "rtppcmadepay ! alawdec", 1.0},
    {"GSM", "3", "", "", 3, 8000, 8000, "GSM", "gsmenc ! rtpgsmpay", "rtpgsmdepay ! gsmdec", 6.0},
    {"G722", "9", "", "", 9, 16000, 8000, "G722", "avenc_g722 ! rtpg722pay", "rtpg722depay ! avdec_g722", 1.5},
    {"SpeexNB", "97", "a=rtpmap:97 speex/8000\r\n", "a=rtpmap:97 speex/8000\r\n", 97, 8000, 8000, "SPEEX",
     "speexenc ! rtpspeexpay pt=97", "rtpspeexdepay ! speexdec", 4.0, true},
    {"SpeexWB", "98", "a=rtpmap:98 speex/16000\r\n", "a=rtpmap:98 speex/16000\r\n", 98, 16000, 16000, "SPEEX",
     "speexenc ! rtpspeexpay pt=98", "rtpspeexdepay ! speexdec", 4.0, true},
    {"SpeexUWB", "99", "a=rtpmap:99 speex/32000\r\n", "a=rtpmap:99 speex/32000\r\n", 99, 32000, 32000, "SPEEX",
     "speexenc ! rtpspeexpay pt=99", "rtpspeexdepay ! speexdec", 4.0, true},
    {"L16", "112", "a=rtpmap:112 L16/16000\r\n", "a=rtpmap:112 L16/16000\r\n", 112, 16000, 16000, "L16",
     "audioconvert ! audio/x-raw,format=S16BE ! rtpL16pay pt=112", "rtpL16depay ! audioconvert", 1.0},
    {"PCMA_ptime40", "8", "", "a=ptime:40\r\n", 8, 8000, 8000, "PCMA",
     "alawenc ! rtppcmapay min-ptime=40000000 max-ptime=40000000", "rtppcmadepay ! alawdec", 1.0},
};

void PrintTo(const Codec& c, std::ostream* os) { *os << c.name; }

class StreamInteropCodecs : public StreamInterop, public ::testing::WithParamInterface<Codec>
{
};
class StreamInteropGst : public StreamInterop, public ::testing::WithParamInterface<Codec>
{
};

// The Python peer records our packets and echoes their payloads back under its
// own SSRC; what we play must be our own tone again.
TEST_P(StreamInteropCodecs, PythonPeerRecordsOurPacketsAndSendsTheToneBack)
{
    const Codec& c = GetParam();
    PjTest::TempDir dir;
    std::unique_ptr<PjTest::Child> peer;
    // The peer hears only our stream: another program's packets may reach its port.
    CreateTransport();
    const uint16_t peerPort = StartPeer(peer, dir.path, "--mode echo --ours 127.0.0.1:" + std::to_string(m_ourPort) +
                                                            " --record " + dir.File("rec.json"));
    ASSERT_NE(peerPort, 0);
    // Another program's packets reach the peer's port first (a port lately another's):
    // they are neither recorded nor echoed to it.
    PjTest::UdpSock stranger;
    for (uint8_t i = 0; i < 5; ++i) {
        std::vector<uint8_t> pkt{0x80, 73, 0x40, i, 0, 0, 0, i, 0x12, 0x34, 0x56, 0x78};
        pkt.resize(12 + 160, 0xFF);
        stranger.SendTo(peerPort, pkt);
    }
    Start(c.localMedia, c.localAttrs, c.localMedia, c.remoteAttrs, peerPort);
    // What is played is judged once the peer's first echo is back (a loaded machine may
    // hold the peer process back at its start).
    ASSERT_TRUE(RunUntilReceived());
    const std::vector<int16_t> played = Run(1500, 1000);
    peer->Stop();
    CheckTone(played, c.rate, 1000, 8000, c.maxLossDb + 1.0, 0.4);

    std::ifstream f(dir.File("rec.json"));
    std::vector<nlohmann::json> rec;
    std::string line;
    while (std::getline(f, line)) rec.push_back(nlohmann::json::parse(line));
    ASSERT_GT(rec.size(), 20u);
    const unsigned ptimeMs = Spf() * 1000 / c.rate;
    const unsigned tsStep = c.rtpClock * ptimeMs / 1000;
    for (size_t i = 0; i < rec.size(); ++i) {
        EXPECT_EQ(rec[i]["v"], 2);
        EXPECT_EQ(rec[i]["pt"], c.pt);
        EXPECT_EQ(rec[i]["m"], i == 0 ? 1 : 0);
        EXPECT_EQ(rec[i]["ssrc"], m_info.ssrc);
        if (i) {
            EXPECT_EQ(uint16_t(rec[i]["seq"].get<unsigned>() - rec[i - 1]["seq"].get<unsigned>()), 1);
            EXPECT_EQ(uint32_t(rec[i]["ts"].get<uint32_t>() - rec[i - 1]["ts"].get<uint32_t>()), tsStep);
        }
    }
    // What we sent, decoded by a codec instance of its own, is our tone.
    const std::string n = c.name;
    const char* id = n == "L16"        ? "L16/16000/1"
                     : n == "SpeexNB"  ? "speex/8000"
                     : n == "SpeexWB"  ? "speex/16000"
                     : n == "SpeexUWB" ? "speex/32000"
                     : (n.rfind("PCMA", 0) == 0 ? "PCMA" : c.name);
    PjTest::OpenCodec dec(m_endpt, id);
    ASSERT_TRUE(dec.Ok());
    std::vector<int16_t> sent;
    for (auto& r : rec) {
        const std::string hex = r["payload"];
        std::vector<uint8_t> pl;
        for (size_t k = 0; k + 1 < hex.size(); k += 2) pl.push_back(uint8_t(std::stoi(hex.substr(k, 2), nullptr, 16)));
        ASSERT_EQ(dec.DecodePacket(pl, sent), PJ_SUCCESS);
    }
    CheckTone(sent, c.rate, 1000, 8000, c.maxLossDb, 0.1);
    // Spacing: the median interval between arrivals (the kernel's stamps: a peer held back
    // reads late, not the packets) is the ptime (the harness paces by absolute deadlines).
    // A machine that holds the harness back makes a few intervals long and a few short
    // after them; a stream that sent a frame as two packets, or in bursts, moves most of them.
    std::vector<double> gaps;
    for (size_t i = 1; i < rec.size(); ++i) gaps.push_back(rec[i]["t"].get<double>() - rec[i - 1]["t"].get<double>());
    std::sort(gaps.begin(), gaps.end());
    EXPECT_NEAR(gaps[gaps.size() / 2], ptimeMs, ptimeMs * 0.25)
        << "intervals (ms): tenth " << gaps[gaps.size() / 10] << ", ninth tenth " << gaps[gaps.size() * 9 / 10]
        << ", of " << gaps.size();
}

// GStreamer decodes our RTP into a WAV and sends its own encoded tone to us;
// the Python peer relays both ways on the one address our SDP names.
TEST_P(StreamInteropGst, GStreamerDecodesOursAndWePlayGStreamers)
{
    const Codec& c = GetParam();
    PjTest::TempDir dir;
    const uint16_t gstRx = PjTest::SparePort();
    std::unique_ptr<PjTest::Child> peer;
    CreateTransport();
    const uint16_t peerPort = StartPeer(peer, dir.path, "--mode relay --ours 127.0.0.1:" + std::to_string(m_ourPort) +
                                                            " --forward " + std::to_string(gstRx));
    ASSERT_NE(peerPort, 0);
    Start(c.localMedia, c.localAttrs, c.localMedia, c.remoteAttrs, peerPort);
    const std::string caps = "application/x-rtp,media=audio,clock-rate=" + std::to_string(c.rtpClock) +
                             ",encoding-name=" + c.encodingName + ",payload=" + std::to_string(c.pt) +
                             (std::string(c.encodingName) == "L16" ? ",channels=1" : "");
    // GStreamer's receiver is bound before we send: a Speex decoder that misses
    // the first frames of a steady tone never falls in step with the encoder.
    PjTest::Child gstRxProc("exec gst-launch-1.0 -e -q udpsrc address=127.0.0.1 port=" + std::to_string(gstRx) +
                            " caps=\"" + caps + "\" ! " + (c.libspeex ? "" : "rtpjitterbuffer latency=60 ! ") +
                            c.gstDec + " ! audioconvert ! audio/x-raw,format=S16LE,channels=1 ! wavenc ! filesink location=" +
                            dir.File("ours.wav"));
    ASSERT_TRUE(WaitUdpBound(gstRx, gstRxProc.Pid()));
    const std::string spb = " samplesperbuffer=" + std::to_string(c.rate / 50);
    const std::string tone = c.libspeex ? "audiomixer name=mix ! identity sync=true ! "
                                        : "audiotestsrc is-live=true wave=sine freq=800 volume=0.25" + spb + " ! ";
    const std::string mixIn = c.libspeex ? " audiotestsrc wave=sine freq=800 volume=0.25" + spb +
                                               " ! mix. audiotestsrc wave=gaussian-noise volume=0.01" + spb + " ! mix."
                                         : "";
    PjTest::Child gstTxProc("exec gst-launch-1.0 -q " + tone + "audio/x-raw,format=S16LE,channels=1,rate=" +
                            std::to_string(c.rate) + " ! " + c.gstEnc + " ! udpsink host=127.0.0.1 port=" +
                            std::to_string(peerPort) + mixIn);
    ASSERT_TRUE(RunUntilReceived());
    const std::vector<int16_t> played = Run(3000, 1000);
    gstTxProc.Stop();
    gstRxProc.Stop();
    peer->Stop();
    unsigned rate = 0;
    const std::vector<int16_t> theirs = PjTest::ReadWavPcm(dir.File("ours.wav"), &rate);
    EXPECT_EQ(rate, c.rate);
    CheckTone(theirs, c.rate, 1000, 8000, c.maxLossDb, 0.3);
    // What we played: GStreamer's 800 Hz after its start-up.
    std::vector<int16_t> tail(played.end() - std::min<size_t>(played.size(), c.rate * 3 / 2), played.end());
    CheckTone(tail, c.rate, 800, 8192, c.maxLossDb + 1.0, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Codecs, StreamInteropCodecs, ::testing::ValuesIn(kCodecs),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Codecs, StreamInteropGst, ::testing::ValuesIn(kCodecs),
                         [](const auto& info) { return std::string(info.param.name); });

// Our digits rendered by GStreamer's rtpdtmfdepay, found by spandsp's DTMF receiver.
TEST_F(StreamInterop, GStreamerRendersOurDigits)
{
    PjTest::TempDir dir;
    const uint16_t gstRx = PjTest::SparePort();
    std::unique_ptr<PjTest::Child> peer;
    const uint16_t peerPort =
        StartPeer(peer, dir.path, "--mode relay --only-pt 101 --forward " + std::to_string(gstRx));
    ASSERT_NE(peerPort, 0);
    Start("0 101", "a=rtpmap:101 telephone-event/8000\r\n", "0 101", "a=rtpmap:101 telephone-event/8000\r\n", peerPort);
    PjTest::Child gst("exec gst-launch-1.0 -e -q udpsrc address=127.0.0.1 port=" + std::to_string(gstRx) +
                      " caps=\"application/x-rtp,media=audio,clock-rate=8000,encoding-name=TELEPHONE-EVENT,payload=101\""
                      " ! rtpdtmfdepay ! wavenc ! "
                      "filesink location=" + dir.File("dtmf.wav"));
    // GStreamer's receiver is bound before the digits go out; a little audio first.
    ASSERT_TRUE(WaitUdpBound(gstRx, gst.Pid()));
    Run(400, 1000);
    pj_str_t digits = pj_str(const_cast<char*>("1#"));
    ASSERT_EQ(pjmedia_stream_dial_dtmf(m_stream, &digits), PJ_SUCCESS);
    Run(1000, 1000);
    gst.Stop();
    peer->Stop();
    const std::vector<int16_t> pcm = PjTest::ReadWavPcm(dir.File("dtmf.wav"));
    ASSERT_FALSE(pcm.empty());
    std::string found;
    dtmf_rx_state_t* rx = dtmf_rx_init(nullptr, nullptr, nullptr);
    dtmf_rx(rx, pcm.data(), int(pcm.size()));
    char buf[32];
    const size_t n = dtmf_rx_get(rx, buf, sizeof(buf) - 1);
    found.assign(buf, n);
    dtmf_rx_free(rx);
    EXPECT_EQ(found, "1#");
}

// Loss, duplicates and reordering from the Python peer: concealment with the
// playback path's log lines, the duplicate counted.
TEST_F(StreamInterop, PythonPeerLossReorderAndDuplicates)
{
    static std::vector<std::string> lines;
    static std::mutex m;
    lines.clear();
    pj_log_set_level(5);
    pj_log_set_log_func([](int, const char* d, int n) {
        std::lock_guard<std::mutex> lock(m);
        lines.emplace_back(d, size_t(n));
    });
    PjTest::TempDir dir;
    std::unique_ptr<PjTest::Child> peer;
    CreateTransport();
    const uint16_t peerPort = StartPeer(peer, dir.path, "--mode echo --ours 127.0.0.1:" + std::to_string(m_ourPort) +
                                                            " --drop 20,40,41 --dup 30,31 --swap 50");
    ASSERT_NE(peerPort, 0);
    Start("0", "", "0", "", peerPort);
    // The echo begins once the peer's first packet is back (a loaded machine may start
    // the peer late); its drops, duplicates and swap come from its 20th packet on.
    ASSERT_TRUE(RunUntilReceived());
    const std::vector<int16_t> played = Run(1500, 1000);
    peer->Stop();
    pj_log_set_log_func(nullptr);
    pjmedia_stream_rx_counters c;
    pjmedia_stream_get_rx_counters(m_stream, &c);
    EXPECT_GE(c.bad_seq, 2u);  // the duplicates
    int lost = 0;
    {
        std::lock_guard<std::mutex> lock(m);
        for (const auto& l : lines)
            lost += l.find("Frame lost") != std::string::npos || l.find("Jitter buffer empty") != std::string::npos;
    }
    EXPECT_GE(lost, 1);
    // Concealed: the tone goes on.
    CheckTone(played, 8000, 1000, 8000, 2.0, 0.4);
}

}  // namespace
