// Runtime: status texts, addresses, the log hook, pools, init cycles and the
// endpoint's event loop.
#include <dirent.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "PjMediaCore/EventLoop.h"
#include "PjMediaCore/tests/AudioTestKit.h"
#include "PjMediaCore/pjmedia.h"

namespace {

// Builds the string from the returned pointer and length, not from buf, so it shows what a caller
// of pj_strerror gets.
std::string ErrText(pj_status_t code)
{
    char buf[256];
    pj_str_t s = pj_strerror(code, buf, sizeof(buf));
    return std::string(s.ptr, size_t(s.slen));
}

TEST(PjRuntime, StrerrorCoversEveryCodeSpace)
{
    // The codes fall into ranges, each with its own fallback text for an unknown number: 70000 for
    // the library, 120000 plus errno for the system, 170000 for the application, 220000 for media
    // and 420000 for audio devices. 999 and -5 lie outside all of them.
    const struct {
        pj_status_t code;
        const char* text;
    } cases[] = {
        {PJ_SUCCESS, "Success"},
        {PJ_EINVAL, "Invalid argument"},
        {PJ_ENOTSUP, "Option or operation is not supported"},
        {PJ_EINVALIDOP, "Invalid operation"},
        {PJ_ETOOMANY, "Too many objects of the specified type"},
        {PJ_STATUS_FROM_OS(EADDRINUSE), "Address already in use (OS error 98)"},
        {170001, "Application error 170001"},
        {PJMEDIA_CODEC_EUNSUP, "Unsupported media codec"},
        {PJMEDIA_RTP_EREMNORFC2833, "Remote does not support RFC 2833 telephone events"},
        {220999, "Unknown media error 220999"},
        {PJMEDIA_EAUD_INVCAP, "Invalid or unsupported audio capability"},
        {420099, "Unknown audio device error 420099"},
        {999, "Unknown error 999"},
        {-5, "Unknown error -5"},
    };
    // The numbers themselves are pinned too: a renumbered constant would still find its text in
    // the table above.
    EXPECT_EQ(PJ_EINVAL, 70004);
    EXPECT_EQ(PJ_ENOTSUP, 70012);
    EXPECT_EQ(PJ_EINVALIDOP, 70013);
    EXPECT_EQ(PJMEDIA_CODEC_EUNSUP, 220080);
    EXPECT_EQ(PJMEDIA_EAUD_INVCAP, 420008);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const std::string full = ErrText(c.code);
        EXPECT_EQ(full, c.text);
        // Every buffer size: the length stays below it, the text is a prefix.
        for (size_t size = 1; size <= full.size() + 2; ++size) {
            // One byte more than pj_strerror is told about, filled with x as a guard. For
            // "Success" size 1 has room for the terminator alone and 8 is the first that can hold
            // all seven letters; the loop goes on to 9.
            std::vector<char> buf(size + 1, 'x');
            pj_str_t s = pj_strerror(c.code, buf.data(), size);
            ASSERT_GE(s.slen, 0);
            ASSERT_LT(size_t(s.slen), size);
            ASSERT_EQ(buf[size_t(s.slen)], '\0');
            ASSERT_EQ(buf[size], 'x') << "wrote past the buffer";
            // Reads buf as a C string, which relies on the terminator checked two lines above.
            ASSERT_EQ(full.compare(0, size_t(s.slen), buf.data()), 0);
        }
    }
    char one;
    // Without a usable buffer the result is an empty string and nothing may be written.
    EXPECT_EQ(pj_strerror(PJ_EINVAL, nullptr, 10).slen, 0);
    EXPECT_EQ(pj_strerror(PJ_EINVAL, &one, 0).slen, 0);
}

