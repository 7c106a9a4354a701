// Whole records to a log file: CSV formatting and one write per record, beside spdlog
// writing the same records to a file with a flush after each.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <boost/filesystem.hpp>
#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>

#include "KtLogV2/KtLogDirectionsV2.h"
#include "KtLogV2/KtLogRootV2.h"

namespace {

using namespace KtLogV2;

struct BenchFolder
{
    boost::filesystem::path path;
    BenchFolder()
    {
        // mkdtemp overwrites the six X characters in place, so the template has to live in a
        // writable string; the changed name becomes the folder's path.
        std::string tmpl = (boost::filesystem::temp_directory_path() / "kt-logbench.XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~BenchFolder() { boost::filesystem::remove_all(path); }
};

void KtLogToFile(benchmark::State& state, bool scrambled)
{
    // Declared first so that it is destroyed last: the folder is removed only after log and root
    // are gone.
    BenchFolder folder;
    LogRoot root([&](LogDirections& d) {
        FileOutputRes res = scrambled ? CreateLogEncFileOutput(folder.path.wstring())
                                      : CreateLogFileOutput(folder.path.wstring());
        d.Add({"file", CreateCsvFormatter(), res.m_device});
    });
    Log log(root.RootLog(), "Bench");
    unsigned i = 0;
    // The counter gives successive records different text: loop 1 value, loop 2 value.
    for (auto _ : state) log.Add(StdTags::Info, "loop {} value", ++i);
    state.SetItemsProcessed(state.iterations());
}

void BM_KtLog_CsvPlainFile(benchmark::State& state) { KtLogToFile(state, false); }
BENCHMARK(BM_KtLog_CsvPlainFile);

void BM_KtLog_CsvScrambledFile(benchmark::State& state) { KtLogToFile(state, true); }
BENCHMARK(BM_KtLog_CsvScrambledFile);

void BM_Spdlog_FileFlushEach(benchmark::State& state)
{
    BenchFolder folder;
    auto logger = std::make_shared<spdlog::logger>(
        "file", std::make_shared<spdlog::sinks::basic_file_sink_mt>((folder.path / "spd.log").string(), true));
    logger->set_pattern("%H:%M:%S.%e %m/%d|%t| [%n] | [%l] |%v");
    // Trace is spdlog's lowest level, so the info records below reach the threshold and each one
    // is flushed, to match the one write per record on the KtLogV2 side.
    logger->flush_on(spdlog::level::trace);
    unsigned i = 0;
    for (auto _ : state) logger->info("loop {} value", ++i);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Spdlog_FileFlushEach);

} // namespace
