#pragma once
// The log node that benchmarks hand to the code they measure: "bench" under the root,
// logging off, so that the figures are the code's and not the log's.
#include "KtLogV2/KtLogRootV2.h"

namespace KtBench {

inline KtLogV2::Log& QuietLog()
{
    static KtLogV2::Log log = [] {
        KtLogV2::InitLogRoot();
        KtLogV2::Log l(KtLogV2::RootLog(), "bench");
        l.SetLevel(0, true);
        return l;
    }();
    return log;
}

} // namespace KtBench
