// Control protocol: packets per second through the receiver and decoder, and the
// request round trip over loopback through the engine-side client. References: the
// framing alone (header CRC and payload copy, no decoding), and a plain socket pair
// doing the same round trip with and without TCP_NODELAY.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "HalvoxControl/DataTypes.h"
#include "HalvoxControl/HvcClient.h"
#include "HvProtocol/HvProto.h"
#include "KtLogV2/KtLogRootV2.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

#include "../BenchLog.h"
#include "../BenchSmoke.h"

using namespace HalvoxControl;

namespace {

using Proto = HvProtocol::HvProto<1, RequestList, RespList>;

// Each call builds the text anew, and Stream calls it twice per packet, for the local and the
// remote description. A StreamStartData packet therefore carries four copies of s, about 2.4 KB of
// text.
std::string Sdp()
{
    std::string s = "v=0\r\no=- 3712 3712 IN IP4 10.0.0.5\r\ns=-\r\nc=IN IP4 10.0.0.5\r\nt=0 0\r\n"
                    "m=audio 8100 RTP/SAVP 111 0 8 9 101\r\na=rtpmap:111 opus/48000/2\r\n"
                    "a=fmtp:111 useinbandfec=1;minptime=10\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
                    "a=rtpmap:9 G722/8000\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\n"
                    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR\r\n"
                    "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:NzB4d1BINUAvLEw6UzF3WSJ+PSdFcGdUJShpX1Zj\r\n"
                    "a=ptime:20\r\na=sendrecv\r\na=rtcp-mux\r\n";
    return s + s; // about 1.2 KB, an offer with two media descriptions' worth of lines
}

// Packets of one request type, written as the softphone writes them.
Utils::ByteArray Stream(bool sdp, int count)
{
    // The buffer grows to exactly what is appended: one allocation up front keeps the
    // set-up of the 1 MiB chunk linear (it is not part of the measurement).
    std::vector<Utils::ByteArray> packets;
    // The packets are built first and joined afterwards, because a packet's size is known only
    // once it has been encoded; total gathers those sizes for the joined buffer.
    packets.reserve(count);
    unsigned total = 0;
    HvProtocol::PackHeader h;
    h.isRequest = 1;
    h.ver = 1;
    for (int i = 0; i < count; ++i) {
        Utils::ByteArray p;
        if (sdp) {
            StreamStartData m;
            m.m_name = "call-" + std::to_string(i);
            m.m_localSdp = Sdp();
            m.m_remoteSdp = Sdp();
            // The cmd has to go with the type packed after it: 0 with StreamStartData here, 3 with
            // DtmfData below, 4 with DtmfPlayer in PlayerRequest. Changing the message type
            // without its number sends a payload under another request's number.
            h.cmd = 0;
            p = HvProtocol::MakePacket(h, m);
        } else {
            DtmfData m;
            m.m_streamName = "call-1";
            m.m_digits = "5";
            h.cmd = 3;
            p = HvProtocol::MakePacket(h, m);
        }
        total += p.Size();
        packets.push_back(std::move(p));
    }
    Utils::ByteArray all(0u, 0, total);
    for (const Utils::ByteArray& p : packets) all.Append(p, false);
    return all;
}

// The chunk is built once, outside the timed loop, and put whole into the same Proto on each
// iteration. It ends on a packet boundary, so no half packet is carried from one iteration into
// the next.
void Decode(benchmark::State& state, bool sdp)
{
    const int perChunk = 64;
    const Utils::ByteArray chunk = Stream(sdp, perChunk);
    int64_t handled = 0;
    Proto proto(true, KtBench::QuietLog(), [](const Utils::ByteArray&) {},
                [&](const HvProtocol::Packet& p) {
                    handled += p.Data() ? 1 : 0;
                    return true;
                });
    for (auto _ : state) proto.PutData(chunk);
    // Each iteration must deliver all 64 packets to the handler with data: 1000 iterations have to
    // give 64000. Without this check, a receiver that dropped packets would simply look faster.
    if (handled != int64_t(state.iterations()) * perChunk) state.SkipWithError("packets lost");
    state.SetItemsProcessed(handled);
    state.SetBytesProcessed(int64_t(state.iterations()) * chunk.Size());
    // An average for the SDP stream, since the names run from "call-0" to "call-63" and so differ
    // in length.
    state.counters["packet_bytes"] = double(chunk.Size()) / perChunk;
}

void BM_ReceiveDecode_SmallRequest(benchmark::State& s) { Decode(s, false); }
void BM_ReceiveDecode_StreamStartSdp(benchmark::State& s) { Decode(s, true); }
BENCHMARK(BM_ReceiveDecode_SmallRequest);
BENCHMARK(BM_ReceiveDecode_StreamStartSdp);

// Small requests arriving in chunks of the given size (4 KiB, 64 KiB, 1 MiB): the cost
// per packet must not grow with the chunk, which a large read from a fast peer makes.
void BM_ReceiveDecode_SmallRequestChunk(benchmark::State& state)
{
    // Small requests all have the same content, so the size of one gives the size of each.
    const unsigned packetSize = Stream(false, 1).Size();
    // The division rounds down, so the chunk holds whole packets and stays at or below the nominal
    // size: were a packet 40 bytes, 4096 / 40 would give 102 packets and 4080 bytes. The lower
    // bound of 1 keeps the chunk from being empty if a packet is larger than the argument.
    const int perChunk = int(std::max<int64_t>(1, state.range(0) / packetSize));
    const Utils::ByteArray chunk = Stream(false, perChunk);
    int64_t handled = 0;
    Proto proto(true, KtBench::QuietLog(), [](const Utils::ByteArray&) {},
                [&](const HvProtocol::Packet& p) {
                    handled += p.Data() ? 1 : 0;
                    return true;
                });
    for (auto _ : state) proto.PutData(chunk);
    if (handled != int64_t(state.iterations()) * perChunk) state.SkipWithError("packets lost");
    state.SetItemsProcessed(handled);
    state.SetBytesProcessed(int64_t(state.iterations()) * chunk.Size());
    state.counters["packets_per_chunk"] = perChunk;
}
BENCHMARK(BM_ReceiveDecode_SmallRequestChunk)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);

