// Session packets: writing and reassembling, each beside a plain copy plus CRC-32 of
// the same bytes; reassembling 1 MiB from 2000-byte chunks beside appending the same
// chunks to a std::vector; and a connected session's whole receive path for small data
// packets beside their reassembly alone.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "KtLogV2/KtLogRootV2.h"
#include "KtLogV2/KtLogTagV2.h"
#include "SessTranspLayer/StlConnection.h"
#include "SessTranspLayer/StlPacket.h"
#include "Utils/Core/Crc32.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

using namespace SessTranspLayer;

namespace {

Utils::ByteArray Data(unsigned size) { return Utils::ByteArray(size, 0x5A); }

void BM_Serialize(benchmark::State& state)
{
    // As a connection sends: the record (data CRC) and then the bytes.
    const Utils::ByteArray d = Data(unsigned(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(StlPacketSerializer::Serialize(StlPacket(1, 2, 3, StlCmd::cmdData, d)));
    state.SetBytesProcessed(int64_t(state.iterations()) * (state.range(0) + 32));
}

// Reference: one copy of header and data plus one CRC over the data.
void BM_CopyPlusCrc(benchmark::State& state)
{
    const Utils::ByteArray d = Data(unsigned(state.range(0)));
    for (auto _ : state) {
        std::vector<uint8_t> out(d.Size() + 32);
        std::memcpy(out.data() + 32, d.Data(), d.Size());
        benchmark::DoNotOptimize(Utils::Crc32::Update(out.data() + 32, int(d.Size()), 0xFFFFFFFF, true));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * (state.range(0) + 32));
}

void BM_Reassemble(benchmark::State& state)
{
    const Utils::ByteArray wire =
        StlPacketSerializer::Serialize(StlPacket(1, 2, 3, StlCmd::cmdData, Data(unsigned(state.range(0)))));
    StlPacketSerializer r;
    for (auto _ : state) benchmark::DoNotOptimize(r.ProcessData(wire));
    state.SetBytesProcessed(int64_t(state.iterations()) * wire.Size());
}

void BM_Reassemble1MiBFrom2000(benchmark::State& state)
{
    const Utils::ByteArray wire =
        StlPacketSerializer::Serialize(StlPacket(1, 2, 3, StlCmd::cmdData, Data(1u << 20)));
    std::vector<Utils::ByteArray> chunks;
    for (unsigned off = 0; off < wire.Size(); off += 2000)
        chunks.emplace_back(wire.Data() + off, std::min(2000u, wire.Size() - off));
    StlPacketSerializer r;
    for (auto _ : state) {
        std::unique_ptr<StlPacket> p;
        for (const auto& c : chunks) p = r.ProcessData(c);
        if (!p) state.SkipWithError("no packet");
        benchmark::DoNotOptimize(p);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * wire.Size());
}

// Reference: the same chunks appended to a vector, plus the copy into the packet.
void BM_VectorAppend1MiBFrom2000(benchmark::State& state)
{
    const Utils::ByteArray wire =
        StlPacketSerializer::Serialize(StlPacket(1, 2, 3, StlCmd::cmdData, Data(1u << 20)));
    std::vector<Utils::ByteArray> chunks;
    for (unsigned off = 0; off < wire.Size(); off += 2000)
        chunks.emplace_back(wire.Data() + off, std::min(2000u, wire.Size() - off));
    for (auto _ : state) {
        std::vector<uint8_t> v;
        for (const auto& c : chunks) v.insert(v.end(), c.Data(), c.Data() + c.Size());
        benchmark::DoNotOptimize(Utils::ByteArray(v.data() + 32, unsigned(v.size() - 32)));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * wire.Size());
}

// The channel's end of a server session: takes what the session sends, drops it.
class NullTransport : public IStlTransport
{
public:
    bool IsConnected() const override { return true; }
    void SetUser(IStlTransport2Owner* user) override { m_user = user; }
    void Send(const Utils::ByteArray&) override {}
    IStlTransport2Owner* m_user = nullptr;
};

class CountingOwner : public IStl2Owner
{
public:
    void OnConnected(uint64_t) override {}
    void ReceiveData(const Utils::ByteArray& data, uint64_t) override { m_bytes += data.Size(); }
    void OnDisconnected(const DiscCause&, uint64_t) override {}
    uint64_t m_bytes = 0;
};

// The plug-in's default level: Info and more important (the session's packet and event
// tags are below it).
const KtLogV2::Log& PluginLevelLog()
{
    static KtLogV2::Log log = [] {
        KtLogV2::InitLogRoot();
        KtLogV2::Log l(KtLogV2::RootLog(), "bench");
        l.SetLevel(KtLogV2::LevelMaskFromLevel(KtLogV2::StdTags::Info.Level()), true);
        return l;
    }();
    return log;
}

constexpr uint64_t CPeer = 0x77;
constexpr uint32_t CSession = 5;

// Runs fn on the message thread of a server session that a peer connected (its connect
// was number 0).
template<class Fn>
void OnConnectedSession(Fn fn)
{
    iCore::MsgThread thread("BenchStl");
    iCore::MsgThreadFnBlocked(thread, [&] {
        NullTransport transport;
        CountingOwner owner;
        StlConnection conn(StlConnectionEnv{0, 5000, 8000, 12000}, PluginLevelLog(), owner, transport);
        transport.m_user->OnTransportData(
            StlPacketSerializer::Serialize(StlPacket(CPeer, CSession, 0, StlCmd::cmdConnect)));
        fn(conn, *transport.m_user, owner);
    });
}

// Data packets of `size` bytes through a connected session, one chunk each, as the
// plug-in's thread takes them from the channel: reassembly, validation, the state
// machine and the owner's call. The loop runs on the session's message thread.
void BM_SessionReceiveData(benchmark::State& state)
{
    // One packet per number: the session expects each next number in turn.
    std::vector<Utils::ByteArray> packets;
    for (unsigned n = 0; n < 65536; ++n)
        packets.push_back(StlPacketSerializer::Serialize(
            StlPacket(CPeer, CSession, uint16_t(n), StlCmd::cmdData, Data(unsigned(state.range(0))))));
    OnConnectedSession([&](StlConnection&, IStlTransport2Owner& session, CountingOwner& owner) {
        unsigned num = 0;
        for (auto _ : state) session.OnTransportData(packets[++num & 0xFFFF]);
        if (owner.m_bytes != uint64_t(state.iterations()) * uint64_t(state.range(0)))
            state.SkipWithError("data lost: the session did not take every packet");
    });
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// Data of `size` bytes sent through a connected session, as the plug-in sends what the
// engine wrote: the packet, its CRC and the transport's call. Reference: BM_Serialize.
void BM_SessionSendData(benchmark::State& state)
{
    const Utils::ByteArray data = Data(unsigned(state.range(0)));
    OnConnectedSession([&](StlConnection& conn, IStlTransport2Owner&, CountingOwner&) {
        for (auto _ : state) conn.SendData(data);
    });
    state.SetItemsProcessed(int64_t(state.iterations()));
}

} // namespace

BENCHMARK(BM_SessionReceiveData)->Arg(16);
BENCHMARK(BM_SessionSendData)->Arg(16);
BENCHMARK(BM_Serialize)->Arg(16)->Arg(65536);
BENCHMARK(BM_CopyPlusCrc)->Arg(16)->Arg(65536);
BENCHMARK(BM_Reassemble)->Arg(16)->Arg(65536);
BENCHMARK(BM_Reassemble1MiBFrom2000);
BENCHMARK(BM_VectorAppend1MiBFrom2000);
