#pragma once
#include <cstdint>
#include <string>

// The canceller's diagnostics toolbox: the print hook that carries every text of the
// engine, and the probe writers that record named values frame by frame in one of four
// formats. The probe format is a per-process choice (made once); the writer table, the
// working folder and the packed files are process-wide and locked, so engines on
// different threads may write probes without corrupting the table.
namespace SBACP {

inline constexpr const char* kToolboxVersion = "01.16F";
inline constexpr const char* kToolboxDate = "10/04/13";

// ---- text output ----

// Receives every text of the engine, one piece per call (UTF-8). The default writes the
// text unchanged to standard output. Process-wide; set it before engines run.
using PrintHookFn = void (*)(const char* text);
// Installs hook (nullptr: the default) and returns the previous one.
PrintHookFn SetPrintHook(PrintHookFn hook);
PrintHookFn GetPrintHook();

// Longest text of one message, probe path or working folder, in bytes; longer texts
// are cut to it.
inline constexpr size_t kMaxText = 255;
// Longest probe name in bytes; longer names are cut to it.
inline constexpr size_t kMaxProbeName = 31;

// printf-style; the result (cut to kMaxText) goes to the hook in one call.
void PrintMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "WARNING: ", the text and "\n", as three calls of the hook.
void PrintWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "FATAL ERROR: ", the text and "\n" through the hook, then the project's fatal exit
// (exit code 3, the text on standard error).
[[noreturn]] void PrintFatalError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- probe writers ----

enum ProbeFormat { ProbeFormatNone = 0, ProbeFormatAscii, ProbeFormatBinary, ProbeFormatPacked, ProbeFormatConsole };
enum ProbeValueType { ProbeInt8 = 0, ProbeInt16 = 1, ProbeInt32 = 2, ProbeBoolean = 3, ProbeFloat32 = 4 };
inline constexpr int kProbeSlots = 128;

// File extension of a value type ("chr", "shr", "int", "chr", "flt"); nullptr above 4.
const char* ProbeExtension(int type);

// One writer per slot. Strides count elements; scaled operations write value x scale
// as a float. The writer binds to the first name it is opened with.
class C_ProbeBase
{
public:
    virtual ~C_ProbeBase() = default;
    virtual bool IsOpen() const = 0;
    virtual void Open(const char* name, int type) = 0;
    virtual void PutFloatsScaled(const float* v, int count, int stride, float scale, const char* name) = 0;
    virtual void PutInt32sScaled(const int32_t* v, int count, int stride, float scale, const char* name) = 0;
    virtual void PutInt16sScaled(const int16_t* v, int count, int stride, float scale, const char* name) = 0;
    virtual void PutInt8sScaled(const int8_t* v, int count, int stride, float scale, const char* name) = 0;
    virtual void PutFloats(const float* v, int count, int stride, const char* name) = 0;
    virtual void PutBools(const bool* v, int count, int stride, const char* name) = 0;
    virtual void PutInt32s(const int32_t* v, int count, int stride, const char* name) = 0;
    virtual void PutInt16s(const int16_t* v, int count, int stride, const char* name) = 0;
    virtual void PutInt8s(const int8_t* v, int count, int stride, const char* name) = 0;
    virtual void PutFloat(float v, const char* name) = 0;
    virtual void PutBool(bool v, const char* name) = 0;
    virtual void PutInt32(int32_t v, const char* name) = 0;
    virtual void PutInt16(int16_t v, const char* name) = 0;
    virtual void PutInt8(int8_t v, const char* name) = 0;
    virtual void ResetProbe() {}
    virtual void ClearStatistics() {}
    virtual int GetCount() const { return 0; }
    virtual void Print() {}
};

// ---- process-wide operations ----

// Chooses the format once per process: 1 ASCII, 2 BINARY, 3 PACKED BINARY, 4 CONSOLE.
// Ignored while a format is set; any other value prints the warning
// "Invalid Probe Format: probe disabled" and leaves probing off.
void SetProbeFormat(int format);
int GetProbeFormat();
// Prefix of every probe file name (a folder with its separator, or any prefix).
void SetProbeWorkDir(const char* dir);
std::string GetProbeWorkDir();

// Console format: every writer forgets its name and statistics, slot counter 0.
// No format: the table is emptied. File formats: nothing (files stay bound).
void ResetProbes();
void ProbeResetSlotCounter();
int ProbeSlotCount();
// Returns the slot counter, then increments it.
int ProbeNextSlot();

// Writers by slot (0..127); nothing happens while no format is chosen or for a slot
// outside the table.
void ProbePutInt32(int slot, int32_t value, const char* name);
void ProbePutBool(int slot, bool value, const char* name);
void ProbePutFloat(int slot, float value, const char* name);
void ProbePutBools(int slot, const bool* values, int count, const char* name);
void ProbePutBools(int slot, const bool* values, int count, int stride, const char* name);
void ProbePutFloats(int slot, const float* values, int count, const char* name);
void ProbePutFloats(int slot, const float* values, int count, int stride, const char* name);
void ProbePutFloatsScaled(int slot, const float* values, int count, float scale, const char* name);
void ProbePutFloatsScaled(int slot, const float* values, int count, int stride, float scale,
                          const char* name);

// Console format only: the slot's statistics line; clearing of every writer's statistics.
void ProbePrintSlot(int slot);
void ProbeClearAllStatistics();

// The end of a console frame of one engine: when at least one value was written this
// frame, frameCounter grows; on reaching printPeriod it returns to 0, every slot used in
// this frame prints its line, "\n" follows and all statistics are cleared. Console
// format only; the counters belong to the caller (the engine).
void ProbeFinishConsoleFrame(int& frameCounter, int printPeriod);

} // namespace SBACP
