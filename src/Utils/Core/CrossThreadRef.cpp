/*
 * Lets any thread post a fixed function to a host's thread, and turns such posts into no-ops once
 * the host is destroyed. The host and its references share one host body, whose mutex guards the
 * post function, the listeners and the destroy result. Post hands a wrapper to that post function,
 * and the wrapper checks on the host thread that the host still lives before it calls the target.
 * DoDestroy must run on the host thread before the host object goes; references may stay behind
 * and then find a dead host.
 */
#include "Utils/Core/CrossThreadRef.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/make_shared.hpp>

#include "ESS/Assert.h"
#include "Platform/Base/ThreadId.h"

// A fatal check reporting a fixed text, where the C++ condition would read worse.
#define CTREF_ASSERT_TEXT(cond, text) \
    ((cond) ? (void)0 : ::ESS::FailAssertionExpr((text), __PRETTY_FUNCTION__, __FILE__, __LINE__))

namespace Utils::CtRefImpl {


// ---------------------------------------------------------------------------

class CrossThreadRefHostBase::Body : public IHost, boost::noncopyable
{
public:
    // The constructing thread becomes the host thread: AliveSafe and Destroy assert that they run
    // on it.
    explicit Body(const PostFn& fn) : m_fn(fn), m_threadId(Platform::CurrentThreadId())
    {
        ESS_ASSERT(fn);
    }

    // Destroy empties m_fn but leaves the listener list as it is, so the entries must have gone
    // through RemoveByParent by now.
    ~Body() override
    {
        ESS_ASSERT(!m_fn);
        ESS_ASSERT(m_notifyList.empty());
    }

    bool PutMsg(const boost::function<void()>& f) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        ESS_ASSERT(f);
        if (!m_fn) return false;
        // Called under the lock, so Destroy can't finish in the middle of a post. True means
        // handed over, not yet run.
        m_fn(f);
        return true;
    }

    bool Alive() const override
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return !m_fn.empty();
    }

    bool AliveSafe() const override
    {
        ESS_ASSERT(m_threadId == Platform::CurrentThreadId());
        // Only the host thread writes m_fn, so its own read needs no lock.
        return !m_fn.empty();
    }

    LockGuard Lock() override { return LockGuard(m_mutex); }

    AnyValueHolder DestroyResult() const override
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // Alive locks the same mutex again, which works only because it is recursive.
        ESS_ASSERT(!Alive());
        return m_result;
    }

    // On a live host the listener is stored and called later by Destroy. On a dead one it is not
    // stored but called at once, on the caller's thread and under the lock.
    void AddNotify(const NotifyItem& item) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (m_fn) {
            m_notifyList.push_back(item);
            return;
        }
        if (item.fn) item.fn(m_result);
    }

    void RemoveByParent(IBasicInterface* pParent) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        ESS_ASSERT(pParent);
        m_notifyList.erase(std::remove_if(m_notifyList.begin(), m_notifyList.end(),
                                          [pParent](const NotifyItem& i) { return i.parent == pParent; }),
                           m_notifyList.end());
    }

    void Destroy(const AnyValueHolder& result)
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        ESS_ASSERT(m_threadId == Platform::CurrentThreadId());
        ESS_ASSERT(m_fn);
        // Cleared before the listeners run, so inside them Alive is false, PutMsg refuses, and
        // DestroyResult passes its assertion.
        m_fn.clear();
        m_result = result;
        // A listener may remove listeners (the lock is recursive): walk a copy.
        const std::vector<NotifyItem> items = m_notifyList;
        for (const NotifyItem& i : items)
            if (i.fn) i.fn(m_result);
    }

    void AssertDestroyed() const
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        ESS_ASSERT(!m_fn);
    }

private:
    mutable std::recursive_mutex m_mutex;
    PostFn m_fn;
    std::vector<NotifyItem> m_notifyList;
    const Platform::ThreadId m_threadId;
    AnyValueHolder m_result;
};