TEST(PjRuntime, SockaddrPrintTable)
{
    const struct {
        int af;
        const char* addr;
        uint16_t port;
        unsigned flags;
        int size;
        const char* expect;
    } cases[] = {
        {PJ_AF_INET, "192.168.1.20", 8100, 1, 64, "192.168.1.20:8100"},
        {PJ_AF_INET, "192.168.1.20", 8100, 0, 64, "192.168.1.20"},
        {PJ_AF_INET, "", 0, 1, 64, "0.0.0.0:0"},
        {PJ_AF_INET, "255.255.255.255", 65535, 1, 64, "255.255.255.255:65535"},
        {PJ_AF_INET6, "::1", 5004, 1, 64, "[::1]:5004"},
        {PJ_AF_INET6, "fe80::1:2", 0, 0, 64, "fe80::1:2"},
        {PJ_AF_INET6, "fe80::1:2", 0, 2, 64, "[fe80::1:2]"},
        {PJ_AF_INET, "10.0.0.1", 80, 1, 11, ""},   // does not fit: nothing, never "10.0.0.1:8"
        {PJ_AF_INET, "10.0.0.1", 80, 1, 12, "10.0.0.1:80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expect);
        pj_sockaddr a;
        pj_str_t s = pj_str(const_cast<char*>(c.addr));
        ASSERT_EQ(pj_sockaddr_init(c.af, &a, &s, c.port), PJ_SUCCESS);
        char buf[64];
        EXPECT_STREQ(pj_sockaddr_print(&a, buf, c.size, c.flags), c.expect);
    }
    pj_sockaddr a;
    // The family is set by hand, because pj_sockaddr_init refuses one it does not know, as the
    // last check here shows.
    std::memset(&a, 0, sizeof(a));
    a.addr.sa_family = 1;  // AF_UNIX: not an IP address
    char buf[64];
    EXPECT_STREQ(pj_sockaddr_print(&a, buf, sizeof(buf), 1), "(unknown af)");
    EXPECT_EQ(pj_sockaddr_print(&a, nullptr, 10, 1), nullptr);
    pj_str_t bad = pj_str(const_cast<char*>("300.1.1.1"));
    EXPECT_EQ(pj_sockaddr_init(PJ_AF_INET, &a, &bad, 1), PJ_EINVAL);
    EXPECT_EQ(pj_sockaddr_init(99, &a, nullptr, 1), PJ_EAFNOTSUP);
}

// The log hook is a plain function without a user pointer, so the sink's state is static.
struct LogSink {
    static std::mutex m;
    static std::vector<std::pair<int, std::string>> lines;
    static void Fn(int level, const char* data, int len)
    {
        std::lock_guard<std::mutex> lock(m);
        lines.emplace_back(level, std::string(data, size_t(len)));
    }
    // Hands over the lines and empties the list, so each check sees just what was logged since the
    // previous one.
    static std::vector<std::pair<int, std::string>> Take()
    {
        std::lock_guard<std::mutex> lock(m);
        auto r = lines;
        lines.clear();
        return r;
    }
};
std::mutex LogSink::m;
std::vector<std::pair<int, std::string>> LogSink::lines;

TEST(PjRuntime, LogHookLevelAndDecoration)
{
    pj_log_set_log_func(&LogSink::Fn);
    // With level 5 the message at 4 passes and the one at 6 is dropped.
    pj_log_set_level(5);
    pj_log_set_decor(PJ_LOG_HAS_SENDER);
    PJ_LOG(4, ("stream.cpp", "value %d", 42));
    PJ_LOG(6, ("stream.cpp", "too verbose"));
    auto lines = LogSink::Take();
    ASSERT_EQ(lines.size(), 1u);
    // The sender column is 22 wide: "stream.cpp" has 10 characters and gets 12 spaces, and "x"
    // further down gets 21.
    EXPECT_EQ(lines[0].first, 4);
    // Sender right-aligned in its column, then the text; no newline without the flag.
    EXPECT_EQ(lines[0].second, std::string(22 - 10, ' ') + "stream.cpp value 42");

    pj_log_set_decor(PJ_LOG_HAS_SENDER | PJ_LOG_HAS_NEWLINE | PJ_LOG_HAS_LEVEL_TEXT);
    pj_log_write_fmt("x", 1, "%s", "warn");
    lines = LogSink::Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].second, "ERROR: " + std::string(21, ' ') + "x warn\n");

    // A message longer than the line buffer arrives cut and marked, never overflowing.
    pj_log_set_decor(0);
    const std::string big(10000, 'a');
    pj_log_write_fmt("x", 1, "%s", big.c_str());
    lines = LogSink::Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_LT(lines[0].second.size(), big.size());
    EXPECT_EQ(lines[0].second.substr(lines[0].second.size() - 3), "...");

    // From many threads at once (the hook is called concurrently).
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([t] {
            for (int i = 0; i < 200; ++i) PJ_LOG(3, ("thr", "t%d i%d", t, i));
        });
    for (auto& t : ts) t.join();
    // 4 threads with 200 lines each. All are joined first, so no line can still be on its way.
    EXPECT_EQ(LogSink::Take().size(), 800u);

    // Null removes the hook.
    pj_log_set_log_func(nullptr);
    PJ_LOG(1, ("x", "nobody hears this"));
    EXPECT_TRUE(LogSink::Take().empty());
    // The decoration holds for the whole process, so it is set again for whatever logs after this
    // test.
    pj_log_set_decor(PJ_LOG_HAS_SENDER | PJ_LOG_HAS_NEWLINE);
}