// Reference: framing only (header decode and CRC, payload copied out), no decoding.
void Frame(benchmark::State& state, bool sdp)
{
    const int perChunk = 64;
    const Utils::ByteArray chunk = Stream(sdp, perChunk);
    int64_t handled = 0;
    for (auto _ : state) {
        unsigned pos = 0;
        // The walk relies on a chunk of whole packets, as Stream makes it: pos then lands exactly
        // on Size(). With a payload of 14 bytes, pos goes 0, 40, 80, since each step is the
        // 26-byte header plus the payload.
        while (pos < chunk.Size()) {
            HvProtocol::StreamPackHeader h = HvProtocol::ReadHeaderFields(chunk.Data() + pos);
            if (HvProtocol::HeaderCrc(h) != h.crc) state.SkipWithError("crc");
            Utils::ByteArray payload(chunk.Data() + pos + 26, h.payloadSize);
            benchmark::DoNotOptimize(payload);
            pos += 26 + h.payloadSize;
            ++handled;
        }
    }
    state.SetItemsProcessed(handled);
    state.SetBytesProcessed(int64_t(state.iterations()) * chunk.Size());
}
void BM_Reference_FramingOnly_SmallRequest(benchmark::State& s) { Frame(s, false); }
void BM_Reference_FramingOnly_StreamStartSdp(benchmark::State& s) { Frame(s, true); }
BENCHMARK(BM_Reference_FramingOnly_SmallRequest);
BENCHMARK(BM_Reference_FramingOnly_StreamStartSdp);

// ---------------------------------------------------------------- round trip

