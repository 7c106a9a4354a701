/*
 * Turns one crash record, read from a descriptor, into console text, a dump and a report. The
 * whole input is read and checked before its process id or frames are used. The fault text is
 * built once and serves both standard error and the report. The report name is reserved first,
 * because the dump name derives from it, and the report is written last, so that it can list the
 * dump. The descriptor carries both the input and the final answer, so it must be open in both
 * directions.
 */
#include "CrashReporter/Linux/ReportWriter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <unistd.h>

#include "CrashReporter/CrashFiles.h"
#include "CrashReporter/Linux/CrashRecord.h"
#include "Platform/Base/FatalExit.h"
#include "Platform/Linux/ExceptionUtils.h"
#include "Platform/Base/StackTrace.h"
#include "Utils/Core/ExceptionInfo.h"
#include "Utils/Core/StringUtils.h"

namespace CrashReporter::Linux {

namespace {

// Returns only at end of input, so the sender must close or shut down its writing side. The limit
// is checked before the append, so out never grows beyond it.
bool ReadAll(int fd, std::string& out, size_t limit)
{
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (out.size() + size_t(n) > limit) return false;
        out.append(buf, size_t(n));
    }
}

// The description a fault gets in-process (LinuxExcept::MakeExceptionInfo), with the
// stack the handler captured named against the crashed process's modules.
std::wstring FaultText(const CrashRecord& r)
{
    Utils::ExceptionInfo info;
    info.context = LinuxExcept::DescribeSignal(r.info, &r.context);
    // Caps the count again, so that the range cannot run past the fixed frames array.
    const std::vector<uint64_t> addresses(r.frames, r.frames + std::min<size_t>(r.frameCount, CMaxFrames));
    const std::vector<Platform::StackFrameInfo> frames = Platform::ResolveStackFramesOf(r.pid, addresses);
    for (size_t i = 0; i < frames.size(); ++i) {
        if (i) info.stackTrace += '\n';
        info.stackTrace += frames[i].symbolName.empty() ? std::string("<undef>") : frames[i].symbolName;
    }
    std::wstring text = info.ToString();
    if (r.nestedSignal)
        text += L"\nSignal " + std::to_wstring(r.nestedSignal) + L" hit the crash handler; the report is made "
                                                                L"from what it recorded before";
    return text;
}

} // namespace

int RunReportWriter(int fd)
{
    std::string input;
    CrashRecord record;
    CrashFacts facts;
    if (!ReadAll(fd, input, sizeof(CrashRecord) + CMaxFactsSize) || input.size() < sizeof(CrashRecord)) {
        std::cerr << "CrashWriter: no crash record on input" << std::endl;
        return 1;
    }
    std::memcpy(&record, input.data(), sizeof record);
    // The size must match exactly: a record with factsSize 300 needs 300 bytes behind it, neither
    // fewer nor more. DecodeFacts runs last, on a blob whose length is already confirmed.
    if (record.magic != CRecordMagic || record.version != CRecordVersion || record.pid <= 0 ||
        record.factsSize != input.size() - sizeof record || record.frameCount > CMaxFrames ||
        !DecodeFacts(input.substr(sizeof record), facts)) {
        std::cerr << "CrashWriter: malformed crash record" << std::endl;
        return 1;
    }
    // Guarantees an end for the text before it is used as a C string below.
    record.threadText[CThreadTextSize - 1] = '\0';

    const std::wstring text = FaultText(record);
    const std::wstring brief = L"Unhandled system exception";
    // The same lines the fatal exit prints in-process, on the crashed process's stderr.
    std::cerr << std::endl << std::endl << "Aborted! " << Platform::LocalTimeText() << std::endl
              << Utils::UnicodeToUtf8(text) << std::endl;

    try {
        ReservedFile report = MakeReportFile(facts.reportDir);
        std::vector<Attachment> attachments = facts.attachments;
        std::wstring dump = DumpPathFor(report.path);
        bool dumped = false;
        if (facts.fullDump) {
            std::wstring core = dump;
            // Swaps the four characters ".dmp" for ".core". The name in dump changes only on
            // success, so a failed core falls back to the compact dump under its ".dmp" name.
            core.replace(core.size() - 4, 4, L".core");
            if (WriteFullCore(core, record.pid)) {
                dump = core;
                dumped = true;
            }
        }
        if (!dumped)
            dumped = WriteMiniDumpOf(dump, record.pid, record.tid, record.info, record.context, facts.programPath);
        // A missing dump does not stop the report; it just goes out without that attachment.
        if (dumped) attachments.push_back({dump, "dump"});
        else std::cerr << "CrashWriter: the dump could not be written" << std::endl;

        ReportFacts rf{facts.banner, facts.fullVersion, facts.ciJobUrl,
                       record.threadText[0] ? std::string(record.threadText) : std::to_string(record.tid)};
        // The descriptor in report passes to WriteReport here, so this function must not close it.
        WriteReport(report, attachments, Platform::ExitInformation{1, text, brief, record.info.si_signo}, rf);
    } catch (const std::exception& e) {
        std::cerr << "CrashWriter: " << e.what() << std::endl;
        return 2;
    }
    std::cerr.flush();
    // Sent only after WriteReport has returned, since the answer stands for a complete report.
    while (::write(fd, "OK", 2) < 0 && errno == EINTR) {}
    return 0;
}

} // namespace CrashReporter::Linux