TEST(PjRuntime, PoolsGrowAndReleaseAsAWhole)
{
    pj_caching_pool cp;
    pj_caching_pool_init(&cp, &pj_pool_factory_default_policy, 0);
    pj_pool_t* p = pj_pool_create(&cp.factory, "test", 64, 64, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(pj_pool_getobjname(p), "test");
    std::vector<char*> blocks;
    // Sizes run 1, 8, 15 and so on up to 694. The odd ones show whether the next block is still
    // aligned to 8, and those above 64 do not fit one increment of the pool.
    for (int i = 0; i < 100; ++i) {
        char* b = static_cast<char*>(pj_pool_alloc(p, 1 + i * 7));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 8, 0u);
        std::memset(b, i, 1 + i * 7);  // ASan catches overlapping or short blocks
        blocks.push_back(b);
    }
    void* big = pj_pool_zalloc(p, 100000);  // larger than the increment
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(static_cast<char*>(big)[99999], 0);
    // Counts pools, not blocks: however often this pool has grown, it is one.
    EXPECT_EQ(cp.used_count, 1u);

    // A pool that may not grow refuses what does not fit, and says so.
    static int calls;
    calls = 0;  // the same test may run again in this process
    // An increment of 0 forbids growth. The callback is a plain function pointer, so the lambda
    // can capture nothing and counts in a static variable.
    pj_pool_t* fixed = pj_pool_create(&cp.factory, "fixed", 64, 0, [](pj_pool_t*, pj_size_t) { ++calls; });
    // The whole initial size is available to the caller: 64 bytes fit exactly, and then not even 8
    // more do.
    EXPECT_NE(pj_pool_alloc(fixed, 64), nullptr);
    EXPECT_EQ(pj_pool_alloc(fixed, 8), nullptr);
    EXPECT_EQ(calls, 1);
    // The product wraps to SIZE_MAX - 3, and rounding that up to a multiple of 8 would wrap again
    // to 0. The multiplication therefore has to be checked before any size is used.
    EXPECT_EQ(pj_pool_calloc(fixed, SIZE_MAX / 2, 4), nullptr);  // overflowing count x size

    pj_str_t dst;
    pj_strdup2(p, &dst, "speex");
    EXPECT_EQ(pj_strcmp2(&dst, "speex"), 0);
    EXPECT_EQ(pj_stricmp2(&dst, "SPEEX"), 0);

    pj_pool_release(p);
    // The one still counted is "fixed".
    EXPECT_EQ(cp.used_count, 1u);
    pj_caching_pool_destroy(&cp);  // releases "fixed" too (ASan: no leak)
}

