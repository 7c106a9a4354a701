#pragma once
#include <cstddef>
#include <cstdint>
#include <signal.h>
#include <string>
#include <sys/types.h>
#include <ucontext.h>
#include <vector>

#include "CrashReporter/CrashFiles.h"

// What a process that received a fault signal hands to the report writer process
// ("CrashWriter") through a socket: a fixed-size record written by the signal handler
// (plain data, no pointers followed), then the facts blob prepared at installation.

namespace CrashReporter::Linux {

inline constexpr uint32_t CRecordMagic = 0x4B544352;   // "KTCR"
inline constexpr uint32_t CRecordVersion = 1;
inline constexpr size_t CMaxFrames = 256;
inline constexpr size_t CThreadTextSize = 256;
// The largest facts blob the writer accepts (report folder, build facts, attachments).
inline constexpr size_t CMaxFactsSize = 1024 * 1024;

struct CrashRecord
{
    uint32_t magic = CRecordMagic;
    uint32_t version = CRecordVersion;
    int32_t pid = 0;
    int32_t tid = 0;            // the faulting thread (kernel id)
    int32_t nestedSignal = 0;   // a second signal that hit the handler itself, else 0
    uint32_t frameCount = 0;    // program counters captured in the handler, innermost first
    siginfo_t info{};
    ucontext_t context{};       // registers of the interrupted code (pointers inside are not followed)
    uint64_t frames[CMaxFrames]{};
    char threadText[CThreadTextSize]{};   // NUL-terminated; empty: the writer prints the id
    uint32_t factsSize = 0;     // bytes of the facts blob that follow the record
};

// The facts that the hook knows before any crash.
struct CrashFacts
{
    std::wstring reportDir;
    bool fullDump = false;
    std::string programPath;
    std::string banner;
    std::string fullVersion;
    std::string ciJobUrl;
    std::vector<Attachment> attachments;
};

std::string EncodeFacts(const CrashFacts& facts);
// False for a blob that does not decode completely.
bool DecodeFacts(const std::string& blob, CrashFacts& facts);

} // namespace CrashReporter::Linux
