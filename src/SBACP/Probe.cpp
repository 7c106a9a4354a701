/*
 * Formats printf-style messages for one replaceable print hook, and routes named values from
 * numbered slots to a table of writers. Choosing a format fills the table with writers of one
 * kind; after that each put finds its slot's writer under the process-wide mutex and hands it the
 * value. Format, table, folder, slot counter and packed files live in one static state object
 * whose destruction closes the files. Puts have no effect until a format is chosen, and the folder
 * must be set before the first put that opens a file.
 */
#include "SBACP/Probe.h"
#include "SBACP/ProbeWriters.h"

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Base/FatalExit.h"

namespace SBACP {

namespace {

// ---- text ----

void DefaultPrint(const char* text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// Never null, because SetPrintHook swaps a null argument for the default; Hook can call it
// unchecked.
std::atomic<PrintHookFn> g_printHook{&DefaultPrint};

void Hook(const char* text) { g_printHook.load()(text); }

// Formats into at most kMaxText bytes; longer results are cut.
std::string FormatV(const char* format, va_list args)
{
    char buf[kMaxText + 1];
    // The return value is the full untruncated length, so it is capped: a 300-byte result yields
    // 255 bytes. A formatting error gives an empty string.
    const int n = std::vsnprintf(buf, sizeof(buf), format, args);
    if (n < 0)
        return std::string();
    return std::string(buf, std::min<size_t>(static_cast<size_t>(n), kMaxText));
}

std::string Cut(std::string s, size_t max)
{
    if (s.size() > max)
        s.resize(max);
    return s;
}

// ---- process-wide probe state ----

struct PackedFiles
{
    FILE* text = nullptr;
    FILE* data = nullptr;
    // Nulling both pointers lets repeated calls do nothing; each packed writer calls this as it is
    // destroyed.
    void Close()
    {
        if (text)
            std::fclose(text);
        if (data)
            std::fclose(data);
        text = data = nullptr;
    }
};

struct ProbeState
{
    // Recursive, so a print hook that runs while it is held, as for the warning in SetProbeFormat,
    // can call back into these functions on the same thread.
    std::recursive_mutex mutex;
    std::atomic<int> format{ProbeFormatNone};
    std::vector<std::unique_ptr<C_ProbeBase>> table;
    std::atomic<int> slotCounter{0};
    std::string workDir;
    PackedFiles packed;

    // The table goes first, while the other members still exist: a packed writer's destructor
    // reaches back into packed through State().
    ~ProbeState()
    {
        table.clear(); // the writers close their files
        packed.Close();
    }
};

ProbeState& State()
{
    static ProbeState s_state; // destroyed at exit, which closes every probe file
    return s_state;
}

} // namespace

namespace ProbeDetail {

std::string BaseName(const char* name, std::string* suffix)
{
    // The cut comes before the search, so a dot past byte 31 is not seen. Only the last dot
    // splits: "level.dB1" gives "level" and "dB1", "a.b.c" gives "a.b" and "c".
    std::string s = Cut(name ? name : "", kMaxProbeName);
    const size_t dot = s.rfind('.');
    if (dot != std::string::npos) {
        if (suffix)
            *suffix = s.substr(dot + 1);
        s.resize(dot);
    } else if (suffix) {
        suffix->clear();
    }
    return s;
}

// Reads workDir without locking; calls that come through WithWriter already hold the mutex. Folder
// "out/", base "mic" and "flt" give "out/mic.flt".
std::string ProbePath(const std::string& base, const char* ext)
{
    return Cut(State().workDir + base + "." + ext, kMaxText);
}

std::string PackedPath(const char* file) { return Cut(State().workDir + file, kMaxText); }
FILE*& PackedText() { return State().packed.text; }
FILE*& PackedData() { return State().packed.data; }
void ClosePacked() { State().packed.Close(); }

} // namespace ProbeDetail

namespace {

// Runs f on the slot's writer with the mutex held. The format is tested before locking, so puts
// cost little while probing is off; an out-of-range slot is dropped silently.
template <class F> void WithWriter(int slot, F&& f)
{
    ProbeState& s = State();
    if (s.format.load() == ProbeFormatNone || slot < 0 || slot >= kProbeSlots)
        return;
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (static_cast<size_t>(slot) < s.table.size())
        f(*s.table[static_cast<size_t>(slot)]);
}

} // namespace

// ---- text output ----

PrintHookFn SetPrintHook(PrintHookFn hook)
{
    return g_printHook.exchange(hook ? hook : &DefaultPrint);
}

PrintHookFn GetPrintHook() { return g_printHook.load(); }

void PrintMessage(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = FormatV(format, args);
    va_end(args);
    Hook(text.c_str());
}

void PrintWarning(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = FormatV(format, args);
    va_end(args);
    Hook("WARNING: ");
    Hook(text.c_str());
    Hook("\n");
}

void PrintFatalError(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = FormatV(format, args);
    va_end(args);
    Hook("FATAL ERROR: ");
    Hook(text.c_str());
    Hook("\n");
    // Flushes every open output stream, so buffered probe data is written out before the exit
    // call.
    std::fflush(nullptr);
    const std::wstring wide(text.begin(), text.end()); // the texts of this component are ASCII
    Platform::AbnormalExit(L"SBACP: " + wide, L"", 0);
}

// ---- probes ----

const char* ProbeExtension(int type)
{
    static const char* const kExt[] = {"chr", "shr", "int", "chr", "flt"};
    return type >= 0 && type <= 4 ? kExt[type] : nullptr;
}

void SetProbeFormat(int format)
{
    ProbeState& s = State();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (s.format.load() != ProbeFormatNone)
        return; // chosen once per process
    // The format stays unset here, so a later call with a valid value can still succeed. Passing
    // ProbeFormatNone also ends up here.
    if (format < ProbeFormatAscii || format > ProbeFormatConsole) {
        s.table.clear();
        PrintWarning("Invalid Probe Format: probe disabled");
        return;
    }
    s.table.clear();
    for (int i = 0; i < kProbeSlots; ++i) {
        switch (format) {
        case ProbeFormatAscii: s.table.push_back(std::make_unique<C_ProbeTxt>()); break;
        case ProbeFormatBinary: s.table.push_back(std::make_unique<C_ProbeBin>()); break;
        case ProbeFormatPacked: s.table.push_back(std::make_unique<C_ProbePkBin>()); break;
        default: s.table.push_back(std::make_unique<C_ProbeCon>()); break;
        }
    }
    // Set only once the table is complete; from here on the unlocked format tests see probing as
    // on.
    s.format.store(format);
}

int GetProbeFormat() { return State().format.load(); }

void SetProbeWorkDir(const char* dir)
{
    ProbeState& s = State();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    // Affects only files opened later; a writer that already has its file keeps it.
    s.workDir = Cut(dir ? dir : "", kMaxText);
}

std::string GetProbeWorkDir()
{
    ProbeState& s = State();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    return s.workDir;
}

void ResetProbes()
{
    ProbeState& s = State();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    const int format = s.format.load();
    if (format == ProbeFormatConsole) {
        // The writers stay in the table; losing its name lets a slot bind to a different one at
        // the next put.
        for (auto& w : s.table)
            w->ResetProbe();
        s.slotCounter.store(0);
    } else if (format == ProbeFormatNone) {
        s.table.clear();
    }
}

void ProbeResetSlotCounter() { State().slotCounter.store(0); }
int ProbeSlotCount() { return State().slotCounter.load(); }
// Not bounded: the 129th call after a reset returns 128, which the put functions ignore.
int ProbeNextSlot() { return State().slotCounter.fetch_add(1); }

void ProbePutInt32(int slot, int32_t value, const char* name)
{
    WithWriter(slot, [&](C_ProbeBase& w) { w.PutInt32(value, name); });
}
void ProbePutBool(int slot, bool value, const char* name)
{
    WithWriter(slot, [&](C_ProbeBase& w) { w.PutBool(value, name); });
}
void ProbePutFloat(int slot, float value, const char* name)
{
    WithWriter(slot, [&](C_ProbeBase& w) { w.PutFloat(value, name); });
}
void ProbePutBools(int slot, const bool* values, int count, const char* name)
{
    ProbePutBools(slot, values, count, 1, name);
}
void ProbePutBools(int slot, const bool* values, int count, int stride, const char* name)
{
    WithWriter(slot, [&](C_ProbeBase& w) { w.PutBools(values, count, stride, name); });
}
void ProbePutFloats(int slot, const float* values, int count, const char* name)
{
    ProbePutFloats(slot, values, count, 1, name);
}
void ProbePutFloats(int slot, const float* values, int count, int stride, const char* name)
{
    WithWriter(slot, [&](C_ProbeBase& w) { w.PutFloats(values, count, stride, name); });
}
void ProbePutFloatsScaled(int slot, const float* values, int count, float scale, const char* name)
{
    ProbePutFloatsScaled(slot, values, count, 1, scale, name);
}
void ProbePutFloatsScaled(int slot, const float* values, int count, int stride, float scale,
                          const char* name)
{
    WithWriter(slot, [&](C_ProbeBase& w) { w.PutFloatsScaled(values, count, stride, scale, name); });
}

void ProbePrintSlot(int slot)
{
    if (GetProbeFormat() != ProbeFormatConsole)
        return;
    std::string line;
    // The cast holds because the format, once set, never changes, and the console format fills the
    // table with C_ProbeCon only.
    WithWriter(slot, [&](C_ProbeBase& w) { line = static_cast<C_ProbeCon&>(w).Line(); });
    if (!line.empty())
        PrintMessage("%s", line.c_str()); // outside the probe lock
}

void ProbeClearAllStatistics()
{
    ProbeState& s = State();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (s.format.load() != ProbeFormatConsole)
        return;
    for (auto& w : s.table)
        w->ClearStatistics();
}

// The slot counter is left as it is, so the caller has to reset it between frames; otherwise slot
// numbers keep growing and a frame without puts still counts as used.
void ProbeFinishConsoleFrame(int& frameCounter, int printPeriod)
{
    if (GetProbeFormat() != ProbeFormatConsole)
        return;
    const int used = ProbeSlotCount();
    if (used < 1)
        return;
    if (++frameCounter < printPeriod)
        return;
    frameCounter = 0;
    for (int slot = 0; slot < used && slot < kProbeSlots; ++slot)
        ProbePrintSlot(slot);
    PrintMessage("\n");
    ProbeClearAllStatistics();
}

} // namespace SBACP
