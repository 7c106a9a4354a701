#include <benchmark/benchmark.h>

#include <vector>

#include <boost/crc.hpp>

#include "Utils/Core/ByteArray.h"
#include "Utils/Core/Crc32.h"

namespace {

std::vector<unsigned char> MakeBuffer(size_t size)
{
    std::vector<unsigned char> v(size);
    for (size_t i = 0; i < size; ++i) v[i] = (unsigned char)(i * 2654435761u >> 13);
    return v;
}

constexpr int BufferSize = 64 * 1024;

} // namespace

// CRC-32 over a 64 KiB buffer: ours beside Boost.CRC's crc_32_type.
static void BM_Crc32_Utils(benchmark::State& state)
{
    const auto buf = MakeBuffer(BufferSize);
    for (auto _ : state)
        benchmark::DoNotOptimize(Utils::Crc32::Update(buf.data(), BufferSize, 0xFFFFFFFF, true));
    state.SetBytesProcessed(state.iterations() * BufferSize);
}
BENCHMARK(BM_Crc32_Utils);

static void BM_Crc32_BoostCrc32Type(benchmark::State& state)
{
    const auto buf = MakeBuffer(BufferSize);
    for (auto _ : state) {
        boost::crc_32_type crc;
        crc.process_bytes(buf.data(), BufferSize);
        benchmark::DoNotOptimize(crc.checksum());
    }
    state.SetBytesProcessed(state.iterations() * BufferSize);
}
BENCHMARK(BM_Crc32_BoostCrc32Type);

// A packet header-sized CRC, the common case on the control road.
static void BM_Crc32_Utils_26Bytes(benchmark::State& state)
{
    const auto buf = MakeBuffer(26);
    for (auto _ : state)
        benchmark::DoNotOptimize(Utils::Crc32::Update(buf.data(), 26, 0xFFFFFFFF, true));
}
BENCHMARK(BM_Crc32_Utils_26Bytes);

static void BM_Crc32_Boost_26Bytes(benchmark::State& state)
{
    const auto buf = MakeBuffer(26);
    for (auto _ : state) {
        boost::crc_32_type crc;
        crc.process_bytes(buf.data(), 26);
        benchmark::DoNotOptimize(crc.checksum());
    }
}
BENCHMARK(BM_Crc32_Boost_26Bytes);

// Copying a ByteArray shares its data: one atomic increment, whatever the size.
static void BM_ByteArray_Copy(benchmark::State& state)
{
    const auto buf = MakeBuffer(size_t(state.range(0)));
    const Utils::ByteArray a(buf.data(), unsigned(buf.size()));
    for (auto _ : state) {
        Utils::ByteArray copy(a);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_ByteArray_Copy)->Arg(64)->Arg(BufferSize);

// Beside it, a deep copy into a std::vector.
static void BM_Vector_Copy(benchmark::State& state)
{
    const auto buf = MakeBuffer(size_t(state.range(0)));
    for (auto _ : state) {
        std::vector<unsigned char> copy(buf);
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_Vector_Copy)->Arg(64)->Arg(BufferSize);

// Building from bytes: one allocation for the record and the bytes, one memcpy.
static void BM_ByteArray_FromBytes(benchmark::State& state)
{
    const auto buf = MakeBuffer(size_t(state.range(0)));
    for (auto _ : state) {
        Utils::ByteArray a(buf.data(), unsigned(buf.size()));
        benchmark::DoNotOptimize(a.Data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ByteArray_FromBytes)->Arg(64)->Arg(1500)->Arg(BufferSize);

// Appending 16-byte pieces into reserved capacity (the writer that knows its size).
static void BM_ByteArray_AppendReserved(benchmark::State& state)
{
    const auto piece = MakeBuffer(16);
    const unsigned count = unsigned(state.range(0));
    for (auto _ : state) {
        Utils::ByteArray a(piece.data(), 0, count * 16);
        for (unsigned i = 0; i < count; ++i) a.Append(piece.data(), 16, false);
        benchmark::DoNotOptimize(a.Data());
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ByteArray_AppendReserved)->Arg(100);

// The same pieces with exact growth: every append copies all bytes so far.
static void BM_ByteArray_AppendGrowing(benchmark::State& state)
{
    const auto piece = MakeBuffer(16);
    const unsigned count = unsigned(state.range(0));
    for (auto _ : state) {
        Utils::ByteArray a;
        for (unsigned i = 0; i < count; ++i) a.Append(piece.data(), 16);
        benchmark::DoNotOptimize(a.Data());
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ByteArray_AppendGrowing)->Arg(100);

// Beside them, std::vector appends (with its growth factor).
static void BM_Vector_Append(benchmark::State& state)
{
    const auto piece = MakeBuffer(16);
    const unsigned count = unsigned(state.range(0));
    for (auto _ : state) {
        std::vector<unsigned char> v;
        for (unsigned i = 0; i < count; ++i) v.insert(v.end(), piece.begin(), piece.end());
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_Vector_Append)->Arg(100);

// Writing through a shared copy: the copy-on-write detach of a 1500-byte packet.
static void BM_ByteArray_DetachOnWrite(benchmark::State& state)
{
    const auto buf = MakeBuffer(1500);
    const Utils::ByteArray a(buf.data(), unsigned(buf.size()));
    for (auto _ : state) {
        Utils::ByteArray copy(a);
        copy.Data()[0] = 1;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_ByteArray_DetachOnWrite);

// A receiver taking a 26-byte header off the front of a 1500-byte buffer (building
// the buffer included; compare with BM_ByteArray_FromBytes/1500).
static void BM_ByteArray_FromBytesAndCutFromBegin(benchmark::State& state)
{
    const auto buf = MakeBuffer(1500);
    for (auto _ : state) {
        Utils::ByteArray a(buf.data(), unsigned(buf.size()));
        benchmark::DoNotOptimize(a.CutFromBegin(26));
        benchmark::DoNotOptimize(a);
    }
}
BENCHMARK(BM_ByteArray_FromBytesAndCutFromBegin);