bool ReadAll(int fd, void* p, size_t n)
{
    auto* b = static_cast<uint8_t*>(p);
    while (n) {
        // A stream socket may hand over less than was asked. If 10 of 26 bytes arrive, b moves on
        // by 10 and the next read asks for the remaining 16.
        ssize_t r = ::read(fd, b, n);
        // Zero means that the peer has closed, a negative value an error; both end the exchange,
        // even when part of the data has been read.
        if (r <= 0) return false;
        b += r;
        n -= size_t(r);
    }
    return true;
}

// The counterpart of ReadAll: write may also take only part of the data, so it is repeated until n
// reaches zero.
bool WriteAll(int fd, const void* p, size_t n)
{
    auto* b = static_cast<const uint8_t*>(p);
    while (n) {
        ssize_t r = ::write(fd, b, n);
        if (r <= 0) return false;
        b += r;
        n -= size_t(r);
    }
    return true;
}

// Reads one packet (header and payload).
bool ReadPacket(int fd)
{
    uint8_t head[26];
    if (!ReadAll(fd, head, 26)) return false;
    // Only the payload size is used, to find where the packet ends; the CRC is not compared and
    // the payload is thrown away. A packet without payload counts as read.
    const uint32_t size = HvProtocol::ReadHeaderFields(head).payloadSize;
    std::vector<uint8_t> payload(size);
    return size == 0 || ReadAll(fd, payload.data(), size);
}

// Listens on loopback with port 0, so the kernel picks a free one, which getsockname then reads
// back into port. The caller owns the returned socket. Once it listens, a connect can complete
// before accept is called.
int Listener(int& port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

void SetNoDelay(int fd, bool on)
{
    int v = on ? 1 : 0;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v);
}

// The engine stand-in: each DtmfPlayer request is answered by two packets (the
// completion event and a level report), as an engine often writes back to back.
class Engine : public iCore::MsgObject, public IHvcClientEvents
{
public:
    explicit Engine(const KtNet::HostAddr& addr)
    {
        TranspSettings settings = addr;
        m_client = CreateHvcClient(KtBench::QuietLog(), this, &settings);
    }
    // Follows the state both ways, so it turns false again when the link is lost. It needs
    // m_client, which is set only when CreateHvcClient has returned.
    void OnStateChanged() override { m_connected = m_client->GetTranspState().Is(TranspState::Connected); }
    void OnCreateDtmfPlayer(const DtmfPlayer& m) override
    {
        // Two packets go out per request, and BM_RoundTrip_Client reads exactly two. Change the
        // number here and the ReadPacket calls there must change with it.
        ClientEvent e;
        e.m_sender = m.m_name;
        m_client->SendEvent(e);
        m_client->SendMicTracking(7);
    }
    // The remaining requests get no answer; a benchmark that sent one and then called ReadPacket
    // would wait without end.
    void OnStartStream(const StreamStartData&) override {}
    void OnStopStream(const StreamStopData&) override {}
    void OnGlobalStateChanged(const GlobalState&) override {}
    void OnSendDtmf(const DtmfData&) override {}
    void OnSetDtmfDetector(const DtmfDetector&) override {}
    void OnSetAudioDevice(const SetAudioDeviceRequest&) override {}
    void OnSetSpkDigitalLevel(const SetSpkDigitalLevel&) override {}
    void OnSetMicDigitalLevel(const SetMicDigitalLevel&) override {}
    void OnSetDevVolume(const DevVolume&) override {}
    void OnMicLevelTrackingEnable(const MicLevelTrackingEnable&) override {}
    void OnAgcEnable(const AgcCtrl&) override {}
    void OnPlayFile(const TestAudioDev&) override {}
    void OnSpkMp3(const SpkMp3Binary&) override {}

    // Atomic because the benchmark's thread polls it while the engine's callback sets it.
    std::atomic<bool> m_connected{false};
    std::unique_ptr<IHvcClient> m_client;
};

Utils::ByteArray PlayerRequest()
{
    HvProtocol::PackHeader h;
    h.isRequest = 1;
    h.ver = 1;
    h.cmd = 4;
    DtmfPlayer m;
    m.m_name = "p";
    m.m_dtmf = "1";
    return HvProtocol::MakePacket(h, m);
}

