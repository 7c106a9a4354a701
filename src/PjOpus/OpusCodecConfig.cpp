/*
 * Builds the configuration from text options: Take overwrites a field's default when its key is
 * present and leaves the default standing when it is absent.
 */
#include "PjOpus/OpusCodecConfig.h"

#include "Utils/Core/OptionsMapExtract.h"

namespace PjOpus {

namespace {

template<class T>
void Take(const std::map<std::string, std::string>& m, const char* key, T& field)
{
    if (auto v = Utils::Extract<T>(m, key, true)) field = *v;
}

} // namespace

OpusCodecConfig OpusCodecConfig::Parse(const std::map<std::string, std::string>& m)
{
    OpusCodecConfig c;
    Take(m, "legacy", c.legacy);
    Take(m, "FecLoss", c.FecLoss);
    Take(m, "JbWrapPreCache", c.JbWrapPreCache);
    Take(m, "JbWrapLostN", c.JbWrapLostN);
    Take(m, "tracing", c.tracing);
    Take(m, "FecTuneIntervalMs", c.FecTuneIntervalMs);
    Take(m, "FecTuneMinLoss", c.FecTuneMinLoss);
    Take(m, "FecTuneMaxLoss", c.FecTuneMaxLoss);
    Take(m, "CBR", c.CBR);
    Take(m, "EncBitrate", c.EncBitrate);
    Take(m, "MaxBitrate", c.MaxBitrate);
    // Has to follow the FecLoss line: the default 15 gives true and an option of -1 gives false,
    // while an earlier test would see just the default.
    c.fec = c.FecLoss >= 0;
    Take(m, "VbrDebugValue", c.VbrDebugValue);
    Take(m, "VbrOutbound", c.VbrOutbound);
    Take(m, "VbrInbound", c.VbrInbound);
    return c;
}

} // namespace PjOpus
