// Starts like the deliverables, logs before and after the configuration is applied and
// checks what reached the files. "app <log folder>" runs the checks (prints "E2E OK"
// and the paths of the configured files); "/entry <name> ..." runs a named entry.
#include <csignal>
#include <clocale>
#include <iostream>
#include <stdexcept>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <QDir>

#include "KtLogV2/KtLogDefaultCfg.h"
#include "KtLogV2/KtLogDirectionsV2.h"
#include "KtLogV2/KtLogRootV2.h"
#include "Utils/Core/AppEntry.h"
#include "Utils/Core/DelayInit.h"
#include "Utils/Core/ExeName.h"
#include "Utils/Core/StringUtils.h"

namespace fs = boost::filesystem;
using namespace KtLogV2;

namespace {

// Failed checks add up here, and RunChecks turns a count above zero into exit code 1.
int g_failures = 0;

// A failure is printed and counted but doesn't stop the run, so code that depends on a condition
// has to test it again itself. The do-while makes the macro a single statement, which lets it
// stand after an else without braces.
#define CHECK(cond)                                                                    \
    do {                                                                               \
        if (!(cond)) {                                                                 \
            std::cout << "CHECK FAILED line " << __LINE__ << ": " #cond << std::endl; \
            ++g_failures;                                                              \
        }                                                                              \
    } while (0)

// Written during static initialisation, long before any configuration.
struct EarlyLogger
{
    // Runs before main, so the record has to be held until outputs exist. RunChecks later looks
    // for it in the start-up file and, replayed, in the configured file.
    EarlyLogger()
    {
        log = new Log(RootLog(), "Early");
        log->Add(StdTags::Info, "static init record {}", 1);
    }
    Log* log;
} g_early;

// Gives an empty string when the file can't be opened, so the searches that follow fail as
// ordinary checks. Binary mode keeps the bytes as they are, which matters for the byte order mark
// and the line ends.
std::string ReadFile(const fs::path& path)
{
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

// Looks at the folder itself, not at its subfolders, and accepts names such as "log_x.log". A
// folder that doesn't exist makes the iterator throw.
std::vector<fs::path> LogFilesIn(const fs::path& folder)
{
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("log_", 0) == 0 && e.path().extension() == ".log") out.push_back(e.path());
    }
    return out;
}

std::size_t Find(const std::string& text, const std::string& what, std::size_t from = 0)
{
    return text.find(what, from);
}

// Counts what reaches it; throws once when armed.
class CountingDevice : public IOutputDevice
{
public:
    void Write(const std::wstring& text) override
    {
        // The flag is cleared before the throw, so only one write fails. That write is neither
        // counted nor remembered, because both happen further down.
        if (throwOnce) {
            throwOnce = false;
            throw std::runtime_error("output failed");
        }
        ++count;
        last = text;
    }
    int count = 0;
    bool throwOnce = false;
    std::wstring last;
};