void BM_RoundTrip_Client(benchmark::State& state)
{
    int port = 0;
    const int lfd = Listener(port);
    iCore::MsgThread thread("BenchEngine");
    Engine* engine = nullptr;
    // Blocks until the engine exists, so the pointer is valid when the wait below reads
    // m_connected. The engine is created, and later deleted, on the message thread.
    iCore::MsgThreadFnBlocked(thread, [&] { engine = new Engine(KtNet::HostAddr("127.0.0.1", port)); });
    const int fd = ::accept(lfd, nullptr, nullptr);
    SetNoDelay(fd, true);
    while (!engine->m_connected) std::this_thread::yield();

    const Utils::ByteArray req = PlayerRequest();
    for (auto _ : state) {
        // Both answers are read before the next request is sent; one left over would be taken for
        // the answer to the following request and shift the timing.
        if (!WriteAll(fd, req.Data(), req.Size()) || !ReadPacket(fd) || !ReadPacket(fd)) {
            state.SkipWithError("link failed");
            break;
        }
    }
    iCore::MsgThreadFnBlocked(thread, [&] { delete engine; });
    ::close(fd);
    ::close(lfd);
}
// Wall-clock time, because the measuring thread mostly sleeps in read while the engine's thread
// works; its own CPU time would miss that.
BENCHMARK(BM_RoundTrip_Client)->UseRealTime();

// Reference: the same exchange between two plain blocking sockets, the engine side
// writing its two answers one after the other, with TCP_NODELAY as given.
void PlainRoundTrip(benchmark::State& state, bool noDelay)
{
    int port = 0;
    const int lfd = Listener(port);
    std::atomic<bool> stop{false};
    std::thread engineSide([&] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        SetNoDelay(fd, noDelay);
        ClientEvent e;
        MicLevelTracking level;
        HvProtocol::PackHeader h;
        h.ver = 1;
        // Both answers are encoded once, before the loop, so the reference measures the sockets
        // and not the encoding. ReadPacket looks only at the payload size, so the header's cmd
        // does not matter here.
        const Utils::ByteArray first = HvProtocol::MakePacket(h, e);
        const Utils::ByteArray second = HvProtocol::MakePacket(h, level);
        while (!stop && ReadPacket(fd)) {
            // Without TCP_NODELAY the second small write can be held back until the first is
            // acknowledged, while the peer, having nothing to send, may delay that
            // acknowledgement. This pair of writes is what separates the two variants.
            WriteAll(fd, first.Data(), first.Size());
            WriteAll(fd, second.Data(), second.Size());
        }
        ::close(fd);
    });
    const int fd = ::accept(lfd, nullptr, nullptr);
    // Set in both variants, so that only the engine side's setting differs between them.
    SetNoDelay(fd, true);
    const Utils::ByteArray req = PlayerRequest();
    for (auto _ : state) {
        if (!WriteAll(fd, req.Data(), req.Size()) || !ReadPacket(fd) || !ReadPacket(fd)) {
            state.SkipWithError("link failed");
            break;
        }
    }
    // The flag alone would not end the thread, which usually sits in ReadPacket; the shutdown
    // makes its read return zero. Both must come before the join, which would otherwise wait
    // forever.
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    engineSide.join();
    ::close(lfd);
}
void BM_Reference_PlainSockets_NoDelay(benchmark::State& s) { PlainRoundTrip(s, true); }
void BM_Reference_PlainSockets_Nagle(benchmark::State& s) { PlainRoundTrip(s, false); }
BENCHMARK(BM_Reference_PlainSockets_NoDelay)->UseRealTime();
// Trips that wait for a delayed acknowledgement are slow, so a longer run is needed for a steady
// mean: at 40 ms a trip, 2 seconds hold about 50 trips.
BENCHMARK(BM_Reference_PlainSockets_Nagle)->UseRealTime()->MinTime(KtBench::MinTime(2.0));

} // namespace