// ---------------------------------------------------------------------------

namespace {

// Kept apart from the reference's body so that a queued call can hold this alone. Holding the body
// would delay its destructor, and with it the release function.
struct DataStore
{
    CrossThreadRef::Fn fn;
    boost::shared_ptr<IHost> host;
};

} // namespace

class CrossThreadRef::Body : public IBasicInterface, boost::noncopyable
{
public:
    Body(const Fn& fn, const boost::shared_ptr<IHost>& host, const Fn& onRelease)
        : m_store(boost::make_shared<DataStore>(DataStore{fn, host})), m_release(onRelease)
    {
    }

    // Runs on whichever thread drops the last share. The posted function therefore captures host
    // and release by value and never touches this body.
    ~Body() override
    {
        const boost::shared_ptr<IHost> host = m_store->host;
        if (m_release) {
            Fn release = m_release;
            // Like every posted function, it stays quiet once the host is gone.
            host->PutMsg([host, release] {
                if (host->AliveSafe()) release();
            });
        }
        host->RemoveByParent(this);
    }

    const boost::shared_ptr<DataStore>& Store() const { return m_store; }

private:
    boost::shared_ptr<DataStore> m_store;
    Fn m_release;
};

void CrossThreadRef::SetEmptyHandler(const EmptyHandler& handler)
{
    m_emptyHandler = boost::make_shared<EmptyHandler>(handler);
}

bool CrossThreadRef::Post() const
{
    if (CheckIfEmpty()) return false;
    const boost::shared_ptr<DataStore> store = m_body->Store();
    // The host may be destroyed between posting and running, so a successful PutMsg isn't enough
    // and the wrapper checks again. The captured store keeps fn and host alive even if the
    // reference is dropped meanwhile.
    return store->host->PutMsg([store] {
        if (store->host->AliveSafe()) store->fn();
    });
}

// An empty reference calls its handler and gives true, which makes Post return false; without a
// handler it is fatal.
bool CrossThreadRef::CheckIfEmpty() const
{
    if (m_body) return false;
    CTREF_ASSERT_TEXT(m_emptyHandler, "No handler, access to empty ref");
    const EmptyHandler& fn = *m_emptyHandler;
    ESS_ASSERT(fn);
    fn(*this);
    return true;
}

IHost& CrossThreadRef::GetHost() const
{
    CTREF_ASSERT_TEXT(m_body && m_body->Store()->host, "px != 0");
    return *m_body->Store()->host;
}

// ---------------------------------------------------------------------------

CrossThreadRefHostBase::CrossThreadRefHostBase(const PostFn& fn)
{
    ESS_ASSERT(fn);
    m_body = boost::make_shared<Body>(fn);
}

CrossThreadRefHostBase::~CrossThreadRefHostBase()
{
    // References may outlive the host: a live body would keep posting to a loop that is
    // going away, so a host released without DoDestroy is fatal here, not later.
    if (m_body) m_body->AssertDestroyed();
}

void CrossThreadRefHostBase::ValidateState() const { ESS_ASSERT(!Destroyed()); }

CrossThreadRef CrossThreadRefHostBase::MakeRef(const CrossThreadRef::Fn& fn, const CrossThreadRef::Fn& onRelease)
{
    m_checker.Assert();
    ValidateState();
    ESS_ASSERT(fn);
    // The reference shares ownership of the host body, so a later Post still has a valid object to
    // ask after the host has gone.
    const boost::shared_ptr<IHost> host = m_body;
    ESS_ASSERT(host);
    return CrossThreadRef(boost::make_shared<CrossThreadRef::Body>(fn, host, onRelease));
}

void CrossThreadRefHostBase::DoDestroy(const AnyValueHolder& result)
{
    ESS_ASSERT(m_body);
    m_body->Destroy(result);
    // Drops only the host's own share, after the listeners have run. A second DoDestroy then fails
    // the assertion on m_body.
    m_body.reset();
}

} // namespace Utils::CtRefImpl
