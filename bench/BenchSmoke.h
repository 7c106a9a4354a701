#pragma once
// scripts/test runs every benchmark once with KT_BENCH_SMOKE=1, only to see that none
// stops building or running. Benchmarks that fix their own iteration count or minimum
// time (engine start-ups, real-time clicks, crashing children) take these instead, so
// that pass makes one iteration; scripts/bench, without the variable, measures in full.
#include <cstdlib>
#include <cstring>

namespace KtBench {

inline bool Smoke()
{
    const char* v = std::getenv("KT_BENCH_SMOKE");
    return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

inline int Iterations(int n) { return Smoke() ? 1 : n; }
inline double MinTime(double seconds) { return Smoke() ? 0.001 : seconds; }

} // namespace KtBench
