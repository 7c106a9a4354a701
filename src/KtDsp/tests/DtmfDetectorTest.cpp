/*
 * Checks DTMF detection from the inside out: filter coefficients and limits, the decision on one
 * block, the persistence over several blocks, then whole signals through the receiver, the
 * detector and the message-thread wrapper. Signal synthesises the audio and Detect runs it through
 * a fresh detector, while Receiver prepares the bare receiver state for tests that feed energies
 * or pieces directly. The last test creates, uses and destroys the detector on its own thread and
 * collects the results under a mutex.
 */
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KtDsp/DtmfDetector.h"
#include "KtDsp/DtmfGenerator.h"
#include "KtDsp/RealtimeDtmfDetector.h"
#include "ToneAnalysis.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "TestSupport/FatalAssertion.h"

using namespace KtDsp;
using KtDspTest::AppendSilence;
using KtDspTest::AppendTone;
using KtDspTest::PeakForDbm0;

namespace {

// Tones of a digit string: tone then silence per digit, both tones at dbm0 each.
std::vector<int16_t> Signal(const std::string& digits, bool special, double dbm0 = -20, int toneMs = 40,
                            int gapMs = 40)
{
    std::vector<int16_t> s;
    const DtmfFreqSet& set = DtmfFreqs(special);
    for (char c : digits)
    {
        // The keypad index splits into row and column: '9' is at index 10, so row 2 and column 2,
        // 852 and 1477 Hz in the standard set. The digit must be in the keypad, as the result of
        // find is used directly.
        const int idx = int(std::string(c_dtmfKeypad).find(c));
        // Eight samples make a millisecond at 8000 Hz. The default 40 ms is 320 samples, which
        // holds at least two whole blocks of 102 wherever the tone starts, as many as the
        // persistence step needs.
        AppendTone(s, set.rows[idx / 4], set.cols[idx % 4], PeakForDbm0(dbm0), PeakForDbm0(dbm0), toneMs * 8);
        AppendSilence(s, gapMs * 8);
    }
    return s;
}

std::string Detect(const std::vector<int16_t>& s, bool special)
{
    DtmfDetectorProfile p;
    p.special = special;
    DtmfDetector d(p);
    std::string out;
    for (int16_t v : s)
    {
        // Polling after each sample keeps the digits in order, however the detector groups them.
        d.PutSample(v);
        out += d.TakeDetected();
    }
    return out;
}

struct Collector
{
    std::string digits;
    int calls = 0;
    static void Cb(void* user, const char* d, int n)
    {
        auto* c = static_cast<Collector*>(user);
        c->digits.append(d, size_t(n));
        ++c->calls;
    }
};

// Returned by value, which works because the state holds no pointer into itself. It does keep the
// Collector pointer, so the collector must outlive the receiver. Without one there is no callback,
// and the digits stay in s.digits for the test to read.
dtmf_rx_state_t Receiver(Collector* c = nullptr)
{
    dtmf_rx_state_t s;
    for (int f : c_dtmfStandard.cols) s.table.cols.push_back(float(f));
    for (int f : c_dtmfStandard.rows) s.table.rows.push_back(float(f));
    dtmf_rx_init(&s, c ? &Collector::Cb : nullptr, c, 8000);
    dtmf_rx_configure(&s, 8, 8, -26);
    return s;
}

} // namespace

TEST(DtmfReceiver, Constants)
{
    struct Case { bool special; int rows[4]; int cols[4]; };
    // Coefficients turn negative above 2000 Hz, a quarter of the sample rate, where the cosine
    // changes sign: 1817 Hz gives 4693 and 2047 Hz gives -1209.
    const Case cases[] = {
        {false, {27977, 26954, 25699, 24217}, {19071, 16323, 13083, 9314}},
        {true, {7122, 4693, -1209, -3953}, {-7674, -11750, -15852, -21103}},
    };
    for (const Case& c : cases)
    {
        for (int i = 0; i < 4; ++i)
        {
            goertzel_descriptor_t r, k;
            make_goertzel_descriptor(&r, float(DtmfFreqs(c.special).rows[i]), 8000);
            make_goertzel_descriptor(&k, float(DtmfFreqs(c.special).cols[i]), 8000);
            EXPECT_EQ(r.fac, c.rows[i]) << c.special << " row " << i;
            EXPECT_EQ(k.fac, c.cols[i]) << c.special << " col " << i;
            EXPECT_EQ(r.samples, 102);
        }
    }
    dtmf_rx_state_t s;
    // The frequencies do not matter here, only that there are four of each; the checks below look
    // at the limits alone.
    s.table = {{1, 2, 3, 4}, {5, 6, 7, 8}};
    dtmf_rx_init(&s, nullptr, nullptr, 8000);
    EXPECT_EQ(s.normal_twist, 6460);
    EXPECT_EQ(s.reverse_twist, 2572);
    EXPECT_EQ(s.threshold, 10438);
    struct Cfg { int twist, reverse, thr; int64_t expTwist, expReverse; int32_t expThr; };
    // The cases share one state and their order counts: the last one has negative twists and -99,
    // which change nothing, so it expects the values left by the second.
    for (const Cfg& c : {Cfg{8, 8, -26, 6461, 6461, 82516}, Cfg{4, 0, -42, 2572, 1024, 13077},
                         Cfg{-1, -5, -99, 2572, 1024, 13077}})
    {
        dtmf_rx_configure(&s, c.twist, c.reverse, c.thr);
        EXPECT_EQ(s.normal_twist, c.expTwist);
        EXPECT_EQ(s.reverse_twist, c.expReverse);
        EXPECT_EQ(s.threshold, c.expThr);
    }
}