// Its destructor stops a thread that keeps logging.
class ThreadedDevice : public IOutputDevice
{
public:
    ThreadedDevice()
        : m_thread([this] {
              Log log(RootLog(), "OutThread", CtorMode::Generator);
              while (!m_stop) {
                  log.Add(StdTags::Info, "from the output's thread");
                  std::this_thread::sleep_for(std::chrono::microseconds(200));
              }
          })
    {
    }
    // The join waits for a thread that may be in the middle of a log call, and the last line logs
    // as well. If the root destroyed outputs while holding a lock that writing needs, this would
    // hang.
    ~ThreadedDevice() override
    {
        m_stop = true;
        m_thread.join();
        RootLog().Add(StdTags::Info, "threaded output destroyed");
    }
    void Write(const std::wstring&) override {}

private:
    // Declared before the thread because members are initialised in this order: the thread reads
    // the flag as soon as it starts.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The order of the stages matters. The start-up file has to be examined before the configuration
// is applied, since that removes it, and the size limit comes last because it switches the file
// output off for good.
int RunChecks(const fs::path& logFolder)
{
    Log app(RootLog(), "App");
    app.Add(StdTags::Info, "main record {}", 2);
    app.Add(StdTags::Info, "multi\r\nline");

    // The start-up file: one, in the user's private folder (none in the shared temporary
    // folder), with the header and both records.
    const fs::path tmp = StartupLogFolder();
    CHECK(!tmp.empty() && tmp.wstring() != Utils::LocaleStringToUnicode(QDir::tempPath().toStdString()));
    CHECK(LogFilesIn(Utils::LocaleStringToUnicode(QDir::tempPath().toStdString())).empty());
    std::vector<fs::path> tmpFiles = LogFilesIn(tmp);
    CHECK(tmpFiles.size() == 1);
    // The check above only counts the failure, so this return is what keeps tmpFiles[0] from
    // reading an empty list. The directions are printed to show where the records went instead.
    if (tmpFiles.size() != 1) {
        std::cout << Utils::UnicodeToUtf8(GetLogRoot().DirectionsText()) << std::endl;
        return 1;
    }
    const fs::path tmpFile = tmpFiles[0];
    struct stat st{};
    // Mode 0600 lets the owner read and write, and nobody else.
    CHECK(::stat(tmpFile.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600);
    const std::string tmpText = ReadFile(tmpFile);
    // A reverse search limited to position 0 is a prefix test: the byte order mark and the header
    // must be the very first bytes.
    CHECK(tmpText.rfind("\xEF\xBB\xBFtime|thread|path|tag|data\n", 0) == 0);
    const std::size_t early = Find(tmpText, "| [R.Early] | [Info] |static init record 1\n");
    const std::size_t mainRec = Find(tmpText, "| [R.App] | [Info] |main record 2\n");
    CHECK(early != std::string::npos && mainRec != std::string::npos && early < mainRec);
    // The carriage return and line feed become one line feed, and the next line starts with four
    // separators. The header has four separators too, so the continued text lands in the data
    // column.
    CHECK(Find(tmpText, "| [R.App] | [Info] |multi\n||||line\n") != std::string::npos);
    CHECK(GetLogRoot().DirectionsText().find(L"id 'mem-store'; formatter FormatterCollector 'stored ") !=
          std::wstring::npos);

    // A forked child that exits leaves its parent's start-up file alone.
    const pid_t child = ::fork();
    // std::exit runs the static destructors that the child inherited, so any clean-up of the
    // start-up file would be triggered here.
    if (child == 0) std::exit(0);
    int status = -1;
    CHECK(child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CHECK(fs::exists(tmpFile));

    // Configuration: levels, then the configured files replace the start-up directions.
    CHECK(GetLogRoot().SetLevels("R = 3; R.App = 4"));
    // Kept outside the callback so that the checks below can still read the counter and arm its
    // exception after the directions have taken it over.
    auto counter = std::make_shared<CountingDevice>();
    fs::path plainPath, scrambledPath;
    const auto diagnostics = ApplyConfiguredDirections(GetLogRoot(), [&](LogDirections& dirs) {
        FileOutputRes plain = CreateLogFileOutput(logFolder.wstring());
        FileOutputRes scrambled = CreateLogEncFileOutput((logFolder / "z.log").wstring());
        // One output was given a folder and the other a file path, so the names really used are
        // read back from the results.
        plainPath = plain.m_fileName;
        scrambledPath = scrambled.m_fileName;
        dirs.Add({"file", CreateCsvFormatter(), plain.m_device});
        dirs.Add({"zfile", CreateCsvFormatter(), scrambled.m_device});
        dirs.Add({"count", CreateQuickFormatter(), counter});
    });
    CHECK(diagnostics.empty());
    CHECK(!fs::exists(tmpFile));
    CHECK(plainPath.parent_path() == logFolder);
    app.Add(StdTags::Info, "after configuration");

    const std::string text = ReadFile(plainPath);
    CHECK(text.rfind("\xEF\xBB\xBFtime|thread|path|tag|data\n", 0) == 0);
    // The six positions found from here on must rise: switch notice, start of the copy, the two
    // replayed records, end of the copy, then the first new record. Replayed records are told
    // apart by the underscore before their path, "_R.App" instead of "R.App".
    const std::size_t sw = Find(text, "| [R] | [LogInfo] |Log directins switch\n||||before:\n||||id 'tmp-file'");
    const std::size_t going = Find(text, "| [R] | [LogInfo] |--- going to copy ");
    const std::size_t replayedEarly = Find(text, "| [_R.Early] | [Info] |static init record 1\n");
    const std::size_t replayedMain = Find(text, "| [_R.App] | [Info] |main record 2\n");
    const std::size_t copied = Find(text, " records are copied from default log config ---\n");
    const std::size_t after = Find(text, "| [R.App] | [Info] |after configuration\n");
    CHECK(sw != std::string::npos && going != std::string::npos && sw < going);
    CHECK(replayedEarly != std::string::npos && going < replayedEarly);
    CHECK(replayedMain != std::string::npos && replayedEarly < replayedMain);
    CHECK(copied != std::string::npos && replayedMain < copied);
    CHECK(after != std::string::npos && copied < after);
    CHECK(Find(text, "|_R.") == std::string::npos);   // nothing replayed twice or out of place
    CHECK(::stat(plainPath.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600);

    // A throwing output: the writer sees the exception, later records still arrive.
    counter->throwOnce = true;
    bool thrown = false;
    // The exception passes through the logging call to its caller, so whoever writes a record has
    // to be ready for an output's failure.
    try {
        app.Add(StdTags::Info, "meets the throwing output");
    } catch (const std::runtime_error&) {
        thrown = true;
    }
    CHECK(thrown);
    app.Add(StdTags::Info, "delivered after the throw");
    // The output stays attached after its exception and receives the next record.
    CHECK(counter->last.find(L"delivered after the throw") != std::wstring::npos);
    CHECK(ReadFile(plainPath).find("|delivered after the throw\n") != std::string::npos);

    // Removing an output whose destructor joins a logging thread.
    GetLogRoot().ChangeDirections([](LogDirections& d) {
        d.Add({"threaded", CreateQuickFormatter(), std::make_shared<ThreadedDevice>()});
    });
    // Leaves the output's thread time to log, at pauses of 200 microseconds, so that the removal
    // happens during its traffic.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Erasing the entry gives up the directions' hold on the output. The line searched for below
    // is written at the end of its destructor, so finding it proves that the join returned and
    // that logging still worked from there.
    GetLogRoot().ChangeDirections([](LogDirections& d) { d.m_items.erase(d.Find("threaded")); });
    CHECK(ReadFile(plainPath).find("|threaded output destroyed\n") != std::string::npos);

    // Two files of one process within one second: the second gets "(1)".
    {
        const fs::path pair = logFolder / "pair";
        bool sameSecond = false;
        // The two files may fall on either side of a change of second and then need no "(1)". Up
        // to five attempts make it very likely that one pair shares a second.
        for (int attempt = 0; attempt < 5 && !sameSecond; ++attempt) {
            // Starts each attempt with no files, so names left by the previous one can't affect
            // the numbering.
            fs::remove_all(pair);
            const fs::path a = CreateLogFileOutput(pair.wstring()).m_fileName;
            const fs::path b = CreateLogFileOutput(pair.wstring()).m_fileName;
            const std::string stemA = a.stem().string();
            if (b.filename().string() == stemA + "(1).log") sameSecond = true;
            else CHECK(b.stem().string() != stemA);
        }
        CHECK(sameSecond);
        fs::remove_all(pair);
    }

    // A file-size limit: the file outputs give up, the others go on.
    std::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write beyond the limit fails with an error; by default the signal
    // would end the process.
    const auto sizeBefore = fs::file_size(plainPath);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit lim = old;
    // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be put
    // back without special rights.
    lim.rlim_cur = sizeBefore + 300;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    const int countBefore = counter->count;
    // Each record carries more than 50 characters, so twenty of them need over 1000 bytes where
    // 300 are allowed, and the limit is certain to be hit.
    for (int i = 0; i < 20; ++i) app.Add(StdTags::Info, "filler record {} ........................................", i);
    ::setrlimit(RLIMIT_FSIZE, &old);
    app.Add(StdTags::Info, "after the limit was lifted");
    // Twenty filler records and the one after the limit make 21. The comparison leaves room for
    // further records that reach the same output.
    CHECK(counter->count >= countBefore + 21);
    CHECK(counter->last.find(L"after the limit was lifted") != std::wstring::npos);
    const std::string limited = ReadFile(plainPath);
    CHECK(limited.size() <= sizeBefore + 300);
    CHECK(limited.find("after the limit was lifted") == std::string::npos);   // disabled for good

    std::cout << "PLAIN " << plainPath.string() << "\nZFILE " << scrambledPath.string() << std::endl;
    if (g_failures == 0) std::cout << "E2E OK" << std::endl;
    return g_failures == 0 ? 0 : 1;
}

// Registers the entry during static initialisation, so main can start it by name. The exit code is
// 2 for wrong arguments, 1 for failed checks and 0 for success.
Utils::AppEntryRegistrar g_app(
    "app",
    [](const Utils::ArgStringList& args) {
        if (args.size() != 1) {
            std::cout << "usage: KtLogE2eProg <log folder> | /entry <name> [args]" << std::endl;
            return 2;
        }
        return RunChecks(fs::path(args.front()));
    },
    false);

} // namespace

int main(int argc, char* argv[])
{
    // Sets the character type category alone, so number formatting keeps the "C" rules while
    // narrow text is taken as UTF-8.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    Utils::ExeName::Init(argc, argv, "{", "}");
    // Has to precede the entry, so that the delayed initialisers have run before the checks use
    // the library.
    Utils::DelayInitHost::Instance().DoInit();
    return Utils::AppEntry::Run("app", true);
}
