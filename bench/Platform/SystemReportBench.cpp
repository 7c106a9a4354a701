// The system report of the running machine beside a raw read of the same /proc and /sys
// files (the reference: what the report costs above reading its sources).
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "Platform/SystemReport.h"

namespace {

void BM_GetSystemReport(benchmark::State& state)
{
    for (auto _ : state) {
        Platform::SystemReport r = Platform::GetSystemReport();
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_GetSystemReport)->Unit(benchmark::kMicrosecond);

size_t ReadFile(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[8192];
    size_t total = 0;
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) total += size_t(n);
    ::close(fd);
    return total;
}

std::vector<std::string> List(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        ::closedir(d);
    }
    return names;
}

// The files the report reads, read whole without parsing or formatting.
void BM_RawReadOfSources(benchmark::State& state)
{
    for (auto _ : state) {
        size_t bytes = ReadFile("/proc/cpuinfo") + ReadFile("/proc/meminfo") + ReadFile("/proc/asound/cards");
        bytes += ReadFile("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
        for (const auto& d : List("/sys/bus/pci/devices")) {
            const std::string dev = "/sys/bus/pci/devices/" + d;
            bytes += ReadFile(dev + "/class");
        }
        for (const auto& c : List("/sys/class/drm")) bytes += ReadFile("/sys/class/drm/" + c + "/status");
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_RawReadOfSources)->Unit(benchmark::kMicrosecond);

} // namespace
