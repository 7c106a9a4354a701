// Session packets: writing and reassembling, each beside a plain copy plus CRC-32 of
// the same bytes; and reassembling 1 MiB from 2000-byte chunks beside appending the
// same chunks to a std::vector.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "SessTranspLayer/StlPacket.h"
#include "Utils/Core/Crc32.h"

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

} // namespace

BENCHMARK(BM_Serialize)->Arg(16)->Arg(65536);
BENCHMARK(BM_CopyPlusCrc)->Arg(16)->Arg(65536);
BENCHMARK(BM_Reassemble)->Arg(16)->Arg(65536);
BENCHMARK(BM_Reassemble1MiBFrom2000);
BENCHMARK(BM_VectorAppend1MiBFrom2000);
