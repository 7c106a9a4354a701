#pragma once
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "KtLogV2/KtLogRecordV2.h"

namespace KtLogV2 {

// Turns one record into one piece of text (without line end) for an output device.
// Called by the log root under its mutex, one call at a time; takes no lock of its own.
class IFormatter
{
public:
    virtual ~IFormatter() = default;
    virtual std::wstring Format(const LogRecord& record) = 0;
    // Written to a device that a change of directions brings in; empty: none.
    virtual std::wstring Header() { return {}; }
    // Reserved; no formatter fills it.
    virtual std::wstring Extra() { return {}; }
    // Shown after the class name in the directions dump; empty: nothing.
    virtual std::wstring State() { return {}; }
};

// The log-file line: "time|thread| [path] | [tag] |message", multi-line messages
// folded into continuation lines that start with four separators.
std::shared_ptr<IFormatter> CreateCsvFormatter();
// The console/UDP line: "time [path padded to 18] [tag padded to 8] message".
std::shared_ptr<IFormatter> CreateQuickFormatter();

// Empty text for every record.
class NullFormatter : public IFormatter
{
public:
    std::wstring Format(const LogRecord&) override { return {}; }
};

// Keeps a copy of every record it formats (the start-up memory store) and returns empty
// text. Keeps at most `limit` records; later ones are counted as dropped. Also keeps
// notes about the start-up (why the temporary file is missing) for the replay.
class FormatterCollector : public IFormatter
{
public:
    static constexpr std::size_t c_defaultLimit = 100000;

    explicit FormatterCollector(std::size_t limit = c_defaultLimit) : m_limit(limit) {}

    std::wstring Format(const LogRecord& record) override;
    // "stored N record(s)", with "; dropped M" once records were dropped.
    std::wstring State() override;

    // Takes every stored record out, front to back; the store is empty afterwards.
    std::deque<LogRecord> TakeRecords();
    std::size_t Size() const { return m_records.size(); }
    std::size_t Dropped() const { return m_dropped; }
    std::size_t Limit() const { return m_limit; }
    void AddNote(const std::string& note) { m_notes.push_back(note); }
    const std::vector<std::string>& Notes() const { return m_notes; }

private:
    std::size_t m_limit;
    std::size_t m_dropped = 0;
    std::deque<LogRecord> m_records;
    std::vector<std::string> m_notes;
};

} // namespace KtLogV2
