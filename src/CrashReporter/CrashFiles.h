#pragma once
#include <string>
#include <vector>

#include <signal.h>
#include <sys/types.h>
#include <ucontext.h>

#include "Platform/Base/FatalExit.h"

namespace Utils { class TextFileWriter; }

namespace CrashReporter {

struct Attachment
{
    std::wstring path;
    std::string name;
};

// The fault a dump describes: set by the signal handler for the thread it interrupted.
// Without it (a failed assertion, an escaped exception) the dump holds the registers of
// the thread that writes it.
struct SignalRecord
{
    int signal = 0;
    const siginfo_t* info = nullptr;
    const ucontext_t* context = nullptr;
};

// These allocate: they run on the failing thread under the crash-reporter mutex (failed
// assertions, escaped exceptions) or in the report writer process (fault signals).

// A report name reserved by creating the file, and the descriptor it is written through.
struct ReservedFile
{
    std::wstring path;
    int fd = -1;   // owned by whoever takes the record
};

// The next free report name in dir: "crash-<yymmdd-HHMMSS>[-n].crash", created empty with
// O_EXCL | O_NOFOLLOW and mode 0600 (a name taken by anything, a planted link included,
// moves on to the next number). The folder (and missing parents) is made with mode 0700;
// when that fails, Halt names the folder. Throws std::runtime_error when the local time
// cannot be read or the file cannot be made for another reason than a taken name.
ReservedFile MakeReportFile(const std::wstring& dir);
// The same, with the descriptor closed: only the name stays reserved.
std::wstring MakeReportPath(const std::wstring& dir);

// "<dir>/<stem>.dmp" beside a report path.
std::wstring DumpPathFor(const std::wstring& reportPath);

// Writes the compact dump (DumpFormat.md) of the calling thread into a new file (O_EXCL,
// O_NOFOLLOW, mode 0600). False when the path is empty, the file cannot be made or the
// write fails; a file that could not be written completely is removed again.
bool WriteMiniDump(const std::wstring& path, const SignalRecord* fault);

// The same dump of thread tid of another process pid (the crashed process, which waits
// while its report is written), from the fault it recorded: registers from context,
// stack bytes read with process_vm_readv, modules from /proc/<pid>/maps.
bool WriteMiniDumpOf(const std::wstring& path, pid_t pid, pid_t tid, const siginfo_t& info,
                     const ucontext_t& context, const std::string& programPath);

// A full core of process pid (0: this process) through gcore at path (mode 0600). False
// when gcore is missing, fails or leaves no file.
bool WriteFullCore(const std::wstring& path, pid_t pid = 0);

// The facts a report names that are not in the exit information.
struct ReportFacts
{
    std::string banner;        // one-line build banner
    std::string fullVersion;
    std::string ciJobUrl;      // empty: no "jenkins" section
    std::string threadText;    // the failing thread as ESS::CurrentThreadText gives it
};
// The facts of this process, for a report written on the failing thread.
ReportFacts OwnReportFacts();

// Writes the ".crash" report through the reserved descriptor (taken over and closed; no
// second open of the name): UTF-8 with byte-order mark, CR LF lines. Throws
// Utils::TextFileWriter::Error ("Can't open file <path>") when the descriptor is not
// usable, or when the text could not be written completely.
void WriteReport(ReservedFile file, const std::vector<Attachment>& attachments,
                 const Platform::ExitInformation& info, const ReportFacts& facts);

// One section: "[cr-section-<name>]", the content (line breaks as CR LF), an empty line.
// False when the writer reported an error.
bool WriteSection(Utils::TextFileWriter& writer, const std::string& name, const std::wstring& content);
// Narrow content is UTF-8 (invalid bytes become U+FFFD).
bool WriteSection(Utils::TextFileWriter& writer, const std::string& name, const std::string& content);

} // namespace CrashReporter
