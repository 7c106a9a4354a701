/*
 * Supplies the log formatters, the directions used during start-up and the switch from them to the
 * configured ones. Until the switch, records go to a temporary CSV file and into a
 * FormatterCollector in memory. ApplyConfiguredDirections then takes the stored records out while
 * the old directions still exist, replaces the directions, and afterwards deletes the file and
 * replays the records. The path and owner of the start-up file are process-wide state, shared by
 * the registration, the switch and the exit handler, and the owner's process id decides who may
 * delete it.
 */
#include "KtLogV2/KtLogDefaultCfg.h"

#include <atomic>
#include <cstring>
#include <sstream>

#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/path.hpp>
#include <fmt/format.h>
#include <fmt/xchar.h>
#include <QDir>

#include "ESS/Assert.h"
#include "KtLogV2/KtLogRootV2.h"
#include "Platform/Base/WritableDataDir.h"
#include "Utils/Core/DateTimeFormatter.h"
#include "Utils/Core/DelayInit.h"
#include "Utils/Core/FileUtils.h"
#include "Utils/Core/StringUtils.h"

namespace KtLogV2 {

namespace {

// Builds one line of five columns: time, thread, path, tag and data. With "|" as separator a
// record may read 12:34:56.789 03/07|main [42]| [net] | [Info] |text.
class CsvFormatter : public IFormatter
{
public:
    CsvFormatter(const std::wstring& separator, bool multiLine)
        : m_multiLine(multiLine), m_separator(separator) {}

    std::wstring Format(const LogRecord& r) override
    {
        fmt::wmemory_buffer s;
        auto out = std::back_inserter(s);
        // Microseconds since midnight; 3725004000 gives 01:02:05.004. Digits below a millisecond
        // are cut, not rounded.
        const auto t = r.time.time_of_day().total_microseconds();
        const auto date = r.time.date();
        fmt::format_to(out, L"{:0>2}:{:0>2}:{:0>2}.{:0>3} {:0>2}/{:0>2}", t / 3600000000LL,
                       (t / 60000000LL) % 60, (t / 1000000LL) % 60, (t / 1000) % 1000,
                       int(date.month()), int(date.day()));
        Append(s, m_separator);
        if (!r.threadName.empty()) {
            AppendNarrow(s, r.threadName);
            fmt::format_to(out, L" [{}]", r.threadId);
        } else {
            fmt::format_to(out, L"{}", r.threadId);
        }
        Append(s, m_separator);
        Append(s, L" [");
        AppendNarrow(s, r.path);
        Append(s, L"] ");
        Append(s, m_separator);
        Append(s, L" [");
        AppendNarrow(s, r.tag);
        Append(s, L"] ");
        Append(s, m_separator);
        if (m_multiLine) Fold(r.message, s);
        else Append(s, r.message);
        return std::wstring(s.data(), s.size());
    }

    std::wstring Header() override
    {
        return L"time" + m_separator + L"thread" + m_separator + L"path" + m_separator + L"tag" +
               m_separator + L"data";
    }

private:
    static void Append(fmt::wmemory_buffer& s, std::wstring_view text) { s.append(text.data(), text.data() + text.size()); }

    // Thread names, paths and tags are narrow: widened without a temporary.
    static void AppendNarrow(fmt::wmemory_buffer& s, const std::string& text)
    {
        // ASCII bytes keep their value when widened one by one. A single byte from 0x80 up sends
        // the whole text through the locale conversion, because one character may span several
        // bytes. The cast matters where char is signed, as such bytes would be negative and pass
        // as ASCII.
        bool ascii = true;
        for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        if (!ascii) {
            Append(s, Utils::LocaleStringToUnicode(text));
            return;
        }
        for (char c : text) s.push_back(wchar_t(c));
    }

    // Every run of CR/LF becomes one LF and four separators (a continuation line whose
    // text lies in the data column).
    void Fold(const std::wstring& msg, fmt::wmemory_buffer& s) const
    {
        // True while inside a run of breaks, so CR LF LF between a and b gives a single LF
        // followed by ||||b. Blank lines vanish, and a break at the end of the message leaves an
        // empty continuation line.
        bool inBreak = false;
        for (wchar_t c : msg) {
            if (c == L'\r' || c == L'\n') {
                if (!inBreak) {
                    s.push_back(L'\n');
                    for (int i = 0; i < 4; ++i) Append(s, m_separator);
                }
                inBreak = true;
            } else {
                s.push_back(c);
                inBreak = false;
            }
        }
    }

