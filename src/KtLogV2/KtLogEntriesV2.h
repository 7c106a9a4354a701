#pragma once
#include "KtLogV2/LogEncFileOutputV2.h"
#include "Utils/Core/AppEntry.h"

namespace KtLogV2 {

// "KtLogBenchV2": six fixed profiles; "KtLogBenchLoopV2" [count]: one profile. Each
// replaces the root's directions by its own for good, prints one line per profile to
// the standard output and returns 0.
int KtLogBenchEntry(const Utils::ArgStringList& args);
int KtLogBenchLoopEntry(const Utils::ArgStringList& args);

} // namespace KtLogV2