// Exact limits of the block decision with the settings of this system (8, 8, -26).
TEST(DtmfReceiver, DecisionBoundaries)
{
    // r is the energy of row 1 and c that of column 1, which is why a hit is '5'; otherRow goes to
    // row 0 and otherCol to column 2. The twist limit of 6461 turns 102400 into 102400 * 6461 /
    // 1024 = 646100.
    struct Case { const char* what; int64_t r; int64_t c; int64_t otherRow; int64_t otherCol; char hit; };
    const Case cases[] = {
        {"reverse twist exactly", 102400, 646100, 0, 0, 0},
        {"reverse twist one under", 102400, 646099, 0, 0, '5'},
        {"normal twist exactly", 646100, 102400, 0, 0, 0},
        {"normal twist one under", 646099, 102400, 0, 0, '5'},
        {"threshold exactly", 82516, 82516, 0, 0, '5'},
        {"row under threshold", 82515, 82516, 0, 0, 0},
        {"column under threshold", 82516, 82515, 0, 0, 0},
        {"column relative peak exactly", 646000, 646000, 0, 102400, '5'},
        {"column relative peak one over", 646000, 646000, 0, 102401, 0},
        {"row relative peak exactly", 646000, 646000, 102400, 0, '5'},
        {"row relative peak one over", 646000, 646000, 102401, 0, 0},
    };
    for (const Case& c : cases)
    {
        dtmf_rx_state_t s = Receiver();
        const int64_t rows[4] = {c.otherRow, c.r, 0, 0};
        const int64_t cols[4] = {0, c.c, c.otherCol, 0};
        // The return value is taken before persistence, so a single block is enough to see the
        // hit.
        EXPECT_EQ(dtmf_rx_analyze_energies(&s, rows, cols), c.hit) << c.what;
    }
    // Ties keep the lower index.
    dtmf_rx_state_t s = Receiver();
    const int64_t rows[4] = {100000, 100000, 0, 0};
    const int64_t cols[4] = {100000, 0, 0, 0};
    EXPECT_EQ(dtmf_rx_analyze_energies(&s, rows, cols), 0);  // second row at the peak fails the relative test
}

TEST(DtmfReceiver, HitSequences)
{
    struct Case { const char* blocks; const char* digits; };
    // One character per block, '0' for silence. In "55055" a single gap does not end the digit, so
    // it counts once; in "550055" two gaps do. "5566" changes digit with no gap at all. In "5606"
    // the first 6 is cleared because it follows a 5, and the last one stands alone.
    const Case cases[] = {
        {"55", "5"}, {"5", ""}, {"55055", "5"}, {"550055", "55"}, {"5566", "56"}, {"5606", ""}, {"556066", "56"},
        {"55555", "5"}, {"0560656", ""},
    };
    for (const Case& c : cases)
    {
        dtmf_rx_state_t s = Receiver();
        for (const char* b = c.blocks; *b; ++b)
        {
            int64_t rows[4] = {0, 0, 0, 0};
            int64_t cols[4] = {0, 0, 0, 0};
            if (*b != '0')
            {
                // Equal energies pass both twist tests and 500000 is well over the threshold of
                // 82516. Row 1 gives '5' with column 1 and '6' with column 2.
                rows[1] = 500000;
                cols[*b == '5' ? 1 : 2] = 500000;
            }
            dtmf_rx_analyze_energies(&s, rows, cols);
        }
        EXPECT_EQ(std::string(s.digits, size_t(s.current_digits)), c.digits) << c.blocks;
    }
}

TEST(DtmfReceiver, SameDigitsWhateverThePieceSize)
{
    const std::vector<int16_t> sig = Signal("123A456B789C*0#D", false);
    // Single samples, a size that does not divide the block, exactly one block, and 1000 samples,
    // which span several blocks in one call.
    for (int piece : {1, 7, 102, 1000})
    {
        Collector c;
        dtmf_rx_state_t s = Receiver(&c);
        for (size_t off = 0; off < sig.size(); off += size_t(piece))
            dtmf_rx(&s, sig.data() + off, int(std::min(sig.size() - off, size_t(piece))));
        // An empty call must not deliver again: the buffer was cleared after the last callback,
        // and a repeat would lengthen c.digits.
        dtmf_rx(&s, sig.data(), 0);
        EXPECT_EQ(c.digits, "123A456B789C*0#D") << piece;
        EXPECT_EQ(s.lost_digits, 0);
    }
}

