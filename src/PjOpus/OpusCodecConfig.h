#pragma once
#include <map>
#include <optional>
#include <string>

namespace PjOpus {

// Options of the Opus adapter, parsed once at installation and copied into the
// factory, every codec and every FEC tuner; nobody changes a copy afterwards.
struct OpusCodecConfig
{
    bool legacy = false;          // no factory of our own: no Opus codec is registered
    bool fec = true;              // FecLoss >= 0 (no key of its own)
    int FecLoss = 15;             // % given to the encoder with FEC; < 0 turns FEC off
    int JbWrapPreCache = 2;       // frames read ahead by the jitter-buffer proxy; < 1: no proxy
    int JbWrapLostN = 0;          // > 0: every Nth normal frame is reported missing (loss test)
    bool tracing = false;         // per-frame trace lines
    bool CBR = false;             // constant bitrate
    int EncBitrate = 32000;       // bit/s; also "maxaveragebitrate" in SDP
    int MaxBitrate = 40000;       // bit/s; sizes the largest receivable frame
    int FecTuneIntervalMs = 22000;
    int FecTuneMinLoss = 0;
    int FecTuneMaxLoss = 40;
    int VbrDebugValue = -1;       // carried only
    bool VbrOutbound = true;      // carried only
    bool VbrInbound = true;       // carried only
    // "OpusDecodeCorruptFrameNum" of the application's settings as written, a test
    // facility of the codec instance, which converts it (absent: off).
    std::optional<std::string> decodeCorruptFrameNum;

    // Defaults, then every key found (exact names). A value that does not convert
    // ends the process naming the key. Values are not range-checked here; the key
    // "OpusDecodeCorruptFrameNum" is kept as written.
    static OpusCodecConfig Parse(const std::map<std::string, std::string>& options);
};

} // namespace PjOpus
