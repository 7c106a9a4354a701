// Records of real-time threads go through the root's bounded hand-off: such a thread
// never waits for an output, however slow, and what does not fit is counted.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "KtLogV2/KtLogDirectionsV2.h"
#include "KtLogV2/KtLogRootV2.h"
#include "KtLogV2/RealTimeHandOff.h"
#include "LogTestRoot.h"
#include "TestSupport/Wait.h"

namespace KtLogV2 {
namespace {

using TestSupport::CapturingRoot;
using TestSupport::CapturingSink;

// A log file on a disk that does not answer: each write waits until released.
class BlockedDevice : public IOutputDevice
{
public:
    void Write(const std::wstring&) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_waiting;
        m_cv.wait(lock, [&] { return !m_blocked; });
    }
    void Block(bool on)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_blocked = on;
        }
        m_cv.notify_all();
    }
    int Waiting()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_waiting;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_blocked = false;
    int m_waiting = 0;
};

TEST(KtLogHandOff, RealTimeThreadKeepsGoingWhileTheLogFileIsBlocked)
{
    CapturingRoot t;
    auto blocked = std::make_shared<BlockedDevice>();
    auto sink = std::make_shared<CapturingSink>();
    t.root.ChangeDirections([&](LogDirections& d) {
        d.m_items.clear();
        d.Add({"blocked", sink, blocked});
    });
    Log media(t.R(), "Media");
    sink->Clear();
    blocked->Block(true);
    constexpr int kFrames = 3000;
    std::atomic<int> frames{0};
    std::thread device([&] {
        const RealTimeThreadScope realTime;
        for (int i = 0; i < kFrames; ++i) {
            media.Add(StdTags::Info, "frame {}", i);  // one line per frame: the worst case
            ++frames;
        }
    });
    // Every frame is done while the log file still blocks the writer.
    ASSERT_TRUE(::TestSupport::WaitUntil([&] { return frames.load() == kFrames; }));
    EXPECT_GE(blocked->Waiting(), 1);
    device.join();
    blocked->Block(false);
    t.root.FlushHandOff();

    std::vector<int> seen;
    std::string dropLine;
    for (const LogRecord& r : sink->Snapshot()) {
        const std::string m = Utils::UnicodeToUtf8(r.message);
        if (r.path == "R.Media") seen.push_back(std::stoi(m.substr(6)));
        else if (m.find("log records of real-time threads dropped") != std::string::npos) dropLine = m;
    }
    // The first records, in order, as many as the queue holds, and one more when the
    // writer took a record into the blocked write while frames still came (whichever
    // frame then found the free slot); the rest is counted.
    ASSERT_GE(seen.size(), RecordHandOff::c_capacity);
    ASSERT_LE(seen.size(), RecordHandOff::c_capacity + 1);
    for (size_t i = 0; i < RecordHandOff::c_capacity; ++i) ASSERT_EQ(seen[i], int(i));
    if (seen.size() > RecordHandOff::c_capacity) EXPECT_GE(seen.back(), int(RecordHandOff::c_capacity));
    EXPECT_EQ(dropLine, std::to_string(kFrames - seen.size()) + " log records of real-time threads dropped: the queue was full");
}

TEST(KtLogHandOff, OrdinaryThreadsWriteInPlaceAndTheQueueDrainsInOrder)
{
    CapturingRoot t;
    Log media(t.R(), "Media");
    std::thread device([&] {
        const RealTimeThreadScope realTime;
        for (int i = 0; i < 50; ++i) media.Add(StdTags::Info, "rt {}", i);
        {
            const RealTimeThreadScope nested;
        }
        EXPECT_TRUE(IsRealTimeThread());
    });
    device.join();
    EXPECT_FALSE(IsRealTimeThread());
    t.root.FlushHandOff();  // what the device thread wrote comes first
    media.Add(StdTags::Info, "after");
    std::vector<std::string> lines;
    for (const std::string& l : t.Lines())
        if (l.find("|R.Media|rt ") != std::string::npos || l.find("|R.Media|after") != std::string::npos)
            lines.push_back(l);
    ASSERT_EQ(lines.size(), 51u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(lines[size_t(i)], "Info|R.Media|rt " + std::to_string(i));
    EXPECT_EQ(lines.back(), "Info|R.Media|after");
}

} // namespace
} // namespace KtLogV2
