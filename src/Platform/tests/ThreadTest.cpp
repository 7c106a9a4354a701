#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <pthread.h>
#include <stdexcept>
#include <thread>

#include "ESS/Exception.h"
#include "Platform/OsTryCatch.h"
#include "Platform/Thread.h"
#include "Utils/Core/ThreadNames.h"
#include "TestSupport/Fatal.h"
#include "TestSupport/ThreadsafeDeathTests.h"

namespace {

// Death tests re-execute the binary instead of forking a process that may hold threads.
// As the start-up does: the registry exists, with this (main) thread as "main".
const bool g_registry = (Utils::ThreadNames::Instance(), true);

class FnThread : public Platform::Thread
{
public:
    explicit FnThread(const std::string& name, std::function<void(FnThread&)> body, unsigned stack = 0)
        : Platform::Thread(name, stack), m_body(std::move(body)) {}
    ~FnThread() override { Join(); }

    using Platform::Thread::start;
    using Platform::Thread::Join;

private:
    void run() override { m_body(*this); }
    std::function<void(FnThread&)> m_body;
};

struct SeenInThread
{
    std::string registered;
    std::string kernel;
    Platform::ThreadId id = 0;
};

SeenInThread RunAndLook(const std::string& name)
{
    SeenInThread seen;
    FnThread t(name, [&seen](FnThread& self) {
        seen.registered = Platform::CurrentThreadName();
        char buf[16] = "";
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        seen.kernel = buf;
        seen.id = self.getID();
        EXPECT_EQ(Platform::CurrentThreadId(), seen.id);
    });
    t.start();
    t.Join();
    return seen;
}

} // namespace

TEST(PlatformThread, NamesAreRegisteredWhileTheBodyRuns)
{
    ASSERT_EQ("main", Platform::CurrentThreadName());

    SeenInThread s = RunAndLook("Worker");
    EXPECT_EQ("Worker/main", s.registered);
    EXPECT_EQ("Worker/main", s.kernel);
    EXPECT_EQ("", Utils::ThreadNames::Instance().GetName(s.id)) << "unregistered after the body";

    // The kernel keeps 15 bytes; the registry the whole name.
    SeenInThread l = RunAndLook("AVeryLongThreadName");
    EXPECT_EQ("AVeryLongThreadName/main", l.registered);
    EXPECT_EQ("AVeryLongThread", l.kernel);

    // Nested creation builds a path.
    std::string inner;
    FnThread outer("Outer", [&inner](FnThread&) { inner = RunAndLook("Inner").registered; });
    outer.start();
    outer.Join();
    EXPECT_EQ("Inner/Outer/main", inner);

    // A creator without a registered name leaves the part after "/" empty.
    std::string orphan;
    std::thread([&orphan] { orphan = RunAndLook("Orphan").registered; }).join();
    EXPECT_EQ("Orphan/", orphan);
}

TEST(PlatformThread, MiscTexts)
{
    EXPECT_EQ("4242", Platform::ThreadIdToString(4242));
    EXPECT_EQ("OK", Platform::ToString(Platform::ThreadWaitResult::OK));
    EXPECT_EQ("Error", Platform::ToString(Platform::ThreadWaitResult::Error));
    EXPECT_EQ("Timeout", Platform::ToString(Platform::ThreadWaitResult::Timeout));
    EXPECT_THROW(Platform::ToString(static_cast<Platform::ThreadWaitResult>(7)), ESS::NoReturnException);
}

TEST(PlatformThreadDeathTest, EscapedExceptionHaltsWithItsText)
{
    EXPECT_EXIT({
        FnThread t("Thrower", [](FnThread&) { throw std::runtime_error("boom in body"); });
        t.start();
        t.Join();
    }, testing::ExitedWithCode(3),
       ::TestSupport::FatalText("Halt on unexpected exception at location Platform::Thread\n"
       "Exception type 'std::runtime_error' info 'boom in body'"));
}

