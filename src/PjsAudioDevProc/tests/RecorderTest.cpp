/*
 * Checks call recording from the outside: frames go into a RecorderHost, a background message
 * thread writes them, and the tests judge the wave files left on disk and the captured log lines.
 * The host lives in an inner scope in these tests, since the sample counts hold only once its
 * destructor has let the queued frames reach their files. The fixture must outlive the host, as it
 * owns the thread, the log and the folder. File naming is checked separately, without a host.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <boost/filesystem.hpp>

#include "KtLogV2/tests/LogTestRoot.h"
#include "PjsAudioDevProc/Recorder.h"
#include "TestSupport/Wait.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/ThreadRunnerFunc.h"

using namespace PjsAudioDev;
namespace fs = boost::filesystem;

namespace {

// A background message thread, a log and a private folder.
struct RecorderFixture
{
    // The order of these members matters: log is built from root, and runner's callback stores
    // into thread. Were thread declared after runner, its nullptr initialiser would wipe the
    // stored pointer. Destruction runs the other way, so the runner goes before the log and root.
    KtLogV2::TestSupport::CapturingRoot root;
    KtLogV2::Log log{root.R(), "stream-3"};
    iCore::MsgThread* thread = nullptr;
    // The tests dereference thread right after construction, so they rely on the callback having
    // run by the time this constructor returns.
    iCore::ThreadRunnerFunc runner{Profile(), [this](iCore::MsgThread& t) { thread = &t; }};
    fs::path dir;

    // Only picks a name, with the percent signs replaced by random hex digits so that parallel
    // runs don't collide. The folder is not created here.
    RecorderFixture()
    {
        const char* tmp = std::getenv("TMPDIR");
        dir = fs::path(tmp ? tmp : "/tmp") / fs::unique_path("rec-%%%%-%%%%");
    }
    // Runs before any member is destroyed, so the background thread still exists here; a host must
    // be gone by now or it could still have files open. A folder that was never made is no error
    // for remove_all.
    ~RecorderFixture() { fs::remove_all(dir); }

    static iCore::ThreadRunnerFuncProfile Profile()
    {
        iCore::ThreadRunnerFuncProfile p;
        p.m_threadName = "ProxyDrvBackgroundRecThread";
        return p;
    }

    // File name -> sample count, from the data chunk of every wave file in the folder.
    std::map<std::string, unsigned> Files() const
    {
        std::map<std::string, unsigned> out;
        // A host that recorded nothing may never have made the folder, and iterating over a
        // missing one would throw.
        if (!fs::exists(dir)) return out;
        for (auto& e : fs::directory_iterator(dir)) {
            if (e.path().extension() != ".wav") continue;
            std::ifstream f(e.path().string(), std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(f)), {});
            EXPECT_EQ(bytes.substr(0, 4), "RIFF");
            EXPECT_EQ(bytes.substr(8, 4), "WAVE");
            auto pos = bytes.find("data");
            EXPECT_NE(pos, std::string::npos);
            // Reads a little-endian 32-bit number. The cast to uint8_t stops bytes of 0x80 and up
            // from being sign-extended where char is signed: 80 0C 00 00 gives 0x0C80 = 3200
            // bytes, which is 1600 samples or 10 frames of 160.
            auto u32 = [&](size_t at) {
                return unsigned(std::uint8_t(bytes[at])) | unsigned(std::uint8_t(bytes[at + 1])) << 8 |
                       unsigned(std::uint8_t(bytes[at + 2])) << 16 | unsigned(std::uint8_t(bytes[at + 3])) << 24;
            };
            unsigned size = u32(pos + 4);
            // The size field follows the four-letter tag and the samples follow the size, hence
            // pos + 8. Equality also demands that the data chunk ends the file and that its size
            // was filled in when the file was closed.
            EXPECT_EQ(bytes.size(), pos + 8 + size) << e.path();
            out[e.path().filename().string()] = size / 2;
        }
        return out;
    }
};

// Sends frames whose samples start at k * 100 and rise by one, so frame 2 of 160 samples runs from
// 200 to 359. The tests compare lengths only, not these values.
void WriteFrames(RecorderHost& host, RecOp op, int frames, unsigned n)
{
    std::vector<short> f(n);
    for (int k = 0; k < frames; ++k) {
        for (unsigned i = 0; i < n; ++i) f[i] = short(k * 100 + i);
        host.Write(op, KtDsp::RawFrame<short>(f.data(), n));
    }
}

TEST(Recorder, FileNamesAndPrefixes)
{
    // The prefixes are cx, c2 and px for the three modes. A two-digit part and a negative number
    // are printed as they are, while a one-digit number is padded to two places.
    struct { int number; RecOp op; RecMode mode; int part; const char* name; } cases[] = {
        {7, RecOp::MicOut, RecMode::CallAec, 2, "i07_MicOut_cx_pt2_S.wav"},
        {12, RecOp::SpkInp, RecMode::CallNoAec, 0, "i12_SpkInp_c2_pt0_S.wav"},
        {123, RecOp::SpkOut, RecMode::NoCalls, 10, "i123_SpkOut_px_pt10_S.wav"},
        {-1, RecOp::MicInp, RecMode::CallAec, 0, "i-1_MicInp_cx_pt0_S.wav"},
    };
    for (auto& c : cases)
        EXPECT_EQ(Recorder::FileName(c.op, c.mode, c.number, c.part, "S"), c.name);
    // The casts make values that have no prefix or stream, and the lookup must throw instead of
    // returning a made-up name.
    EXPECT_THROW(RecModeToFilePrefix(RecMode(3)), ESS::NoReturnException);
    EXPECT_THROW(Recorder::RecOpToStream(RecOp(4)), ESS::NoReturnException);
}

// Each restart of the canceller closes a part: every part is a complete set of files
// holding exactly the frames written while it was current, queued ones included.
TEST(Recorder, PartsPerRestartWithAllQueuedFrames)
{
    RecorderFixture fx;
    const unsigned rate = 16000, n = 160;
    std::string stamp;
    {
        RecorderHost host(*fx.thread, fx.log, fx.dir.wstring(), RecMode::CallAec, 3, rate);
        stamp = host.Stamp();
        for (int part = 0; part < 4; ++part) {
            // The counts for SpkInp and MicOut grow with the part (10 to 13 and 40 to 43), so a
            // frame that slips into a neighbouring part changes both totals.
            WriteFrames(host, RecOp::SpkInp, 10 + part, n);
            WriteFrames(host, RecOp::SpkOut, 20, n);
            WriteFrames(host, RecOp::MicInp, 30, n);
            WriteFrames(host, RecOp::MicOut, 40 + part, n);
            // Three switches give four parts, numbered 0 to 3; the last one is closed by the
            // host's destructor.
            if (part < 3) host.StartNew(); // frames may still be queued here
        }
    }
    auto files = fx.Files();
    // Four parts times four streams.
    EXPECT_EQ(files.size(), 16u);
    for (int part = 0; part < 4; ++part) {
        auto name = [&](RecOp op) { return Recorder::FileName(op, RecMode::CallAec, 3, part, stamp); };
        // operator[] yields 0 for a name that is not there, so a missing or misnamed file fails
        // here as a wrong count.
        EXPECT_EQ(files[name(RecOp::SpkInp)], (10u + part) * n);
        EXPECT_EQ(files[name(RecOp::SpkOut)], 20u * n);
        EXPECT_EQ(files[name(RecOp::MicInp)], 30u * n);
        EXPECT_EQ(files[name(RecOp::MicOut)], (40u + part) * n);
    }
    // The stamp depends on the clock, so only its length of 21 characters can be compared.
    EXPECT_EQ(stamp.size(), std::string("24-03-05_14-07-09-512").size());

    // Independent readers agree on format and length.
    auto file = (fx.dir / Recorder::FileName(RecOp::MicOut, RecMode::CallAec, 3, 1, stamp)).string();
    // Where the interpreter is missing the check is skipped, not failed. Part 1 of MicOut holds 40
    // + 1 frames, hence 41 * 160 = 6560 samples.
    if (std::system("command -v " KT_PYTHON " >/dev/null 2>&1") == 0) {
        std::string cmd = KT_PYTHON " -c \"import wave,sys; w=wave.open(sys.argv[1]); "
                          "sys.exit(0 if (w.getnchannels(),w.getsampwidth(),w.getframerate(),w.getnframes())"
                          "==(1,2,16000,41*160) else 1)\" '" + file + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    if (std::system("command -v soxi >/dev/null 2>&1") == 0) {
        std::string cmd = "test \"$(soxi -s '" + file + "')\" = " + std::to_string(41 * 160) +
                          " && test \"$(soxi -r '" + file + "')\" = 16000";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
}

TEST(Recorder, NoCallsRecordsOnlySpeakerInput)
{
    RecorderFixture fx;
    std::string stamp;
    {
        RecorderHost host(*fx.thread, fx.log, fx.dir.wstring(), RecMode::NoCalls, 1, 48000);
        stamp = host.Stamp();
        // All four streams get the same five frames, so the single file expected below shows that
        // the other three were discarded by the mode and not for want of input.
        for (RecOp op : {RecOp::SpkInp, RecOp::SpkOut, RecOp::MicInp, RecOp::MicOut})
            WriteFrames(host, op, 5, 480);
    }
    auto files = fx.Files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.begin()->first, Recorder::FileName(RecOp::SpkInp, RecMode::NoCalls, 1, 0, stamp));
    EXPECT_EQ(files.begin()->second, 5u * 480);
}

// A folder that cannot be made costs the recording, never the call.
TEST(Recorder, UnusableFolderRecordsNothing)
{
    RecorderFixture fx;
    fs::create_directories(fx.dir);
    // A plain file stands where a parent folder is needed, so creating DebugCalls fails even for a
    // user whom permissions would not stop. Files() passes over it because it has no .wav
    // extension.
    std::ofstream(fx.dir.string() + "/file") << "x";
    {
        RecorderHost host(*fx.thread, fx.log, (fx.dir / "file" / "DebugCalls").wstring(),
                          RecMode::CallAec, 1, 16000);
        // The failure is already known when the constructor returns, before any frame is written.
        EXPECT_TRUE(host.Failed());
        WriteFrames(host, RecOp::MicOut, 3, 160);
        // A part switch must neither try the recording back to life nor log the error a second
        // time.
        host.StartNew();
        WriteFrames(host, RecOp::MicOut, 3, 160);
    }
    EXPECT_TRUE(fx.Files().empty());
    int errors = 0;
    for (auto& line : fx.root.Lines())
        if (line.find("Recording disabled for this stream") != std::string::npos) ++errors;
    EXPECT_EQ(errors, 1); // one line, not one per frame or part
}

} // namespace

namespace {

// A background thread held up (a slow disk): the audio threads' writes and part
// switches return at once, frames beyond the queue are dropped and counted, and
// once the thread is free every queued frame reaches the part it was written in.
TEST(Recorder, AudioThreadsNeverWaitForTheBackgroundThread)
{
    RecorderFixture fx;
    const unsigned n = 160;
    std::string stamp;
    const size_t extra = 7;
    {
        RecorderHost host(*fx.thread, fx.log, fx.dir.wstring(), RecMode::CallAec, 4, 16000);
        stamp = host.Stamp();
        std::mutex m;
        std::condition_variable cv;
        bool release = false;
        // Posted before the audio thread starts, so that it occupies the background thread ahead
        // of the writes; otherwise some frames could be drained early and fewer than 7 dropped.
        // The call must return without waiting, because release is set further down by this same
        // thread.
        iCore::MsgThreadFn(*fx.thread, [&] {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return release; });
        });
        std::atomic<bool> done{false};
        // The writes get their own thread so that this one can put a time limit on them. Seeing
        // done while release is still false shows that no write or part switch waited.
        std::thread audio([&] {
            WriteFrames(host, RecOp::MicOut, 100, n);
            host.StartNew();
            // The queue holds c_queueFrames items: 100 frames and the part switch are in.
            WriteFrames(host, RecOp::MicOut, int(RecorderHost::c_queueFrames - 101 + extra), n);
            done = true;
        });
        ASSERT_TRUE(::TestSupport::WaitUntil([&] { return done.load(); }));
        audio.join();
        // 100 frames, one switch and c_queueFrames - 101 frames fill the queue exactly, which
        // leaves the extra 7 without a place.
        EXPECT_EQ(host.Dropped(), extra);
        {
            // Set under the mutex so that the change can't fall between the waiter's test of
            // release and its going to sleep, where the notification would be lost.
            std::lock_guard<std::mutex> lock(m);
            release = true;
        }
        cv.notify_all();
        // The held-up task reads release and leaves m: it has returned before they go.
        iCore::MsgThreadFnBlocked(*fx.thread, [] {});
    }
    auto files = fx.Files();
    EXPECT_EQ(files[Recorder::FileName(RecOp::MicOut, RecMode::CallAec, 4, 0, stamp)], 100u * n);
    EXPECT_EQ(files[Recorder::FileName(RecOp::MicOut, RecMode::CallAec, 4, 1, stamp)],
              unsigned(RecorderHost::c_queueFrames - 101) * n);
    // The drops must be summed up in one line carrying the total, not logged frame by frame.
    int reported = 0;
    for (auto& line : fx.root.Lines())
        reported += line.find("Recording: " + std::to_string(extra) + " frames dropped, the writer fell behind") !=
                    std::string::npos;
    EXPECT_EQ(reported, 1);
}

} // namespace