// Returns the number of entries whose names do not start with a dot, or -1 if the directory cannot
// be opened. For /proc/self/fd the descriptor of the scan itself is included; it is there in both
// counts, so comparing them is still right.
int CountDir(const char* path)
{
    int n = 0;
    DIR* d = opendir(path);
    if (!d) return -1;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

// The engine builds everything anew on each device switch: nothing may stay behind.
TEST(PjRuntime, InitCyclesLeaveNoThreadOrDescriptor)
{
    // The endpoint's own threads are counted, not a sound server's client threads.
    PjTest::EnvGuard env;
    // One full life of the engine, taken down in reverse order: the pool before the endpoint, the
    // endpoint before the caching pool whose factory it was created from, and pj_shutdown last.
    // threads0 below zero skips the thread count.
    auto cycle = [](int i, int threads0) {
        ASSERT_EQ(pj_init(), PJ_SUCCESS);
        ASSERT_EQ(pjlib_util_init(), PJ_SUCCESS);
        pj_caching_pool cp;
        pj_caching_pool_init(&cp, &pj_pool_factory_default_policy, 0);
        pjmedia_endpt* ep = nullptr;
        ASSERT_EQ(pjmedia_endpt_create(&cp.factory, nullptr, 1, &ep), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_endpt_get_thread_count(ep), 1u);
        pj_pool_t* pool = pjmedia_endpt_create_pool(ep, "defaultPool", 4096, 1024);
        ASSERT_EQ(pjmedia_codec_register_audio_codecs(ep, nullptr), PJ_SUCCESS);
        if (threads0 >= 0 && i % 50 == 0) {
            // A live endpoint adds exactly one thread, its worker. This is looked at in six of the
            // 300 cycles.
            EXPECT_EQ(CountDir("/proc/self/task"), threads0 + 1);
        }
        pj_pool_release(pool);
        ASSERT_EQ(pjmedia_endpt_destroy(ep), PJ_SUCCESS);
        pj_caching_pool_destroy(&cp);
        pj_shutdown();
    };
    // One cycle first: a runtime may start a helper thread of its own on the first
    // thread creation (ThreadSanitizer does), which is not ours to count.
    cycle(0, -1);
    const int threads0 = CountDir("/proc/self/task");
    const int fds0 = CountDir("/proc/self/fd");
    for (int i = 0; i < 300; ++i) {
        cycle(i, threads0);
        // A failed ASSERT in the lambda leaves just the lambda, so the loop has to stop the test
        // itself.
        if (HasFatalFailure()) return;
    }
    // The counts must match exactly. This needs pjmedia_endpt_destroy to wait for its worker to
    // end, and a leak of one per cycle would show as 300.
    EXPECT_EQ(CountDir("/proc/self/task"), threads0);
    EXPECT_EQ(CountDir("/proc/self/fd"), fds0);
}

TEST(PjRuntime, EndpointRefusesWhatItCannotDo)
{
    pj_caching_pool cp;
    pj_caching_pool_init(&cp, nullptr, 0);
    // A non-null start value, so that the check below proves a refused create sets the pointer to
    // null.
    pjmedia_endpt* ep = reinterpret_cast<pjmedia_endpt*>(1);
    EXPECT_EQ(pjmedia_endpt_create(nullptr, nullptr, 1, &ep), PJ_EINVAL);
    EXPECT_EQ(pjmedia_endpt_create(&cp.factory, nullptr, 2, &ep), PJ_ENOTSUP);
    EXPECT_EQ(ep, nullptr);
    EXPECT_EQ(pjmedia_endpt_destroy(nullptr), PJ_EINVAL);
    pj_caching_pool_destroy(&cp);
}

// The worker dispatches sockets and timers; removal is synchronous.
TEST(PjEventLoop, DispatchesOnWorkerAndRemovesSynchronously)
{
    pj_ioqueue_t loop;
    ASSERT_EQ(loop.Init(), PJ_SUCCESS);
    ASSERT_EQ(loop.Start("test-loop"), PJ_SUCCESS);
    // Non-blocking, so the callback can read until nothing is left: a read takes the whole
    // counter, and the next one fails and ends its loop.
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::mutex m;
    std::condition_variable cv;
    int reads = 0;
    bool onWorker = false;
    std::atomic<bool> inCallback{false};
    const uint64_t id = loop.AddReader(fd, [&] {
        inCallback = true;
        uint64_t v;
        while (read(fd, &v, sizeof(v)) > 0) {
        }
        // Gives the other threads a chance to run in the middle of the callback, which makes it
        // likelier that Remove meets one in progress.
        std::this_thread::yield();
        std::lock_guard<std::mutex> lock(m);
        ++reads;
        onWorker = loop.OnWorker();
        cv.notify_all();
        // Cleared last. Had Remove returned while the callback was still running, the check after
        // it could find the flag set.
        inCallback = false;
    });
    ASSERT_NE(id, 0u);
    uint64_t one = 1;
    ASSERT_EQ(write(fd, &one, sizeof(one)), 8);
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return reads == 1; }));
        EXPECT_TRUE(onWorker);
    }
    // Remove while events keep coming: after Remove, the callback never runs again.
    std::atomic<bool> stop{false};
    // Keeps the descriptor readable throughout the removal. The thread must be joined before fd is
    // closed, or it would write to a closed or reused descriptor.
    std::thread writer([&] {
        while (!stop) {
            uint64_t v = 1;
            (void)!write(fd, &v, sizeof(v));
            std::this_thread::yield();
        }
    });
    loop.Remove(id);
    EXPECT_FALSE(inCallback.load());
    int after;
    {
        std::lock_guard<std::mutex> lock(m);
        after = reads;
    }
    // A timer proves the loop went round several times since.
    for (int round = 0; round < 3; ++round) {
        bool fired = false;
        // The callback refers to a local of this round, so the round must not end before the timer
        // has fired. Setting fired under the mutex keeps the wait from missing the notification.
        loop.AddTimer(1, [&] {
            std::lock_guard<std::mutex> lock(m);
            fired = true;
            cv.notify_all();
        });
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return fired; }));
    }
    stop = true;
    writer.join();
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(reads, after);
    }
    // A cancelled timer never fires.
    std::atomic<bool> late{false};
    const uint64_t t = loop.AddTimer(60000, [&] { late = true; });
    loop.CancelTimer(t);
    // Stops the loop while everything its callbacks refer to still exists; fd is closed only after
    // that.
    loop.Stop();
    EXPECT_FALSE(late.load());
    close(fd);
}