    bool m_multiLine;
    std::wstring m_separator;
};

// Pads path and tag so that messages tend to line up. It leaves out the thread and does not fold
// messages of several lines.
class QuickFormatter : public IFormatter
{
public:
    QuickFormatter() : m_time(true, 3) {}

    std::wstring Format(const LogRecord& r) override
    {
        std::wstring s = m_time.Format(r.time);
        s += L" [" + Utils::LocaleStringToUnicode(Utils::PadRight(r.path, 18, ' ')) + L"] ";
        s += L"[" + Utils::LocaleStringToUnicode(Utils::PadRight(r.tag, 8, ' ')) + L"] ";
        s += r.message;
        return s;
    }

private:
    Utils::DateTimeFormatter m_time;
};

// A function-local static is built on first use, so a source can be installed during static
// initialisation of another file, whatever the order.
std::function<bool()>& DebugModeSource()
{
    static std::function<bool()> source;
    return source;
}

// Priority 0: after the root exists (-10), once the application could install its source.
const Utils::DelayInitRegistrar g_setDebugMode(
    [] {
        const auto& source = DebugModeSource();
        GetLogRoot().SetDebugMode(source ? source() : false);
    },
    0);

} // namespace

std::shared_ptr<IFormatter> CreateCsvFormatter() { return std::make_shared<CsvFormatter>(L"|", true); }

std::shared_ptr<IFormatter> CreateQuickFormatter() { return std::make_shared<QuickFormatter>(); }

// ---------------------------------------------------------------- collector

std::wstring FormatterCollector::Format(const LogRecord& record)
{
    // Once the limit is reached the oldest records stay and new ones are only counted.
    if (m_records.size() < m_limit) m_records.push_back(record);
    else ++m_dropped;
    return {};
}

std::wstring FormatterCollector::State()
{
    if (m_dropped == 0) return fmt::format(L"stored {} record(s)", m_records.size());
    return fmt::format(L"stored {} record(s); dropped {}", m_records.size(), m_dropped);
}

std::deque<LogRecord> FormatterCollector::TakeRecords()
{
    // The swap leaves the store empty but keeps m_dropped, so the loss can still be reported after
    // the records are taken.
    std::deque<LogRecord> out;
    out.swap(m_records);
    return out;
}

// ---------------------------------------------------------------- start-up

std::wstring AddStartupDirections(LogDirections& dirs, const std::wstring& folder)
{
    auto collector = std::make_shared<FormatterCollector>();
    std::wstring fileName;
    if (folder.empty()) {
        collector->AddNote("Start-up log file not created: no private folder");
    } else {
        try {
            FileOutputRes res = CreateLogFileOutput(folder);
            ESS_ASSERT(res.m_device);
            dirs.Add({"tmp-file", CreateCsvFormatter(), res.m_device});
            // Set only after the direction was added, so a non-empty result means that the file is
            // in use.
            fileName = res.m_fileName;
        } catch (const ESS::BaseException& e) {
            collector->AddNote("Start-up log file not created in '" + Utils::UnicodeToUtf8(folder) + "'; " +
                               Utils::UnicodeToUtf8(e.Message()));
        } catch (const std::exception& e) {
            collector->AddNote("Start-up log file not created in '" + Utils::UnicodeToUtf8(folder) + "'; " + e.what());
        }
    }
    // Added whether or not the file was created. The collector keeps records as a side effect of
    // formatting and returns empty text, so its device has nothing to write.
    dirs.Add({"mem-store", collector, std::make_shared<DevNull>()});
    return fileName;
}

namespace {

// The process's start-up file, removed by the process that made it when the configured
// log takes over or at its exit (a forked child that exits leaves it to its parent). The
// fatal path does not remove it: it is what a start that ended on a fault leaves behind.
// Written once, while the process root is made; the owner decides who removes.
char g_startupLog[4096];
// Process id of the holder, 0 when no file is held.
std::atomic<pid_t> g_startupLogOwner{0};

void RegisterStartupLog(const std::wstring& path)
{
    const std::string narrow = Utils::UnicodeToUtf8(path);
    // The path must fit with its terminator, so at most 4095 bytes. A path that is refused here is
    // not deleted at exit. While one file is held, a second one is ignored.
    if (path.empty() || narrow.size() >= sizeof g_startupLog || g_startupLogOwner.load() != 0) return;
    // The path is complete before the owner is set, so whoever sees the owner can read the path.
    std::memcpy(g_startupLog, narrow.c_str(), narrow.size() + 1);
    g_startupLogOwner = ::getpid();
}

// True when this process held the file (and no longer does).
bool ReleaseStartupLog()
{
    // Not const, because a failed exchange writes the current owner into it. In a forked child the
    // ids differ, the exchange fails and the parent keeps the file.
    pid_t self = ::getpid();
    return g_startupLogOwner.compare_exchange_strong(self, 0);
}

// Its destructor runs at normal exit and needs only the plain character array, which has no
// destructor of its own and needs no conversion.
struct StartupLogAtExit
{
    ~StartupLogAtExit()
    {
        if (ReleaseStartupLog()) ::unlink(g_startupLog);
    }
} g_startupLogAtExit;

} // namespace

std::wstring StartupLogFolder() { return Platform::GetPrivateDir(); }

void AddProcessStartupDirections(LogDirections& dirs)
{
    RegisterStartupLog(AddStartupDirections(dirs, StartupLogFolder()));
}

void DefaultLogConfig(LogRoot& root)
{
    root.ChangeDirections([](LogDirections& dirs) { AddProcessStartupDirections(dirs); });
}

// ---------------------------------------------------------------- replay

DefaultConfigMove::DefaultConfigMove(const LogDirections& current)
{
    bool fileFound = false;
    bool storeFound = false;
    for (const auto& dir : current.m_items) {
        if (!fileFound) {
            if (auto* file = dynamic_cast<LogFileOutputBase*>(dir.m_device.get())) {
                fileFound = true;
                m_tempFile = file->FileName();
            }
        }
        if (!storeFound) {
            if (auto* store = dynamic_cast<FormatterCollector*>(dir.m_formatter.get())) {
                storeFound = true;
                // Records and notes are taken now, because clearing the directions may destroy the
                // collector.
                m_records = store->TakeRecords();
                for (const auto& note : store->Notes()) m_diagnostics.push_back(note);
                if (store->Dropped() > 0)
                    m_diagnostics.push_back(fmt::format("{} record(s) dropped by the memory record store (limit {})",
                                                        store->Dropped(), store->Limit()));
            }
        }
    }
    // Put in front so that the collector's note on the cause follows it.
    if (!fileFound) m_diagnostics.insert(m_diagnostics.begin(), "Unable to find temp file");
    if (!storeFound) m_diagnostics.push_back("Unable to find memory record store");
}

void DefaultConfigMove::Run(LogRoot& root)
{
    if (m_done) return;
    // Set before the work, so a call after an exception cannot replay records twice.
    m_done = true;
    if (!m_tempFile.empty()) {
        std::wstring error;
        if (!Utils::RemoveFile(boost::filesystem::path(m_tempFile), &error))
            m_diagnostics.push_back("Unable to remove file '" + Utils::UnicodeToUtf8(m_tempFile) + "'");
        // Only the registered file gives up ownership, since directions may also have been made
        // for another folder. After this the exit handler leaves the path alone.
        if (Utils::UnicodeToUtf8(m_tempFile) == g_startupLog) ReleaseStartupLog();
    }
    // Taken before the loop empties the queue, as the closing message needs it too.
    const std::size_t count = m_records.size();
    Log& rootLog = root.RootLog();
    if (count > 0) rootLog.Add(StdTags::LogInfo, "--- going to copy {} records from default log config ---", count);
    while (!m_records.empty()) {
        LogRecord record = std::move(m_records.front());
        m_records.pop_front();
        record.path = "_" + record.path;
        // Goes straight to the root, so time, thread and tag stay as first recorded.
        root.PutRecord(record);
    }
    if (count > 0) rootLog.Add(StdTags::LogInfo, "--- {} records are copied from default log config ---", count);
    if (!m_diagnostics.empty()) {
        std::string text = "DefaultConfigMove diagnostic:\n";
        for (std::size_t i = 0; i < m_diagnostics.size(); ++i) text += (i ? "\n" : "") + m_diagnostics[i];
        rootLog.Put(StdTags::LogError, Utils::LocaleStringToUnicode(text), true);
    }
}

std::vector<std::string> ApplyConfiguredDirections(
    LogRoot& root, const std::function<void(LogDirections&)>& addConfigured)
{
    // Built inside the change but run after it, hence a pointer that outlives the lambda.
    std::unique_ptr<DefaultConfigMove> move;
    root.ChangeDirections([&](LogDirections& dirs) {
        // Must come before the clear, as it searches the directions in force.
        move = std::make_unique<DefaultConfigMove>(dirs);
        dirs.m_items.clear();
        if (addConfigured) addConfigured(dirs);
    });
    ESS_ASSERT(move != nullptr);
    move->Run(root);
    return move->Diagnostics();
}

// Takes effect only if called before the delayed initialiser reads the source.
void SetDebugModeSource(std::function<bool()> source) { DebugModeSource() = std::move(source); }

} // namespace KtLogV2
