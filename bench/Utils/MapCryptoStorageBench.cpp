/*
 * Times a round trip of 1000 name and value pairs through a file, once with the scrambled storage
 * and once with plain stdio. Each benchmark makes its own temporary folder and prepares its
 * entries before the timed loop, which then rewrites one file and reads it back. Items are
 * entries, so both rows give entries per second.
 */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "Utils/Core/MapCryptoStorage.h"

namespace {

constexpr int Entries = 1000;

// Owns a fresh temporary folder and deletes it with its contents at the end of the benchmark.
struct BenchFolder
{
    BenchFolder()
    {
        const char* root = std::getenv("TMPDIR");
        path = std::string(root && *root ? root : "/tmp") + "/kt-storage-bench.XXXXXX";
        // mkdtemp replaces the six X characters in place, so path holds the real name afterwards.
        if (!::mkdtemp(path.data())) std::abort();
    }
    ~BenchFolder() { boost::filesystem::remove_all(path); }
    std::string path;
};

std::string Name(int i) { return "https://storage.example.com/entry/" + std::to_string(i); }
// Runs from 1000000 to 1000000 + 999 * 7919 = 8911081, so each value has seven digits.
std::string Value(int i) { return std::to_string(1000000 + i * 7919); }

} // namespace

// Save of 1000 entries (scramble, new file, rename), then Load of them (a new storage),
// beside writing and reading the same lines with plain stdio in the same run.
static void BM_MapCryptoStorage_SaveThenLoad(benchmark::State& state)
{
    BenchFolder dir;
    const std::string file = dir.path + "/s.txt";
    Utils::MapCryptoStorage storage(file, true);
    for (int i = 0; i < Entries; ++i) storage.SetField(Name(i), Value(i));
    for (auto _ : state) {
        storage.Save();
        Utils::MapCryptoStorage loaded(file, false);
        benchmark::DoNotOptimize(loaded.IsEmpty());
    }
    state.SetItemsProcessed(state.iterations() * Entries);
}

static void BM_PlainFileIo_WriteThenReadLines(benchmark::State& state)
{
    BenchFolder dir;
    const std::string file = dir.path + "/plain.txt";
    std::vector<std::string> lines;
    // Scrambled here, outside the loop, so the reference times file work alone.
    for (int i = 0; i < Entries; ++i)
        lines.push_back("Name=" + Name(i) + "###Val=" + Utils::MapCryptoStorage::XorWithKey(
                                                             Value(i), Utils::MapCryptoStorage::ScrambleKey()));
    for (auto _ : state) {
        if (FILE* f = std::fopen(file.c_str(), "w")) {
            for (const auto& l : lines) {
                std::fputs(l.c_str(), f);
                std::fputc('\n', f);
            }
            std::fclose(f);
        }
        std::vector<std::string> back;
        if (FILE* f = std::fopen(file.c_str(), "r")) {
            char buf[512];
            while (std::fgets(buf, sizeof buf, f)) back.emplace_back(buf);
            std::fclose(f);
        }
        benchmark::DoNotOptimize(back.size());
    }
    state.SetItemsProcessed(state.iterations() * Entries);
}

BENCHMARK(BM_MapCryptoStorage_SaveThenLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainFileIo_WriteThenReadLines)->Unit(benchmark::kMillisecond);
