#pragma once
#include <string>
#include <vector>

#include <signal.h>
#include <sys/types.h>
#include <ucontext.h>

#include "Platform/FatalExit.h"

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

// All of these run on the failing thread under the crash-reporter mutex; they allocate.

// The next free report path in dir: "crash-<yymmdd-HHMMSS>[-n].crash", reserved by
// creating the (empty, mode 0600) file. The folder (and missing parents) is made with
// mode 0700; when that fails, Halt names the folder. Throws std::runtime_error when the
// local time cannot be read or the file cannot be made for another reason than a taken name.
std::wstring MakeReportPath(const std::wstring& dir);

// "<dir>/<stem>.dmp" beside a report path.
std::wstring DumpPathFor(const std::wstring& reportPath);

// Writes the compact dump (DumpFormat.md) of the calling thread, mode 0600. False when the
// path is empty or the file cannot be made; a file that was made counts as written.
bool WriteMiniDump(const std::wstring& path, const SignalRecord* fault);

// A full core of the process through gcore at path (mode 0600). False when gcore is
// missing, fails or leaves no file.
bool WriteFullCore(const std::wstring& path);

// Writes the ".crash" report (replacing the reserved file), mode 0600, UTF-8 with
// byte-order mark, CR LF lines. Never follows a symbolic link. Throws
// Utils::TextFileWriter::Error when the file cannot be opened or is not a regular file.
void WriteReport(const std::wstring& path, const std::vector<Attachment>& attachments,
                 const Platform::ExitInformation& info);

// One section: "[cr-section-<name>]", the content (line breaks as CR LF), an empty line.
void WriteSection(Utils::TextFileWriter& writer, const std::string& name, const std::wstring& content);
// Narrow content is UTF-8 (invalid bytes become U+FFFD).
void WriteSection(Utils::TextFileWriter& writer, const std::string& name, const std::string& content);

} // namespace CrashReporter