TEST(PlatformThreadDeathTest, MisuseIsFatal)
{
    EXPECT_EXIT({
        FnThread t("Idle", [](FnThread&) {});
        t.getID();
    }, testing::ExitedWithCode(3), ::TestSupport::FatalText("m_id != 0"));

    // A stack below the system minimum cannot start: fatal, never a silent hang.
    EXPECT_EXIT({
        FnThread t("TinyStack", [](FnThread&) {}, 1);
        t.start();
    }, testing::ExitedWithCode(3),
        ::TestSupport::FatalText("Thread \"TinyStack/main\" failed to start: Invalid argument"));

    EXPECT_EXIT({
        FnThread t("SelfJoin", [](FnThread& self) { self.Join(); });
        t.start();
        t.Join();
    }, testing::ExitedWithCode(3),
        ::TestSupport::FatalText(
            "Thread \"SelfJoin/main\" cannot join itself \\(destroyed or joined on its own thread\\)"));
}

TEST(OsTryCatch, DescribesWhatEscapes)
{
    for (auto type : {Platform::enOsTCTRegular, Platform::enOsTCTAllWindows}) {
        int ran = 0;
        EXPECT_EQ(nullptr, Platform::OsTryCatchFn([&ran] { ++ran; }, type));
        EXPECT_EQ(1, ran);

        auto e = Platform::OsTryCatchFn([] { throw std::logic_error("bad"); }, type);
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(L"Exception type 'std::logic_error' info 'bad'", e->ToString());

        auto n = Platform::OsTryCatchFn([] { throw 42; }, type);
        ASSERT_NE(nullptr, n);
        EXPECT_EQ(L"Exception type 'int' info [no info]", n->ToString());

        auto ess = Platform::OsTryCatchFn([] { ESS_THROW_MSG(ESS::Exception, L"ess text"); }, type);
        ASSERT_NE(nullptr, ess);
        EXPECT_NE(std::wstring::npos, ess->ToString().find(L"ess text"));
    }

    // Nested guards: the inner one catches, the outer sees a normal return.
    auto outer = Platform::OsTryCatchFn([] {
        auto inner = Platform::OsTryCatchFn([] { throw std::runtime_error("x"); });
        EXPECT_NE(nullptr, inner);
    });
    EXPECT_EQ(nullptr, outer);
}

TEST(OsTryCatchDeathTest, UnknownCatchTypeIsFatal)
{
    EXPECT_EXIT(Platform::OsTryCatchFn([] {}, static_cast<Platform::OsTryCatchType>(5)),
                testing::ExitedWithCode(3),
                ::TestSupport::FatalText("\\( \\( catchType == enOsTCTRegular \\) \\|\\| "
                                         "\\( catchType == enOsTCTAllWindows \\) \\) && \"Incorrect catch type\""));
}

// The scheduler state letter of one of this process's threads ('R', 'S', ...).
static char TaskState(Platform::ThreadId tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(f, line);
    const size_t p = line.rfind(')');
    return p != std::string::npos && p + 2 < line.size() ? line[p + 2] : '?';
}

TEST(WaitThread, ByKernelId)
{
    EXPECT_EQ(Platform::ThreadWaitResult::Error, Platform::WaitThread(0, 0));
    EXPECT_EQ(Platform::ThreadWaitResult::Error, Platform::WaitThread(0x3ffffff0, 0));

    std::atomic<bool> release{false};
    std::atomic<Platform::ThreadId> id{0};
    std::thread t([&] {
        id = Platform::CurrentThreadId();
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (id == 0) std::this_thread::yield();
    EXPECT_EQ(Platform::ThreadWaitResult::Timeout, Platform::WaitThread(id, 0));
    EXPECT_EQ(Platform::ThreadWaitResult::Timeout, Platform::WaitThread(id, 20));

    // The thread ends during the wait, not before it: a thread's id vanishes as it ends,
    // and a wait that first finds no such thread rightly answers Error. So the releaser
    // waits until this thread sleeps, which it does only between the wait's probes (a
    // fixed delay lost this race on a loaded machine).
    const Platform::ThreadId self = Platform::CurrentThreadId();
    std::atomic<bool> waiting{false};
    std::thread releaser([&] {
        while (!waiting) std::this_thread::yield();
        while (TaskState(self) != 'S') std::this_thread::sleep_for(std::chrono::milliseconds(1));
        release = true;
    });
    waiting = true;
    EXPECT_EQ(Platform::ThreadWaitResult::OK, Platform::WaitThread(id, -1));
    releaser.join();
    t.join();
}