TEST(DtmfDetector, StandardAndSpecialSetsAreToldApart)
{
    EXPECT_EQ(Detect(Signal("5", false), false), "5");
    EXPECT_EQ(Detect(Signal("5", false), true), "");
    EXPECT_EQ(Detect(Signal("5", true), true), "5");
    EXPECT_EQ(Detect(Signal("5", true), false), "");
    EXPECT_EQ(Detect(Signal("15#", true), true), "15#");
}

// The engine's own player tones (level -28 dB, 180 ms tone, 40 ms pause) are detected.
TEST(DtmfDetector, HearsTheGeneratorsTones)
{
    for (bool special : {false, true})
    {
        DtmfGeneratorProfile gp;
        gp.special = special;
        DtmfGenerator g(gp);
        g.Add("0123456789*#ABCD");
        std::vector<int16_t> s;
        while (g.SamplesLeft() > 0) s.push_back(int16_t(g.NextSample()));
        EXPECT_EQ(Detect(s, special), "0123456789*#ABCD") << special;
        // The same tones must mean nothing to a detector set to the other frequencies.
        EXPECT_EQ(Detect(s, !special), "") << special;
    }
}

// Where detection stops as the level falls (figures for the closing note).
TEST(DtmfDetector, LevelSweep)
{
    for (bool special : {false, true})
    {
        int lowest = 0;
        for (int dbm0 = 0; dbm0 >= -45; --dbm0)
        {
            // Stopping at the first failure makes lowest the end of an unbroken run from 0 down.
            // If even 0 dBm0 failed, lowest would stay 0 and the check against -25 would catch it.
            if (Detect(Signal("1590", special, dbm0), special) != "1590") break;
            lowest = dbm0;
        }
        std::cout << (special ? "special" : "standard") << " set: all digits found down to " << lowest
                  << " dBm0 per tone" << std::endl;
        EXPECT_LE(lowest, -25) << special;
        EXPECT_EQ(Detect(Signal("1590", special, -45), special), "") << special;
    }
}

TEST(DtmfDetectorDeath, InvalidTableRefused)
{
    // Columns come first in the table, so the first case is short of a column and the second has a
    // row too many.
    for (auto table : {DtmfFreqTable{{1, 2, 3}, {1, 2, 3, 4}}, DtmfFreqTable{{1, 2, 3, 4}, {1, 2, 3, 4, 5}}})
    {
        dtmf_rx_state_t s;
        s.table = table;
        EXPECT_EXIT(dtmf_rx_init(&s, nullptr, nullptr, 8000), testing::ExitedWithCode(3),
                    ::TestSupport::FatalAssertion("s->table.IsValid()", "span_dtmf.cpp", "dtmf_rx_init"));
    }
}

TEST(RealTimeDtmfDetector, DigitsBroadcastOnItsThread)
{
    iCore::MsgThread thread("DtmfDet");
    std::unique_ptr<RealTimeDtmfDetector> det;
    Utils::NotificationHandle sub;
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> got;
    // Combined with "and" on each callback, so one call on a wrong thread leaves it false for
    // good.
    bool onThread = true;
    iCore::MsgThreadFnBlocked(thread, [&] {
        det.reset(new RealTimeDtmfDetector(thread, 8000, true));
        sub = det->Digits().CreateHandle([&](std::string d) {
            std::lock_guard<std::mutex> lock(m);
            onThread = onThread && thread.InCurrentThreadContext();
            got.push_back(d);
            cv.notify_all();
        });
    });
    const std::vector<int16_t> sig = Signal("7#", true);
    // Frames of 160 samples, as the detector port posts them; an odd byte at the end.
    for (size_t off = 0; off < sig.size(); off += 160)
    {
        const size_t n = std::min<size_t>(160, sig.size() - off);
        // Sizes are in bytes, hence n * 2. Process joins the low byte first, so handing over the
        // samples' memory as it is assumes a little-endian host.
        det->PostData(Utils::ByteArray(sig.data() + off, unsigned(n * 2)));
    }
    const uint8_t odd = 0x7F;
    // One byte makes 1 / 2 = 0 samples, so Process has nothing to run.
    det->PostData(Utils::ByteArray(&odd, 1));
    {
        std::unique_lock<std::mutex> lock(m);
        // Detection runs asynchronously. The predicate also covers digits that arrived before the
        // wait began, and the time limit turns a missing digit into a failure instead of a hang.
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return got.size() >= 2; }));
    }
    iCore::MsgThreadFnBlocked(thread, [&] {
        // The subscription goes before the detector that owns the notification, both on the
        // detector's thread. Once this blocking call returns no callback can run, so got and
        // onThread are read below without the mutex.
        sub.reset();
        det.reset();
    });
    EXPECT_EQ(got, (std::vector<std::string>{"7", "#"}));
    EXPECT_TRUE(onThread);
}
