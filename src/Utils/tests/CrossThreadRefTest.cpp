/*
 * Exercises references that let any thread post a function to the thread of their host, and the
 * asynchronous wait that reports through such a reference. HostThread plays the host's side: it
 * makes, uses and destroys the host inside Sync calls on one background thread. Posted work runs
 * later on that thread, so the tests call an empty Sync as a flush before they check a count. Once
 * the host is destroyed, posts and releases no longer run anything, and listeners receive the
 * destroy result. The waits at the end follow the same path, with a worker of their own in front
 * of it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Platform/Linux/Handles.h"
#include "Platform/Base/ThreadId.h"
#include "Utils/AsyncPlatformWaitable.h"
#include "Utils/BackgroundThread.h"
#include "Utils/Core/CrossThreadRef.h"
#include "Utils/Core/MutexedQueue.h"
#include "Utils/Core/ThreadNames.h"
#include "TestSupport/Fatal.h"
#include "TestSupport/FatalAssertion.h"
#include "TestSupport/ThreadsafeDeathTests.h"

namespace {

// Death tests re-execute the binary instead of forking a process that may hold threads.
using Utils::AnyValueHolder;
using Utils::CtRefImpl::CrossThreadRef;
using Utils::CtRefImpl::CrossThreadRefHostBase;
using Utils::CtRefImpl::NotifyItem;
using Fn = boost::function<void()>;

constexpr unsigned Patience = 10000;  // ms; only a hang reaches it

// A host living on a background thread, which plays the host's loop.
struct HostThread
{
    std::unique_ptr<Utils::IWorkerThread> worker = Utils::CreateBackgroundThread("CtRefHost");
    std::unique_ptr<CrossThreadRefHostBase> host;
    Platform::ThreadId id = 0;

    HostThread()
    {
        // The host belongs to the thread that creates it, so it has to be made on the worker. Its
        // post function keeps a plain pointer to the worker, which therefore must outlive the
        // host.
        Sync([this] {
            id = Platform::CurrentThreadId();
            Utils::IWorkerThread* w = worker.get();
            host = std::make_unique<CrossThreadRefHostBase>([w](const Fn& f) { w->Exec(f); });
        });
    }
    ~HostThread()
    {
        // A host must be told DoDestroy before it is released, and both must happen on its own
        // thread. A second DoDestroy is fatal, so Destroyed() is asked first, as a test may have
        // called Destroy already. The worker goes last because the host posts through it.
        Sync([this] {
            if (!host->Destroyed()) host->DoDestroy();
            host.reset();
        });
        worker.reset();
    }
    // Also flushes: everything posted before has run when it returns.
    void Sync(const Fn& fn) { ASSERT_TRUE(worker->ExecSync(fn, 0xFFFFFFFFu)); }
    // Goes through Sync because the host refuses to make references on another thread. Filling r
    // by reference works since Sync waits for the function to finish.
    CrossThreadRef MakeRef(const Fn& fn, const Fn& onRelease = Fn())
    {
        CrossThreadRef r;
        Sync([&] { r = host->MakeRef(fn, onRelease); });
        return r;
    }
    // Ends the host's life but leaves the host object in place. Existing references can still be
    // asked for Alive() and DestroyResult().
    void Destroy(const AnyValueHolder& result = AnyValueHolder())
    {
        Sync([&] { host->DoDestroy(result); });
    }
};

// Records on which threads a callback ran.
struct Calls
{
    Utils::MutexedQueue<Platform::ThreadId> threads;
    std::atomic<int> count{0};
    // The returned function captures this, so the Calls object has to stay alive until the last
    // run.
    Fn Record()
    {
        return [this] {
            // Counted before the id is queued, so whoever takes an id from threads already sees
            // that call in count.
            ++count;
            threads.Put(Platform::CurrentThreadId());
        };
    }
};

} // namespace

TEST(CrossThreadRef, PostedFunctionRunsOnHostThreadFromAnyThread)
{
    HostThread h;
    Calls calls;
    CrossThreadRef ref = h.MakeRef(calls.Record());

    std::vector<std::thread> posters;
    std::atomic<int> accepted{0};
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([ref, &accepted] {  // each poster has its own copy
            for (int i = 0; i < 100; ++i) accepted += ref.Post() ? 1 : 0;
        });
    for (auto& t : posters) t.join();
    // All posters have ended, so their 400 items are in the queue ahead of this one and have run
    // when it returns.
    h.Sync([] {});

    EXPECT_EQ(400, accepted.load());
    EXPECT_EQ(400, calls.count.load());
    while (auto id = calls.threads.Get(0)) EXPECT_EQ(h.id, *id);
}

TEST(CrossThreadRef, NothingRunsOnceTheHostIsDestroyed)
{
    HostThread h;
    Calls calls;
    CrossThreadRef ref = h.MakeRef(calls.Record());

    // Queued on the host thread before the destruction, run after it: skipped.
    bool postedBefore = false;
    h.Sync([&] {
        postedBefore = ref.Post();
        EXPECT_TRUE(ref.GetHost().AliveSafe());
        h.host->DoDestroy(AnyValueHolder::Make(42));
        EXPECT_FALSE(ref.GetHost().AliveSafe());
    });
    // True means queued, not run: the post made just before DoDestroy was accepted, yet its
    // function is skipped. After the destruction a post is refused outright.
    EXPECT_TRUE(postedBefore);
    EXPECT_FALSE(ref.Post());
    h.Sync([] {});
    EXPECT_EQ(0, calls.count.load());

    // Alive() may be asked from this thread. AliveSafe() is tied to the host thread, the one on
    // which the destruction happens, and is fatal elsewhere.
    EXPECT_FALSE(ref.GetHost().Alive());
    const AnyValueHolder result = ref.GetHost().DestroyResult();
    ASSERT_NE(nullptr, result.Get<int>());
    EXPECT_EQ(42, *result.Get<int>());
    // Asking for a type other than the stored one gives a null pointer, not a conversion.
    EXPECT_EQ(nullptr, result.Get<std::string>());
}

TEST(CrossThreadRef, ReleaseRunsOnHostThreadWhenTheLastCopyGoes)
{
    HostThread h;
    Calls released;
    // Both copies are held by pointer so that the test decides when, and on which thread, each one
    // dies.
    auto ref = std::make_unique<CrossThreadRef>(h.MakeRef([] {}, released.Record()));
    auto copy = std::make_unique<CrossThreadRef>(*ref);

    ref.reset();
    h.Sync([] {});
    EXPECT_EQ(0, released.count.load());

    std::thread([&] { copy.reset(); }).join();  // the last copy dies on a foreign thread
    h.Sync([] {});
    EXPECT_EQ(1, released.count.load());
    EXPECT_EQ(h.id, *released.threads.Get(0));

    // After the host's destruction a release has nowhere to run.
    CrossThreadRef late = h.MakeRef([] {}, released.Record());
    h.Destroy();
    // Dropping the last copy would normally post the release function. The host is gone, so the
    // count stays at the 1 from above.
    late = CrossThreadRef();
    h.Sync([] {});
    EXPECT_EQ(1, released.count.load());
}

TEST(CrossThreadRef, DestroyListenersGetTheResultInOrder)
{
    HostThread h;
    CrossThreadRef ref = h.MakeRef([] {});
    Utils::CtRefImpl::IHost& host = ref.GetHost();

    // A parent serves only as an identity: RemoveByParent drops the listeners registered under
    // that address, so removing p2 takes out b and leaves a and c in their order.
    struct Parent : Utils::IBasicInterface {} p1, p2;
    std::vector<std::string> got;  // host thread during Destroy, then this thread
    auto listener = [&got](const char* name) {
        return [&got, name](const AnyValueHolder& r) { got.push_back(std::string(name) + *r.Get<std::string>()); };
    };
    host.AddNotify(NotifyItem{&p1, listener("a:")});
    host.AddNotify(NotifyItem{&p2, listener("b:")});
    host.AddNotify(NotifyItem{&p1, listener("c:")});
    host.RemoveByParent(&p2);

    h.Destroy(AnyValueHolder::Make(std::string("done")));
    EXPECT_EQ((std::vector<std::string>{"a:done", "c:done"}), got);

    // The stored result is handed over inside AddNotify itself. The listener is not kept, which is
    // why p2 needs no second removal, whereas a and c stay listed after their call and have to be
    // removed below.
    host.AddNotify(NotifyItem{&p2, listener("late:")});  // answered at once
    EXPECT_EQ("late:done", got.back());

    host.RemoveByParent(&p1);  // the body may only die without listeners
}

TEST(CrossThreadRef, EmptyReferenceCallsItsHandler)
{
    CrossThreadRef ref;
    std::vector<const CrossThreadRef*> seen;
    ref.SetEmptyHandler([&seen](const CrossThreadRef& r) { seen.push_back(&r); });
    CrossThreadRef copy = ref;  // copies share the handler

    EXPECT_FALSE(ref.Post());
    EXPECT_FALSE(copy.Post());
    // The handler runs once per Post and gets the very reference that was used, so the two
    // addresses differ although the handler is shared.
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(&ref, seen[0]);
    EXPECT_EQ(&copy, seen[1]);
}

// Misuse ends the process with its assertion text.
TEST(CrossThreadRefDeathTest, MisuseIsFatal)
{
    // A short expression ("fn", "f") fails in many places: those cases also name the
    // file and function whose assertion must stop the child.
    struct Case
    {
        const char* name;
        std::function<void()> fn;
        const char* regex;
        // Null means that the message text alone is checked.
        const char* file = nullptr;
        const char* function = nullptr;
    };
    // The post function drops what it is given. That is enough here, since none of the cases
    // depends on a posted item being run. The host belongs to the thread that calls this.
    auto queueingHost = [] {
        return std::make_unique<CrossThreadRefHostBase>([](const Fn&) {});
    };
    const std::vector<Case> cases{
        {"empty ref without handler", [] { CrossThreadRef().Post(); }, "No handler, access to empty ref"},
        {"empty handler function",
         [] {
             CrossThreadRef r;
             r.SetEmptyHandler(CrossThreadRef::EmptyHandler());
             r.Post();
         },
         "fn", "CrossThreadRef.cpp", "CheckIfEmpty"},
        {"empty post function", [] { CrossThreadRefHostBase h{Utils::CtRefImpl::PostFn()}; }, "fn",
         "CrossThreadRef.cpp", "CrossThreadRefHostBase"},
        {"host released without DoDestroy", [&] { queueingHost(); }, "!m_fn"},
        {"DoDestroy twice",
         [&] {
             auto h = queueingHost();
             h->DoDestroy();
             h->DoDestroy();
         },
         "m_body"},
        {"MakeRef after destruction",
         [&] {
             auto h = queueingHost();
             h->DoDestroy();
             h->MakeRef([] {});
         },
         "!Destroyed\\(\\)"},
        {"MakeRef off the host thread",
         [&] {
             auto h = queueingHost();
             // The join keeps h alive during the call. The owner standing idle makes no
             // difference: the thread's identity is what counts.
             std::thread([&] { h->MakeRef([] {}); }).join();
         },
         "Current\\(\\)"},
        {"AliveSafe off the host thread",
         [&] {
             auto h = queueingHost();
             CrossThreadRef r = h->MakeRef([] {});
             std::thread([&] { r.GetHost().AliveSafe(); }).join();
         },
         "m_threadId == Platform::CurrentThreadId\\(\\)"},
        {"destroy result while alive",
         [&] {
             auto h = queueingHost();
             h->MakeRef([] {}).GetHost().DestroyResult();
         },
         "!Alive\\(\\)"},
        {"listener left behind",
         [&] {
             struct P : Utils::IBasicInterface {} p;
             auto h = queueingHost();
             {
                 // r still refers to the host's body when h goes, so the check for leftover
                 // listeners comes when r dies at the closing brace. p is declared outside and
                 // outlives it.
                 CrossThreadRef r = h->MakeRef([] {});
                 r.GetHost().AddNotify(NotifyItem{&p, [](const AnyValueHolder&) {}});
                 h->DoDestroy();
                 h.reset();
             }
         },
         "m_notifyList.empty\\(\\)"},
        {"post of an empty function",
         [&] {
             auto h = queueingHost();
             // The queue drops everything, so the failure has to come from PutMsg at the time of
             // posting and not from a later run.
             h->MakeRef([] {}).GetHost().PutMsg(Fn());
         },
         "f", "CrossThreadRef.cpp", "PutMsg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file)
            EXPECT_EXIT(c.fn(), testing::ExitedWithCode(3), ::TestSupport::FatalAssertion(c.regex, c.file, c.function));
        else
            EXPECT_EXIT(c.fn(), testing::ExitedWithCode(3), ::TestSupport::FatalText(c.regex));
    }
}

// ---------------------------------------------------------------------------

namespace {

// An eventfd: a breakable waitable over it ends when Signal is called.
struct EventSource
{
    int fd = ::eventfd(0, EFD_CLOEXEC);
    std::unique_ptr<Platform::IBreakingWaitable> MakeWaitable()
    {
        // The waitable gets a duplicate so that each side can close its own descriptor. Both refer
        // to the same counter, so a write through fd ends a wait on the duplicate.
        return std::make_unique<Linux::Waitable>(Linux::FdHandle(::dup(fd)));
    }
    void Signal()
    {
        // An eventfd takes an 8-byte integer and adds it to its counter; above 0 the descriptor is
        // readable, so a signal sent before the wait begins is not lost.
        const uint64_t one = 1;
        EXPECT_EQ(ssize_t(sizeof one), ::write(fd, &one, sizeof one));
    }
    ~EventSource() { ::close(fd); }
};

// A waitable that cannot be broken: records the slices it was asked for.
class PollWaitable : public Platform::IBreakingWaitable
{
public:
    PollWaitable(std::atomic<bool>& signalled, std::vector<int>& slices, std::atomic<int>& breaks)
        : m_signalled(signalled), m_slices(slices), m_breaks(breaks)
    {
    }
    bool Wait(int timeoutMs) override
    {
        m_slices.push_back(timeoutMs);  // worker thread only
        if (m_signalled.load()) return true;
        // Sleeps 1 ms instead of the whole slice to keep the tests quick, then looks again so that
        // a signal during the sleep counts at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return m_signalled.load();
    }
    void Break() override { ++m_breaks; }
    // Makes the waiter rely on short slices and its stop flag. Break above only counts its calls,
    // which the tests expect to stay at 0.
    bool CanBreak() const override { return false; }

private:
    std::atomic<bool>& m_signalled;
    // References, because the waitable is handed over and dies with the wait, while the test reads
    // the results later. slices has no lock, so it may be read only after the worker has ended.
    std::vector<int>& m_slices;
    std::atomic<int>& m_breaks;
};

Utils::AsyncWaitableSetup SetupFor(const CrossThreadRef& callback, int pollMs = 300, bool keep = false)
{
    Utils::AsyncWaitableSetup s;
    s.callback = callback;
    s.pollIntervalMs = pollMs;
    s.keepWaitOnDestroy = keep;
    return s;
}

} // namespace

// A wait on an event whose callback the host thread runs.
struct WaitOnEvent
{
    HostThread h;
    Calls calls;
    EventSource ev;
    // Declared last on purpose: its initializer uses h, calls and ev, and it is destroyed before
    // them, so the worker has ended by the time they go.
    std::unique_ptr<Utils::IVirtualDestroy> wait =
        Utils::CreateAsyncPlatformWaitable(ev.MakeWaitable(), SetupFor(h.MakeRef(calls.Record())));
};

TEST(AsyncPlatformWaitable, SignalRunsTheCallbackOnceOnTheHostThread)
{
    WaitOnEvent w;
    w.ev.Signal();
    const auto ranOn = w.calls.threads.Get(Patience);
    ASSERT_TRUE(ranOn);
    EXPECT_EQ(w.h.id, *ranOn);
    // Resetting the wait ends its worker and the Sync flushes the host's queue, so a second
    // callback could not be missed by the count.
    w.wait.reset();
    w.h.Sync([] {});
    EXPECT_EQ(1, w.calls.count.load());
}

TEST(AsyncPlatformWaitable, DestructionBreaksAnEndlessWaitWithoutCallback)
{
    WaitOnEvent w;  // never signalled
    w.wait.reset();  // returns only once the worker has ended
    // A broken wait is not a signal. The flush shows that no callback was left in the queue
    // either.
    w.h.Sync([] {});
    EXPECT_EQ(0, w.calls.count.load());
}

TEST(AsyncPlatformWaitable, SignalAfterHostDestructionRunsNothing)
{
    WaitOnEvent w;
    // Only the host goes; the wait carries on. Whatever ends it afterwards, its callback can no
    // longer run.
    w.h.Destroy();
    w.ev.Signal();
    w.wait.reset();
    w.h.Sync([] {});
    EXPECT_EQ(0, w.calls.count.load());
}

TEST(AsyncPlatformWaitable, UnbreakableWaitPollsInSlicesAndStopsOnDestruction)
{
    HostThread h;
    Calls calls;
    std::atomic<bool> signalled{false};
    std::atomic<int> breaks{0};

    {   // signalled: one callback; every slice has the set-up's interval
        std::vector<int> slices;
        auto wait = Utils::CreateAsyncPlatformWaitable(std::make_unique<PollWaitable>(signalled, slices, breaks),
                                                       SetupFor(h.MakeRef(calls.Record()), 7));
        signalled = true;
        ASSERT_TRUE(calls.threads.Get(Patience));
        // Ends the worker, after which slices can be read without a lock.
        wait.reset();
        ASSERT_FALSE(slices.empty());
        for (int s : slices) EXPECT_EQ(7, s);
    }
    {   // never signalled: the stop flag ends the worker, no break is asked for
        signalled = false;
        std::vector<int> slices;
        auto wait = Utils::CreateAsyncPlatformWaitable(std::make_unique<PollWaitable>(signalled, slices, breaks),
                                                       SetupFor(h.MakeRef(calls.Record()), 5));
        // Each Wait returns after its slice, which lets the worker notice the stop flag; without
        // that this call would hang, as nothing sets signalled.
        wait.reset();
    }
    h.Sync([] {});
    // Covers both blocks: the 1 comes from the signalled wait, and the stopped one added nothing.
    EXPECT_EQ(1, calls.count.load());
    EXPECT_EQ(0, breaks.load());
}

TEST(AsyncPlatformWaitable, KeptWaitMakesDestructionWaitForTheSignal)
{
    HostThread h;
    Calls calls;
    EventSource ev;
    std::atomic<bool> signalled{false};
    auto wait = Utils::CreateAsyncPlatformWaitable(ev.MakeWaitable(),
                                                   SetupFor(h.MakeRef(calls.Record()), 300, true));
    std::thread signaller([&] {
        // Gives the reset below time to begin, so that the signal arrives while the destructor is
        // already waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Set before Signal, so a wait ended by that signal is sure to find the flag true.
        signalled = true;
        ev.Signal();
    });
    wait.reset();
    EXPECT_TRUE(signalled.load());  // a break would have ended the wait before the signal
    signaller.join();
    h.Sync([] {});
    EXPECT_EQ(0, calls.count.load());  // destruction had begun: no callback
}

TEST(AsyncPlatformWaitable, WorkerIsNamedAfterTheSetup)
{
    HostThread h;
    for (const std::string& name : {std::string(), std::string("ParentWatch")}) {
        std::atomic<bool> signalled{true};
        std::atomic<int> breaks{0};
        std::vector<int> slices;
        Utils::MutexedQueue<std::string> names;
        CrossThreadRef ref = h.MakeRef([] {});
        Utils::AsyncWaitableSetup s = SetupFor(ref);
        s.threadName = name;

        struct Named : PollWaitable
        {
            using PollWaitable::PollWaitable;
            Utils::MutexedQueue<std::string>* names = nullptr;
            bool Wait(int ms) override
            {
                // Wait runs on the worker, so the current thread's registered name is the one
                // under test.
                names->Put(Utils::ThreadNames::Instance().GetName(Platform::CurrentThreadId()));
                return PollWaitable::Wait(ms);
            }
        };
        auto w = std::make_unique<Named>(signalled, slices, breaks);
        // Set before the waitable is handed over, since the worker may call Wait as soon as it
        // starts.
        w->names = &names;
        auto wait = Utils::CreateAsyncPlatformWaitable(std::move(w), s);
        const auto got = names.Get(Patience);
        ASSERT_TRUE(got);
        // rfind with position 0 can match only at the very start, which makes this a prefix test.
        // An empty name must give "AsyncWaitable/", a given one "ParentWatch/"; what follows the
        // slash is left open.
        EXPECT_EQ(0u, got->rfind((name.empty() ? "AsyncWaitable" : name) + "/", 0)) << *got;
    }
}

TEST(AsyncPlatformWaitableDeathTest, BadSetupIsFatal)
{
    EXPECT_EXIT(Utils::CreateAsyncPlatformWaitable(nullptr, Utils::AsyncWaitableSetup()),
                testing::ExitedWithCode(3), ::TestSupport::FatalText("m_waitable"));
    // The callback is an empty reference as well, but the expected text shows that the interval of
    // 0 is refused before the callback is used.
    EXPECT_EXIT(
        {
            std::atomic<bool> signalled{false};
            std::atomic<int> breaks{0};
            std::vector<int> slices;
            Utils::CreateAsyncPlatformWaitable(std::make_unique<PollWaitable>(signalled, slices, breaks),
                                               SetupFor(CrossThreadRef(), 0));
        },
        testing::ExitedWithCode(3), ::TestSupport::FatalText("m_pollIntervalMs > 0"));
}