TEST(PjPort, InfoInitAndDestroy)
{
    pjmedia_port port{};
    pj_str_t name = pj_str(const_cast<char*>("dtmf"));
    ASSERT_EQ(pjmedia_port_info_init(&port.info, &name, 0x1500, 8000, 1, 16, 160), PJ_SUCCESS);
    EXPECT_EQ(PJMEDIA_PIA_SRATE(&port.info), 8000u);
    EXPECT_EQ(PJMEDIA_PIA_CCNT(&port.info), 1u);
    EXPECT_EQ(PJMEDIA_PIA_BITS(&port.info), 16u);
    EXPECT_EQ(PJMEDIA_PIA_SPF(&port.info), 160u);
    // 160 samples at 8000 Hz are 20 ms.
    EXPECT_EQ(PJMEDIA_PIA_PTIME(&port.info), 20u);
    EXPECT_EQ(port.info.signature, 0x1500u);
    EXPECT_EQ(pj_strcmp2(&port.info.name, "dtmf"), 0);
    // Rates whose frame time is not a whole number of microseconds keep their sample count.
    const unsigned rates[][3] = {{44100, 2, 1764}, {44100, 1, 441}, {48000, 1, 480}, {11025, 1, 220}};
    for (const auto& r : rates) {
        ASSERT_EQ(pjmedia_port_info_init(&port.info, &name, 1, r[0], r[1], 16, r[2]), PJ_SUCCESS);
        // 220 samples at 11025 Hz last 19954.6 microseconds. Working back from 19954 gives 219.99,
        // which would be cut to 219, so the count must not be lost to the rounded time. For stereo
        // the count covers both channels: 1764 is 882 for each.
        EXPECT_EQ(PJMEDIA_PIA_SPF(&port.info), r[2]) << r[0];
    }
    EXPECT_EQ(pjmedia_port_info_init(&port.info, &name, 1, 0, 1, 16, 160), PJ_EINVAL);
    // 161 samples cannot be shared evenly between two channels.
    EXPECT_EQ(pjmedia_port_info_init(&port.info, &name, 1, 8000, 2, 16, 161), PJ_EINVAL);
    EXPECT_EQ(pjmedia_port_info_init(nullptr, &name, 1, 8000, 1, 16, 160), PJ_EINVAL);

    static int destroyed;
    destroyed = 0;  // the same test may run again in this process
    port.on_destroy = [](pjmedia_port*) -> pj_status_t {
        ++destroyed;
        return PJ_SUCCESS;
    };
    EXPECT_EQ(pjmedia_port_destroy(&port), PJ_SUCCESS);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(pjmedia_port_destroy(nullptr), PJ_EINVAL);
    pjmedia_frame f{};
    // The port was zero-initialised and given no frame handlers, so both calls must report an
    // invalid operation instead of calling through a null pointer.
    EXPECT_EQ(pjmedia_port_get_frame(&port, &f), PJ_EINVALIDOP);
    EXPECT_EQ(pjmedia_port_put_frame(&port, &f), PJ_EINVALIDOP);
}

}  // namespace
