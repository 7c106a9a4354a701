// Delivery through the directions: recursion, throwing parts, direction changes.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "KtLogV2/KtLogDirectionsV2.h"
#include "KtLogV2/KtLogRootV2.h"
#include "LogTestRoot.h"
#include "Platform/Thread.h"
#include "Utils/Core/ThreadSyncEvent.h"
#include "TestSupport/Fatal.h"
#include "TestSupport/FatalAssertion.h"

namespace KtLogV2 {
namespace {

using TestSupport::CaptureDirection;
using TestSupport::CapturingRoot;
using TestSupport::CapturingSink;

// A device that runs a function on each write.
class HookDevice : public IOutputDevice
{
public:
    // fn runs in the middle of a delivery: a record it logs is a recursive call, and an exception
    // it throws leaves through Write. Whatever it refers to must outlive the root.
    explicit HookDevice(std::function<void(const std::wstring&)> fn) : m_fn(std::move(fn)) {}
    void Write(const std::wstring& text) override { m_fn(text); }

private:
    std::function<void(const std::wstring&)> m_fn;
};

// Keeps each written text as one entry, headers included, so tests can count writes. The Describe
// text appears in quotes in the dump of a direction set.
class TextDevice : public IOutputDevice
{
public:
    void Write(const std::wstring& text) override { lines.push_back(text); }
    std::wstring Describe() override { return L"mem"; }
    std::vector<std::wstring> lines;
};

// Gives "<path>:<message>" and leaves out tag, time and thread, so whole sequences can be
// compared.
std::vector<std::string> Messages(const std::vector<LogRecord>& records)
{
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.path + ":" + Utils::UnicodeToUtf8(r.message));
    return out;
}

TEST(KtLogRootDelivery, RecordWrittenByADeviceFollowsTheRunningOne)
{
    // What the hook reads outlives the root, whose end still writes records.
    bool once = true;
    CapturingRoot t;
    Log inner(t.R(), "Inner");
    auto second = std::make_shared<CapturingSink>();
    // Directions are served in the order they were added: capture, hook, second. The hook sits in
    // the middle, so an inner record delivered at once would reach `second` ahead of the outer
    // one.
    t.root.ChangeDirections([&](LogDirections& d) {
        d.Add({"hook", CreateQuickFormatter(), std::make_shared<HookDevice>([&](const std::wstring&) {
                   if (once) { once = false; inner.Add(StdTags::Info, "from device"); }
               })});
        d.Add(CaptureDirection(second, "second"));
    });
    t.Clear();
    second->records.clear();
    // The switch record of the change above has already gone through the hook and used up the
    // flag, so it is set again after both captures are emptied.
    once = true;
    t.R().Add(StdTags::Info, "outer");
    // The outer record reaches every direction before the inner one starts.
    const std::vector<std::string> expected{"R:outer", "R.Inner:from device [KtLog recursive call]"};
    EXPECT_EQ(Messages(t.Records()), expected);
    EXPECT_EQ(Messages(second->records), expected);
}

TEST(KtLogRootDelivery, PendingRecordsPerDeliveryAreLimited)
{
    auto run = [](int chain) {
        // It stays 0 while the directions are changed, so the switch record starts no chain.
        int left = 0;  // outlives the root, whose end still writes records
        CapturingRoot t;
        t.root.ChangeDirections([&](LogDirections& d) {
            d.Add({"hook", CreateQuickFormatter(), std::make_shared<HookDevice>([&](const std::wstring&) {
                       if (left > 0) { --left; t.R().Add(StdTags::Info, "chained"); }
                   })});
        });
        t.Clear();
        left = chain;
        t.R().Add(StdTags::Info, "start");
        return t.Records().size();
    };
    // Each write lowers `left` and logs one more record: "start" plus 32 chained ones make 33.
    // With 33 to chain, the last one exceeds the limit and the process ends, which is why that
    // call runs in a child.
    EXPECT_EQ(run(32), 33u);
    EXPECT_EXIT(run(33), testing::ExitedWithCode(3), ::TestSupport::FatalText("maxCounter > 0"));
}

TEST(KtLogRootDelivery, ThrowingFormatterOrDeviceDoesNotStopLaterRecords)
{
    struct ThrowingFormatter : IFormatter
    {
        bool armed = false;
        std::wstring Format(const LogRecord&) override
        {
            if (armed) throw std::runtime_error("formatter failed");
            // The empty text is still passed to the device. The "second" step relies on this,
            // since there the device is the part that throws.
            return {};
        }
    };
    bool deviceThrows = false;  // outlives the root, whose end still writes records
    CapturingRoot t;
    auto bad = std::make_shared<ThrowingFormatter>();
    t.root.ChangeDirections([&](LogDirections& d) {
        // Added behind the capturing direction, so a record is already captured when this one
        // throws. That is why "first" and "second" are among the expected messages.
        d.Add({"bad", bad, std::make_shared<HookDevice>([&](const std::wstring&) {
                   if (deviceThrows) throw std::runtime_error("device failed");
               })});
    });
    t.Clear();
    bad->armed = true;
    // The exception comes out of Add, in the caller that logged the record.
    EXPECT_THROW(t.R().Add(StdTags::Info, "first"), std::runtime_error);
    bad->armed = false;
    deviceThrows = true;
    EXPECT_THROW(t.R().Add(StdTags::Info, "second"), std::runtime_error);
    // Needed for "third" and also for the end of the test: the root writes records while it ends,
    // and they pass through this hook.
    deviceThrows = false;
    // If the failed deliveries still counted as running, this record would be held back or marked
    // " [KtLog recursive call]". The exact comparison of its message below rules out both.
    t.R().Add(StdTags::Info, "third");
    EXPECT_EQ(Messages(t.Records()), (std::vector<std::string>{"R:first", "R:second", "R:third"}));
    // Delivery does not come back recursive either.
    EXPECT_EQ(t.Records().back().message, L"third");
}

TEST(KtLogRootDelivery, HeadersOnlyForDevicesNewToTheSet)
{
    CapturingRoot t;
    auto dev = std::make_shared<TextDevice>();
    t.root.ChangeDirections([&](LogDirections& d) { d.Add({"file", CreateCsvFormatter(), dev}); });
    // A new device gets the column header first and then the record of the very switch that added
    // it, so at least two writes are expected.
    ASSERT_GE(dev->lines.size(), 2u);
    EXPECT_EQ(dev->lines[0], L"time|thread|path|tag|data");
    EXPECT_NE(dev->lines[1].find(L"Log directins switch"), std::wstring::npos);

    // The same device under another name gets no second header.
    dev->lines.clear();
    t.root.ChangeDirections([&](LogDirections& d) {
        // Find returns the end iterator for an unknown id, which must not be passed to erase; the
        // id has to be in the set. Removing and adding within one change means the device belongs
        // to the set both before and after it.
        d.m_items.erase(d.Find("file"));
        d.Add({"renamed", CreateCsvFormatter(), dev});
    });
    // The single write is the switch record. Whether a header is due depends on the device object,
    // not on the direction's id.
    ASSERT_EQ(dev->lines.size(), 1u);
    EXPECT_NE(dev->lines[0].find(L"Log directins switch"), std::wstring::npos);

    // A change that changes nothing: one switch record with equal dumps.
    t.Clear();
    t.root.ChangeDirections([](LogDirections&) {});
    ASSERT_EQ(t.Records().size(), 1u);
    const std::wstring dump = t.root.DirectionsText();
    EXPECT_EQ(t.Records()[0].message, L"Log directins switch\nbefore:\n" + dump + L"\nafter:\n" + dump);
    EXPECT_EQ(t.Records()[0].tag, "LogInfo");
    EXPECT_EQ(t.Records()[0].path, "R");
}

TEST(KtLogRootDelivery, OwnRecordsIgnoreLevels)
{
    CapturingRoot t;
    // Level 0 switches off even Important, level 1. The ordinary record is therefore dropped,
    // while the root's own switch record still arrives.
    ASSERT_TRUE(t.root.SetLevels("R = 0"));
    t.Clear();
    t.R().Add(StdTags::Important, "not written");
    t.root.ChangeDirections([](LogDirections&) {});
    ASSERT_EQ(t.Records().size(), 1u);
    EXPECT_EQ(t.Records()[0].message.rfind(L"Log directins switch", 0), 0u);
}

// An output whose destructor stops a thread that is itself waiting to log.
class ThreadedDevice : public IOutputDevice
{
public:
    // Keeps a reference, so the log must outlive the device and its thread.
    explicit ThreadedDevice(Log& log) : m_log(log) {}
    ~ThreadedDevice() override
    {
        // The flag must be set before the join, or the loop in Start would never end. The join
        // also waits for an Add in progress, so if the device were destroyed under a lock which
        // that Add needs, neither thread could go on. The joinable check covers a device that was
        // never started.
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    void Start()
    {
        m_thread = std::thread([this] {
            while (!m_stop) m_log.Add(StdTags::Info, "from the output's thread");
        });
    }
    void Write(const std::wstring&) override {}

private:
    Log& m_log;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST(KtLogRootDelivery, RemovingAnOutputWhoseThreadLogsDoesNotDeadlock)
{
    CapturingRoot t;
    Log log(t.R(), "Out");
    // Where the thread stands when its output is removed is a matter of timing; repeating gives
    // more chances to catch it inside Add.
    for (int round = 0; round < 20; ++round) {
        auto dev = std::make_shared<ThreadedDevice>(log);
        t.root.ChangeDirections([&](LogDirections& d) { d.Add({"threaded", CreateQuickFormatter(), dev}); });
        dev->Start();
        std::weak_ptr<ThreadedDevice> weak = dev;
        dev.reset();
        // The set's copy is the last owner: it dies in the change, the thread mid-write.
        t.root.ChangeDirections([](LogDirections& d) { d.m_items.erase(d.Find("threaded")); });
        // An expired pointer shows that the destructor, with its join, was reached within
        // ChangeDirections and not put off until later.
        EXPECT_TRUE(weak.expired());
    }
}

TEST(KtLogDirections, AddFindAndDump)
{
    LogDirections set;
    EXPECT_EQ(set.ToText(), L"");
    auto dev = std::make_shared<TextDevice>();
    set.Add({"file", CreateCsvFormatter(), std::make_shared<DevNull>()});
    // Ids are case-sensitive, so "File" is no duplicate of "file". New directions go to the end,
    // which gives it index 1.
    set.Add({"File", std::make_shared<FormatterCollector>(), dev});
    EXPECT_EQ(set.Find("nope"), set.m_items.end());
    EXPECT_EQ(set.Find("File") - set.m_items.begin(), 1);
    EXPECT_EQ(set.ToText(), L"id 'file'; formatter CsvFormatter; device DevNull\n"
                            L"id 'File'; formatter FormatterCollector 'stored 0 record(s)'; device TextDevice 'mem'");

    EXPECT_EXIT(set.Add({"file", CreateCsvFormatter(), dev}), testing::ExitedWithCode(3),
                ::TestSupport::FatalText("Dublicate direction: file"));
    // A direction needs a non-empty id and a formatter; either one missing fails the same check.
    EXPECT_EXIT(set.Add({"", CreateCsvFormatter(), dev}), testing::ExitedWithCode(3), ::TestSupport::FatalText("dir.Valid\\(\\)"));
    EXPECT_EXIT(set.Add({"x", nullptr, dev}), testing::ExitedWithCode(3), ::TestSupport::FatalText("dir.Valid\\(\\)"));
    // The braces make an empty function, which is refused by an assertion on `fn`.
    EXPECT_EXIT(CapturingRoot().root.ChangeDirections({}), testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion("fn", "KtLogRootV2.cpp", "ChangeDirections"));
}

} // namespace
} // namespace KtLogV2
