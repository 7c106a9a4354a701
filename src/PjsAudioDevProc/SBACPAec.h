#pragma once
// The sub-band echo canceller (SBACP engine) as a stream's IAec, and the name/value
// table format of its state dump.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "KtLogV2/KtLogNodeV2.h"
#include "PjsAudioDevProc/IAec.h"

namespace PjsAudioDev {

// One engine at 16000 Hz with 160-sample frames. Both directions are rewritten by the
// engine: the played frame carries its receive-path output, the captured frame the
// echo-cancelled signal. Keeps the two directions in step: when playback runs 3 frames
// ahead of capture the engine restarts and that played frame is left unchanged (false).
// Thread: either direction from any thread; one recursive mutex serialises them.
// sampleRate other than 16000 is fatal. maxDelaySamples is only reported in the log.
// Logs under the child "SBACPAEC" of `log`: the engine state at construction and
// destruction, every restart.
std::unique_ptr<IAec> CreateSBACPAec(const KtLogV2::Log& log, int maxDelaySamples, unsigned sampleRate);

struct AecInfoImpl
{
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // One line per pair: prefix, the name padded to the longest name + 1, ": ", the
    // value, "\n". An empty list is fatal.
    static std::string Format(const Pairs& pairs, const std::string& prefix);
};

} // namespace PjsAudioDev
