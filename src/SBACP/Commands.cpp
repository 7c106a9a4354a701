/*
 * Implements the engine's text console: a fixed-size table that maps a command word to a handler,
 * plus the handlers themselves. InitCommands has to run first, because it sizes the table and
 * resets the count; RegisterEngineCommands then fills it. Run looks a word up, caps the argument
 * count and calls the handler, which converts the argument texts and passes them to the engine.
 * The handlers keep no settings of their own. Many of them write first and then print what they
 * read back, so the printed text shows what the engine holds and not what was typed.
 */
#include "SBACP/Commands.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "SBACP/Probe.h"
#include "SBACP/SBACPCore.h"

namespace SBACP {

// Discards whatever the table held, so all commands have to be registered again afterwards. A
// negative capacity counts as 0, and then both built-in entries are refused with a warning.
void C_CommandTable::InitCommands(int capacity)
{
    m_entries.assign(static_cast<size_t>(capacity > 0 ? capacity : 0), C_CommandEntry{});
    // FindCommand reads the first m_count entries and AddCommand writes at m_count, so a count
    // left over from an earlier table could run past the end of a smaller new one.
    m_count = 0;
    // These two have no handler, so Run returns false for them just as it does for an unknown
    // word. A caller that wants to tell the cases apart has to look at the name itself.
    AddCommand("help", 1, "\tGive help on all available commands", nullptr);
    AddCommand("#", 0, "\tto be used to comment command scripts", nullptr);
}

int C_CommandTable::FindCommand(const char* name) const
{
    if (!name || m_count == 0)
        return -1;
    for (int i = 0; i < m_count; ++i)
        if (std::strcmp(m_entries[i].name, name) == 0)
            return i;
    return -1;
}

void C_CommandTable::AddCommand(const char* name, int maxArgs, const char* help, CommandHandler handler)
{
    // The duplicate test comes before the capacity test, so a known name is reported as a
    // redefinition even when the table is full. The first registration stays in force.
    if (FindCommand(name) >= 0) {
        PrintWarning("Command '%s' redefinition", name);
        return;
    }
    if (m_count >= Capacity()) {
        PrintWarning("Max number of command exceeded");
        return;
    }
    m_entries[m_count++] = {name, maxArgs, help, handler};
}

bool C_CommandTable::Run(C_SBACPCore& core, const char* name, int argc, const char* const* argv) const
{
    const int i = FindCommand(name);
    if (i < 0 || !m_entries[i].handler)
        return false;
    // Surplus arguments are dropped without a message: "volume 3 9" reaches its handler with argc
    // 1. Only the count is cut, not argv, so a handler must go by argc. CmdClockskew relies on the
    // cap when it compares argc with 3.
    m_entries[i].handler(std::min(argc, m_entries[i].maxArgs), argv, core);
    return true;
}

namespace {

// atoi and atof give 0 for text that does not begin with a number, so a mistyped value acts as 0
// and is not refused.
int Int(const char* s) { return std::atoi(s); }
float Float(const char* s) { return static_cast<float>(std::atof(s)); }

void CmdVer(int, const char* const*, C_SBACPCore&)
{
    PrintMessage("\nProduct: %s\nPlatform: %s\n", "SBACP_16kHz_10ms", "Win32-Float");
    PrintMessage("Version: %s             Date:    %s\n", "01.24Z", "12/13/13");
    PrintMessage("ASDSP Tools Ver: %s     Date:    %s\n\n", kToolboxVersion, kToolboxDate);
}

void CmdRestart(int, const char* const*, C_SBACPCore& core) { core.Restart(); }

// The number and form of the arguments pick the operation: none lists all the flags, one index
// reads that flag, one word starting with "0x" writes the whole mask, and two arguments write a
// single flag. A write whose index lies outside 0 .. kEnableFlags - 1 is ignored without a
// message.
void CmdEnable(int argc, const char* const* argv, C_SBACPCore& core)
{
    if (argc >= 2) {
        const int i = Int(argv[0]);
        if (i >= 0 && i < kEnableFlags)
            core.SetEnable(i, Int(argv[1]) != 0);
    } else if (argc == 1 && std::strncmp(argv[0], "0x", 2) == 0) {
        // The digits after the prefix are read in base 16, so "0x1F" passes 31. Only a lower-case
        // x is recognised as the prefix.
        core.SetEnableMask(static_cast<unsigned>(std::strtoul(argv[0] + 2, nullptr, 16)));
    } else if (argc == 1) {
        const int i = Int(argv[0]);
        PrintMessage("Enable[%2d] = %d \n", i, core.GetEnable(i) ? 1 : 0);
    } else {
        PrintMessage("\n");
        for (int i = 0; i < kEnableFlags; ++i)
            PrintMessage("Enable[%2d] : %-20s = %d \n", i, kEnableNames[i], core.GetEnable(i) ? 1 : 0);
        PrintMessage("\n");
    }
}

void CmdNmic(int argc, const char* const* argv, C_SBACPCore& core)
{
    if (argc >= 1)
        core.SetNumberOfMics(Int(argv[0]));
    PrintMessage("NumberOfMics = %d\n", core.NumberOfMics());
}

void CmdVolume(int argc, const char* const* argv, C_SBACPCore& core)
{
    if (argc >= 1)
        core.RxChain().SetVolume(Float(argv[0]));
    PrintMessage("Volume = %3.1f dB\n", core.RxChain().GetVolume_dB());
}

void CmdHighpass(int argc, const char* const* argv, C_SBACPCore& core)
{
    if (argc >= 1)
        core.RxChain().SetHighPassMode(Int(argv[0]));
    PrintMessage("High pass cutoff frequency = %3.0f Hz\n", double(core.RxChain().GetHighPassCutoff()));
}

void CmdMicgain(int argc, const char* const* argv, C_SBACPCore& core)
{
    if (argc >= 1)
        core.SetMicGain(Float(argv[0]));
    PrintMessage("MicGain = %3.1f dB\n", core.MicGainDb());
}

void CmdFreeze(int argc, const char* const* argv, C_SBACPCore& core)
{
    if (argc >= 1)
        core.SetFreeze(Int(argv[0]) != 0);
    PrintMessage("Freeze = %d\n", core.Freeze() ? 1 : 0);
}

void CmdBandlimit(int argc, const char* const* argv, C_SBACPCore& core)
{
    if (argc >= 1) {
        const char* w = argv[0];
        // The codes do not follow the order of the bandwidths: 7k is 2 and 14k is 3, but 4k is 4.
        // Any other word, "Full" included, gives 0, so a misspelt word selects the full bandwidth.
        const int mode = !std::strcmp(w, "pots") ? 1 : !std::strcmp(w, "4k") ? 4 : !std::strcmp(w, "7k") ? 2
                       : !std::strcmp(w, "14k") ? 3 : 0;
        core.SetBandLimitMode(mode);
    }
    // Indexed by the mode code, so the order has to match the codes above. A new mode needs a text
    // here and a wider range test below, otherwise nothing is printed for it.
    static const char* const kText[] = {"Full Bandwidth\n", "Bandwidth = POTS\n", "Bandwidth = 7 kHz\n",
                                        "Bandwidth = 14 kHz\n", "Bandwidth = 4 kHz\n"};
    const int mode = core.BandLimitMode();
    if (mode >= 0 && mode <= 4)
        PrintMessage("%s", kText[mode]);
}

void CmdDelay(int argc, const char* const* argv, C_SBACPCore& core)
{
    if (argc >= 1)
        core.SetAudioDelay(Int(argv[0]));
    if (argc >= 2)
        core.SetAudioDelayMax(Int(argv[1]));
    const int base = core.BaseDelay();
    // The maximum is written whether or not this flag is set, but it is shown only while the flag
    // is set.
    if (core.GetEnable(FlagAdaptDelay)) {
        const int max = core.AudioDelayMax();
        // Integer division at 16 samples per millisecond drops the fraction: 40 samples print as 2
        // ms here, while the fixed-delay branch prints 2.5 ms.
        PrintMessage("Audio Delay Min = %d samples = %d ms\n", base, base * 1000 / 16000);
        PrintMessage("Audio Delay Max = %d samples = %d ms\n", max, max * 1000 / 16000);
    } else {
        PrintMessage("Audio Delay = %d samples = %3.1f ms\n", base, base * 1000.0 / 16000.0);
    }
}

// The frequencies are written only as a pair and the range only when all four arguments are given.
// A single argument therefore acts as a read, and with three the last one is ignored.
void CmdPingdelay(int argc, const char* const* argv, C_SBACPCore& core)
{
    C_PingDetector& ping = core.Ping();
    if (argc >= 2) {
        ping.SetFrequencies(Int(argv[0]), Int(argv[1]));
        // Writing the frequencies also switches the engine to test mode 5; a plain read leaves the
        // mode alone.
        core.SetTestMode(5);
    }
    PrintMessage("Ping Audio Delay Frequencies = %d, %d [Hz]\n", ping.Freq1(), ping.Freq2());
    if (argc >= 4) {
        const int lo = Int(argv[2]), hi = Int(argv[3]);
        ping.SetMaxDelayMs(hi);
        // The minimum is capped at the maximum, so a reversed range such as 200 100 asks for 100
        // .. 100.
        ping.SetMinDelayMs(std::min(lo, hi));
        ping.SetMaxDelayMs(hi);
        // The detector's delays are scaled by 10 for display, so a value of 12 prints as 120 ms.
        PrintMessage("Ping Audio Delay Range = [%d .. %d] [ms]\n", ping.MinDelay() * 10, ping.MaxDelay() * 10);
        PrintMessage("Ping Audio Delay = %d [ms]\n", ping.Delay() * 10);
    }
}

void CmdTest(int argc, const char* const* argv, C_SBACPCore& core)
{
    if (argc >= 1)
        core.SetTestMode(Int(argv[0]));
    PrintMessage("TestMode = %d\n", core.TestMode());
}

void CmdSteermic(int argc, const char* const* argv, C_SBACPCore& core)
{
    if (argc >= 1)
        core.SetSteeredMic(Int(argv[0]));
    PrintMessage("SteeredMic = %d\n", core.SteeredMic());
}

// The first word is tried as a format name, then as "pwd", and only then as a mode number. The
// first two cases return early and so do not print the probe mode.
void CmdProbe(int argc, const char* const* argv, C_SBACPCore& core)
{
    if (argc >= 1) {
        const char* w = argv[0];
        struct Format { const char* word; int format; const char* text; };
        static const Format kFormats[] = {{"txt", 1, "Probe Format = ASCII\n"}, {"bin", 2, "Probe Format = BINARY\n"},
                                          {"pkb", 3, "Probe Format = PACKED BINARY\n"},
                                          {"con", 4, "Probe Format = CONSOLE\n"}};
        for (const auto& f : kFormats)
            if (!std::strcmp(w, f.word)) {
                SetProbeFormat(f.format);
                PrintMessage("%s", f.text);
                return;
            }
        if (!std::strcmp(w, "pwd")) {
            if (argc >= 2)
                SetProbeWorkDir(argv[1]);
            // Reached by both the read and the write form, so a write echoes the directory now in
            // force. An empty one prints nothing.
            const std::string dir = GetProbeWorkDir();
            if (!dir.empty())
                PrintMessage("Probe working directory pathname (or file name prefix) :%s\n", dir.c_str());
            return;
        }
        // A mode number always brings the format back to console. To use another format, give the
        // number first and the format word second: "probe bin" followed by "probe 3" ends in
        // console format.
        if (GetProbeFormat() != ProbeFormatConsole)
            SetProbeFormat(ProbeFormatConsole);
        core.SetProbeMode(Int(w));
    }
    PrintMessage("ProbeMode = %d\n", core.ProbeMode());
}

// Generator commands: argument 0 is the placement word.
int Target(int argc, const char* const* argv)
{
    // A missing placement word counts as "off", so a bare "tone" stops the generator.
    if (argc < 1)
        return 0;
    // The position in this list is the code handed to SetGeneratorTarget, "mic" being 3 for
    // example, so reordering the words would change the routing.
    static const char* const kWords[] = {"off", "tx", "rx", "mic", "spk"};
    for (int i = 0; i < 5; ++i)
        if (!std::strcmp(argv[0], kWords[i]))
            return i;
    PrintWarning("Invalid argument");
    return 0;
}

// Supplies the default for an argument that was not typed: "white tx" runs with -10 dB, 100 ms on
// and 0 ms off. Callers that need an integer truncate the result, so "99.9" becomes 99.
float Arg(int argc, const char* const* argv, int i, float def) { return argc > i ? Float(argv[i]) : def; }

// Common first step of the generator commands. Their kind codes are 1 tone, 2 dual tone, 3 sweep,
// 4 white, 5 pink and 6 pulse. The kind is stored even for target 0, and the callers write their
// parameters afterwards in either case, so "off" still loads them.
void SelectTarget(C_SBACPCore& core, int kind, int target)
{
    core.SetGeneratorKind(kind);
    if (target == 0) {
        core.Generator().Stop();
        core.SetGeneratorTarget(0);
    } else {
        core.SetGeneratorTarget(target);
    }
}

void CmdWhite(int argc, const char* const* argv, C_SBACPCore& core)
{
    SelectTarget(core, 4, Target(argc, argv));
    core.Generator().SetWhite(Arg(argc, argv, 1, -10), int(Arg(argc, argv, 2, 100)), int(Arg(argc, argv, 3, 0)));
}

void CmdPink(int argc, const char* const* argv, C_SBACPCore& core)
{
    SelectTarget(core, 5, Target(argc, argv));
    core.Generator().SetPink(Arg(argc, argv, 1, -10), int(Arg(argc, argv, 2, 100)), int(Arg(argc, argv, 3, 0)));
}

void CmdTone(int argc, const char* const* argv, C_SBACPCore& core)
{
    SelectTarget(core, 1, Target(argc, argv));
    core.Generator().SetTone(Arg(argc, argv, 1, 0), Arg(argc, argv, 2, 1000), int(Arg(argc, argv, 3, 100)),
                             int(Arg(argc, argv, 4, 0)));
}

void CmdDualtone(int argc, const char* const* argv, C_SBACPCore& core)
{
    SelectTarget(core, 2, Target(argc, argv));
    // The default of -6.0206 dB is an amplitude factor of 0.5, so the two tones together peak at
    // the level of one 0 dB tone.
    core.Generator().SetDualTone(Arg(argc, argv, 1, -6.0206f), Arg(argc, argv, 2, -6.0206f), Arg(argc, argv, 3, 500),
                                 Arg(argc, argv, 4, 2000), int(Arg(argc, argv, 5, 100)), int(Arg(argc, argv, 6, 0)));
}

void CmdSweep(int argc, const char* const* argv, C_SBACPCore& core)
{
    SelectTarget(core, 3, Target(argc, argv));
    // The sixth argument is a word and only "log" selects the logarithmic sweep. To give the on
    // and off times that follow it for a linear sweep, some other word has to fill this place.
    const bool log = argc > 5 && !std::strcmp(argv[5], "log");
    core.Generator().SetSweep(Arg(argc, argv, 1, 0), Arg(argc, argv, 2, 0), Arg(argc, argv, 3, 8000),
                              Arg(argc, argv, 4, 10), log, int(Arg(argc, argv, 6, 100)), int(Arg(argc, argv, 7, 0)));
}

void CmdPulse(int argc, const char* const* argv, C_SBACPCore& core)
{
    SelectTarget(core, 6, Target(argc, argv));
    core.Generator().SetPulse(Arg(argc, argv, 1, 0), int(Arg(argc, argv, 2, 500)));
}

void CmdTxagc(int argc, const char* const* argv, C_SBACPCore& core)
{
    if (argc >= 1)
        core.Canceller().TxAgc().SetReference(Float(argv[0]));
    PrintMessage("TX AGC Reference Level = %2.1f dB\n", core.Canceller().TxAgc().GetReference());
}

void CmdTxagcnoise(int argc, const char* const* argv, C_SBACPCore& core)
{
    if (argc >= 1)
        core.Canceller().TxAgc().SetNoiseLimit(Float(argv[0]));
    PrintMessage("TX AGC Noise Upper Limit = %2.1f dB\n", core.Canceller().TxAgc().GetNoiseLimit());
}

void CmdEqgain(int argc, const char* const* argv, C_SBACPCore& core)
{
    auto table = core.Canceller().Equalizer().Gains();
    if (argc == 0) {
        PrintMessage("\nGraphic Equalizer Gain Table: \n\n");
        // Bins are 50 Hz apart, so an equaliser point at bin 20 is listed as 1000 Hz.
        for (int i = 0; i < C_Equalizer::kPoints; ++i)
            PrintMessage("Frequency[%d]= %5.0f Hz, EQ Gain = %2.2f dB \n", i,
                         C_Equalizer::kBandBins[i] * 50.0, double(table[i]));
        PrintMessage("\n");
        return;
    }
    const int band = Int(argv[0]);
    // The band has to be tested before it indexes the table below.
    if (band < 0 || band >= C_Equalizer::kPoints) {
        PrintMessage("Band index must be in the 0 .. %d range", C_Equalizer::kPoints - 1);
        return;
    }
    if (argc >= 2) {
        // Changes one entry and hands the complete table back, so the other bands keep their
        // gains.
        table[band] = Float(argv[1]);
        core.Canceller().SetEqualizerGains(table);
    }
}

void CmdRxloss(int argc, const char* const* argv, C_SBACPCore& core)
{
    if (argc >= 1)
        core.RxChain().SetHowlingMargin(Float(argv[0]));
    PrintMessage("RX loss howling margin = %2.1f dB\n", core.RxChain().GetHowlingMargin());
}

// The time is parsed as a float and then truncated, so "12.9" gives 12 and "1e3" gives 1000, which
// atoi would read as 1.
void CmdRxsad(int argc, const char* const* argv, C_SBACPCore& core)
{
    if (argc >= 1)
        core.RxChain().SetHoldTime(static_cast<int>(Float(argv[0])));
    PrintMessage("RX SAD hold time = %3.0f ms\n", double(core.RxChain().GetHoldTime()));
}

// The arguments are positional and cumulative: the averaging time can be given only together with
// the frequency, and the peak ratio only together with both.
void CmdClockskew(int argc, const char* const* argv, C_SBACPCore& core)
{
    C_ClockSkew& s = core.ClockSkew();
    if (argc >= 1) {
        s.SetFrequency(Float(argv[0]));
        PrintMessage("Clock skew frequency = %5.0f Hz\n", double(s.Frequency()));
    }
    if (argc >= 2) {
        s.SetAveragingSeconds(Float(argv[1]));
        // The averaging length is kept in frames, 100 to the second, so 250 frames print as 2.5 s.
        PrintMessage("Clock skew averaging time = %2.1f s\n", s.AveragingFrames() / 100.0);
    }
    if (argc >= 3)
        s.SetPeakRatioDb(Float(argv[2]));
    if (argc == 0) {
        PrintMessage("Clock skew frequency = %5.0f Hz\n", double(s.Frequency()));
        PrintMessage("Clock skew averaging time = %2.1f s\n", s.AveragingFrames() / 100.0);
    }
    // Printed on a plain read or after a write of the ratio; with one or two arguments the ratio
    // was not touched and stays out of the output.
    if (argc == 0 || argc == 3)
        PrintMessage("Clock skew peak ratio threshold = %2.1f dB\n", double(s.PeakRatioDb()));
}

void CmdErleforget(int argc, const char* const* argv, C_SBACPCore& core)
{
    if (argc >= 1)
        core.Canceller().SetForgetDecRatio(Int(argv[0]));
    PrintMessage("ERLE forgetting ramp decimation ratio = %d \n", core.Canceller().ForgetDecRatio());
}

} // namespace

// Call after InitCommands, with a capacity of at least 29: the 27 commands here plus the two
// built-in ones. In a smaller table the last commands are refused with a warning.
void RegisterEngineCommands(C_CommandTable& t)
{
    t.AddCommand("ver", 0, "Read SBACP Configuration, Version and Date", CmdVer);
    t.AddCommand("restart", 0, "SBACP Restart", CmdRestart);
    t.AddCommand("enable", 2, "[index flag] read/write the enable flags", CmdEnable);
    t.AddCommand("nmic", 1, "[Num. mic] read/write the number of microphones", CmdNmic);
    t.AddCommand("volume", 1, "[vol dB] read/write the speaker volume", CmdVolume);
    t.AddCommand("highpass", 1, "[index] set the high pass mode, read back cutoff frequency [Hz]", CmdHighpass);
    t.AddCommand("micgain", 1, "[gain_dB] read/write the mic gain", CmdMicgain);
    t.AddCommand("freeze", 1, "[freeze flag] read/write the freeze flag", CmdFreeze);
    t.AddCommand("bandlimit", 1, "[pots|4k|7k|14k|Full] set the band limit mode", CmdBandlimit);
    t.AddCommand("delay", 2, "[min,max] read/write the reference alignment delay range [samples]", CmdDelay);
    t.AddCommand("pingdelay", 4, "[f1][f2][min][max] read/write the ping delay frequencies [Hz] and range [ms]",
                 CmdPingdelay);
    t.AddCommand("test", 1, "[test ID] read/write the test number", CmdTest);
    t.AddCommand("steermic", 1, "[Num. mic] read/write the steered mic index", CmdSteermic);
    t.AddCommand("probe", 2,
                 "[index] | [bin|txt|con|pkb] | [pwd workdir] read/write the probe mode or the probe format or the "
                 "working dir pathname",
                 CmdProbe);
    t.AddCommand("white", 4, "[off|tx|rx|mic|spk] [Level_dB] [T_ON_ms] [T_OFF_ms]", CmdWhite);
    t.AddCommand("pink", 4, "[off|tx|rx|mic|spk] [Level_dB] [T_ON_ms] [T_OFF_ms]", CmdPink);
    t.AddCommand("tone", 5, "[off|tx|rx|mic|spk] [Level_dB] [Freq_Hz] [T_ON_ms] [T_OFF_ms]", CmdTone);
    t.AddCommand("dualtone", 7, "[off|tx|rx|mic|spk] [Lev1_dB][Lev2_dB] [F1_Hz][F2_Hz] [T_ON_ms] [T_OFF_ms]",
                 CmdDualtone);
    // The maximum has to cover the highest argument the handler reads. CmdSweep reads up to
    // argv[7], hence 8; a smaller number would make Run cut the off time and the default would be
    // used silently.
    t.AddCommand("sweep", 8, "[off|tx|rx|mic|spk] [Level_dB] [F1_Hz][F2_Hz][T_s][log][T_ON_ms] [T_OFF_ms]", CmdSweep);
    t.AddCommand("pulse", 3, "[off|tx|rx|mic|spk] [Level_dB] [T_ms]", CmdPulse);
    t.AddCommand("txagc", 1, "[ref dB] read/write the TX AGC reference", CmdTxagc);
    t.AddCommand("txagcnoise", 1, "[ref dB] read/write the TX AGC noise upper limit", CmdTxagcnoise);
    t.AddCommand("eqgain", 2, "[band] [gain_dB] read/write the TX EQ gain for a given band", CmdEqgain);
    t.AddCommand("rxloss", 1, "[marg dB] read/write the RX loss howling margin", CmdRxloss);
    t.AddCommand("rxsad", 1, "[time ms] read/write the RX SAD hold time [ms]", CmdRxsad);
    t.AddCommand("clockskew", 3, "[freq][time][peak_thr] read/write the clock skew frequency [Hz] average time [s]",
                 CmdClockskew);
    t.AddCommand("erleforget", 1, "[dec ratio] read/write the ERLE forgetting ramp decimation ratio", CmdErleforget);
}

} // namespace SBACP
