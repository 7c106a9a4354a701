#include "KtLogV2/KtLogRootV2.h"

#include <fmt/format.h>
#include <fmt/xchar.h>
#include <QDir>

#include "ESS/Assert.h"
#include "KtLogV2/KtLogDefaultCfg.h"
#include "Platform/Base/StackTrace.h"
#include "KtLogV2/KtLogDirectionsV2.h"
#include "KtLogV2/KtLogEntriesV2.h"
#include "KtLogV2/KtLogLevelCfgV2.h"
#include "KtLogV2/KtLogPathV2.h"
#include "KtLogV2/KtLogRecordV2.h"
#include "KtLogV2/RealTimeHandOff.h"
#include "Utils/Core/AppEntry.h"
#include "Utils/Core/DebugLogFile.h"
#include "Utils/Core/DelayInit.h"
#include "Utils/Core/FuncRAII.h"

namespace KtLogV2 {

using Lock = std::lock_guard<RootMutex>;

namespace {

const int c_maxPendingPerDelivery = 32;
const wchar_t* const c_recursiveSuffix = L" [KtLog recursive call]";

} // namespace

LogRoot::LogRoot()
    : LogRoot([](LogDirections& dirs) { AddProcessStartupDirections(dirs); })
{
}

LogRoot::LogRoot(const DirectionsFn& startup) : m_directions(std::make_unique<LogDirections>())
{
    // Outputs first, so that the tree's first records already have somewhere to go.
    ChangeDirections(startup);
    m_rootLog = std::make_unique<Log>(*this, "R");
    m_handOff = std::make_unique<RecordHandOff>(
        [this](const LogRecord& record) { PutRecord(record); },
        [this](std::uint64_t dropped) {
            PutOwnRecord(StdTags::LogError,
                         fmt::format("{} log records of real-time threads dropped: the queue was full", dropped));
        });
}

LogRoot::~LogRoot()
{
    m_handOff.reset();  // what real-time threads queued still reaches the outputs
    m_rootLog.reset();
    m_pending.clear();
    m_levelForPath = nullptr;
    m_directions.reset();
}

void LogRoot::PutRecord(const LogRecord& record)
{
    if (m_handOff && IsRealTimeThread()) {
        m_handOff->Push(record);
        return;
    }
    Lock lock(m_mutex);
    if (m_busy) {
        // Written from inside a delivery on this thread: after the running one.
        auto copy = std::make_unique<LogRecord>(record);
        copy->message += c_recursiveSuffix;
        m_pending.push_back(std::move(copy));
        return;
    }
    m_busy = true;
    // A formatter or device that throws must not leave the root delivering for good.
    // (A plain guard: this runs for every record.)
    struct Idle
    {
        LogRoot& root;
        ~Idle()
        {
            root.m_busy = false;
            root.m_pending.clear();
        }
    } idle{*this};
    Deliver(record);
    int maxCounter = c_maxPendingPerDelivery;
    while (!m_pending.empty()) {
        Deliver(*m_pending.front());
        m_pending.pop_front();
        ESS_ASSERT(maxCounter > 0);
        --maxCounter;
    }
}

void LogRoot::FlushHandOff() const
{
    if (m_handOff) m_handOff->Flush();
}

void LogRoot::Deliver(const LogRecord& record)
{
    for (const auto& dir : m_directions->m_items) {
        const std::wstring text = dir.m_formatter->Format(record);
        dir.m_device->Write(text);
    }
}

void LogRoot::ChangeDirections(const DirectionsFn& fn)
{
    ESS_ASSERT(fn);
    Lock lock(m_mutex);
    // Whatever leaves the set dies after this thread has let go of the mutex: an
    // output's destructor may wait for a thread that is waiting to log.
    std::shared_ptr<LogDirections> edited = std::make_shared<LogDirections>(*m_directions);
    std::shared_ptr<LogDirections> old;
    Utils::FuncRAII release([&] {
        RunAfterRootUnlock([old = std::move(old), edited = std::move(edited)]() mutable {
            old.reset();
            edited.reset();
        });
    });
    const std::wstring before = m_directions->ToText();
    fn(*edited);
    old = std::move(m_directions);
    m_directions = std::make_unique<LogDirections>(*edited);
    edited.reset();

    for (const auto& dir : m_directions->m_items) {
        bool known = false;
        for (const auto& o : old->m_items) known = known || (o.m_device == dir.m_device);
        if (known) continue;
        const std::wstring header = dir.m_formatter->Header();
        if (!header.empty()) dir.m_device->Write(header);
    }
    const std::wstring after = m_directions->ToText();
    PutOwnRecord(StdTags::LogInfo, fmt::format(L"Log directins switch\nbefore:\n{}\nafter:\n{}", before, after));
}

std::wstring LogRoot::DirectionsText()
{
    Lock lock(m_mutex);
    return m_directions->ToText();
}

std::optional<std::uint32_t> LogRoot::LevelForPath(const Path& path)
{
    Lock lock(m_mutex);
    if (!m_levelForPath) return std::nullopt;
    return m_levelForPath(path);
}

void LogRoot::TrimMessage(const std::wstring& in, std::wstring& out)
{
    if (m_trimEnabled.load(std::memory_order_acquire) != 0) {
        std::shared_ptr<const TrimState> state;
        {
            std::lock_guard<std::mutex> lock(m_trimMutex);
            state = m_trimState;
        }
        // Switched off between the two reads: no state, no trimming.
        if (state) {
            const std::optional<TrimmLogMsgParam>& param = state->param;
            if (!param) ESS::FailAssertionExpr("this->is_initialized()", __PRETTY_FUNCTION__, __FILE__, __LINE__);
            state->fn(in, out, *param);
            return;
        }
    }
    if (&in != &out) out = in;
}

void LogRoot::SetTrimming(bool enabled, const std::optional<TrimmLogMsgParam>& param, TrimmLogMsgFn fn)
{
    std::shared_ptr<const TrimState> state;
    if (enabled) {
        if (!param) ESS::FailAssertionExpr("this->is_initialized()", __PRETTY_FUNCTION__, __FILE__, __LINE__);
        ESS_ASSERT(fn);
        state = std::make_shared<const TrimState>(TrimState{fn, param});
    }
    std::lock_guard<std::mutex> lock(m_trimMutex);
    m_trimState = state;
    m_trimEnabled.store(enabled ? 1 : 0, std::memory_order_release);
}

bool LogRoot::SetLevels(const std::string& config)
{
    try {
        LevelParseResult parsed = ParseLogLevelOptions(config);
        {
            Lock lock(m_mutex);
            // The new levels stay only when the whole tree took them; otherwise the
            // old function and the old levels are back before the failure is reported.
            auto previous = std::move(m_levelForPath);
            m_levelForPath = std::move(parsed.levelFn);
            try {
                if (m_rootLog) m_rootLog->SetLevel(0xFFFFFFFFu, true, true);
            } catch (...) {
                m_levelForPath = std::move(previous);
                if (m_rootLog) m_rootLog->SetLevel(0xFFFFFFFFu, true, true);
                throw;
            }
        }
        PutOwnRecord(StdTags::LogInfo, "New log levels set:\n" + parsed.report);
        return true;
    } catch (const std::exception& e) {
        PutOwnRecord(StdTags::LogError,
                     fmt::format("Failed to set log level options '{}'; exception:\n{}", config,
                                 e.what()));
        return false;
    }
}

void LogRoot::SetDebugMode(bool on) { m_debugMode = on; }

void LogRoot::PutOwnRecord(const Tag& tag, const std::wstring& message)
{
    LogRecord record(*this, tag.Level(), tag.Name(m_mutex), tag.NoTrim(), "R", message);
    PutRecord(record);
}

void LogRoot::PutOwnRecord(const Tag& tag, const std::string& message)
{
    PutOwnRecord(tag, Utils::LocaleStringToUnicode(message));
}

Log& LogRoot::RootLog()
{
    ESS_ASSERT(m_rootLog != nullptr);
    return *m_rootLog;
}

// ---------------------------------------------------------------- process root

namespace {

struct ProcessRoot
{
    LogRoot* root;
    std::shared_ptr<Log> debugLog;
};

ProcessRoot& Process()
{
    // Never destroyed: records may be written until the very end of the process.
    static ProcessRoot* p = [] {
        auto* r = new ProcessRoot{new LogRoot(), nullptr};
        r->debugLog = std::make_shared<Log>(r->root->RootLog(), "UtilsDebugLog");
        // From now on the process debug log is a node of the tree.
        Utils::DebugLogFile::SetRedirect(&PutDebugLogText);
        return r;
    }();
    return *p;
}

// At the latest the root comes into being with the start-up's delayed initialisers,
// before those of priority 0.
const Utils::DelayInitRegistrar g_initLogRoot([] { InitLogRoot(); }, -10);

// The library's debug entries live here, in the unit every user of the log tree links.
const Utils::AppEntryRegistrar g_benchEntry("KtLogBenchV2", &KtLogBenchEntry, true);
const Utils::AppEntryRegistrar g_benchLoopEntry("KtLogBenchLoopV2", &KtLogBenchLoopEntry, true);
const Utils::AppEntryRegistrar g_decrEntry("LogDecr", &LogDecrEntry, true);
const Utils::AppEntryRegistrar g_decrPathEntry("LogDecrPath", &LogDecrPathEntry, true);

} // namespace

void InitLogRoot() { Process(); }

LogRoot& GetLogRoot() { return *Process().root; }

Log& RootLog() { return GetLogRoot().RootLog(); }

void PutDebugLogText(const std::wstring& text)
{
    Process().debugLog->Put(StdTags::Info, text, true);
}

} // namespace KtLogV2

namespace KtLogV2 {

bool LogRoot::TraceOnceCheck(const ESS::CppLocation& location, const Log& log)
{
    (void)log;
    bool firstNoLocation = false;
    {
        std::lock_guard<RootMutex> lock(m_mutex);
        if (location.file) {
            auto [it, inserted] = m_traceOnce.emplace(location.ToString(), 0);
            ++it->second;
            return inserted;
        }
        firstNoLocation = (++m_traceOnceNoLocation == 1);
    }
    // Written outside the registry's lock, like every traced line.
    if (firstNoLocation)
        PutOwnRecord(StdTags::LogError, "Empty location for 'trace once', stack:\n" + Platform::GetStackTraceText());
    return false;
}

int LogRoot::TraceOnceCount(const std::string& locationText)
{
    std::lock_guard<RootMutex> lock(m_mutex);
    auto it = m_traceOnce.find(locationText);
    return it == m_traceOnce.end() ? 0 : it->second;
}

int LogRoot::TraceOnceNoLocation()
{
    std::lock_guard<RootMutex> lock(m_mutex);
    return m_traceOnceNoLocation;
}

} // namespace KtLogV2
