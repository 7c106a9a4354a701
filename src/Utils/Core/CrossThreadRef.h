#pragma once
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "Utils/Core/AnyValueHolder.h"
#include "Utils/Core/IBasicInterface.h"
#include "Utils/Core/LockGuard.h"
#include "Utils/Core/ThreadContextChecker.h"

namespace Utils::CtRefImpl {

// Hands a function to the host thread's loop, which runs it there later.
using PostFn = boost::function<void(const boost::function<void()>&)>;

// A destruction listener: fn gets the host's destroy result. parent identifies the
// registrant, so that it can drop its listeners at once (RemoveByParent).
struct NotifyItem
{
    IBasicInterface* parent = nullptr;
    boost::function<void(const AnyValueHolder&)> fn;
};

// The host side of cross-thread references, shared by the host and every reference.
// Any thread unless noted; one recursive lock serialises the operations.
class IHost : public IBasicInterface
{
public:
    // Posts fn (not empty: fatal "f") to the host thread: false once the host is destroyed.
    virtual bool PutMsg(const boost::function<void()>& fn) = 0;
    virtual bool Alive() const = 0;
    // Alive without the lock; host thread only (fatal elsewhere).
    virtual bool AliveSafe() const = 0;
    virtual LockGuard Lock() = 0;
    // The value given at destruction; fatal "!Alive()" while alive.
    virtual AnyValueHolder DestroyResult() const = 0;
    // Listeners run at destruction, in registration order, on the host thread; one added
    // after destruction runs at once with the stored result. All must be removed before
    // the host's last owner goes (fatal "m_notifyList.empty()").
    virtual void AddNotify(const NotifyItem& item) = 0;
    virtual void RemoveByParent(IBasicInterface* parent) = 0;  // fatal "pParent" for null
};

// A copyable handle on a function that always runs on its host's thread, whichever
// thread posts it, and never after the host has been destroyed (a post then returns
// false and runs nothing). Copies share one body; when the last copy goes, the release
// function given at creation (if any) is posted to the host thread.
// A default-constructed reference is empty: posting it calls the empty-reference handler
// when one is set, else it is fatal ("No handler, access to empty ref").
// Post and the const operations may be called from any thread.
class CrossThreadRef : public IVirtualDestroy
{
public:
    using Fn = boost::function<void()>;
    using EmptyHandler = boost::function<void(const CrossThreadRef&)>;

    CrossThreadRef() = default;
    CrossThreadRef(const CrossThreadRef&) = default;
    CrossThreadRef& operator=(const CrossThreadRef&) = default;
    ~CrossThreadRef() override = default;

    // Shared by the copies made afterwards. An empty handler is fatal ("fn") when used.
    void SetEmptyHandler(const EmptyHandler& handler);

    // True when the function was handed to a live host.
    bool Post() const;
    // False when the reference has a body; else runs the empty-reference handler and
    // returns true (fatal without one).
    bool CheckIfEmpty() const;
    IHost& GetHost() const;

    class Body;

private:
    friend class CrossThreadRefHostBase;
    explicit CrossThreadRef(const boost::shared_ptr<Body>& body) : m_body(body) {}

    boost::shared_ptr<Body> m_body;
    boost::shared_ptr<EmptyHandler> m_emptyHandler;
};

// Host of cross-thread references, bound to the thread that creates it; references
// post through the given post function. The owner calls DoDestroy on the host thread
// before releasing the host (fatal otherwise): from then on nothing posted through its
// references runs, also what was posted but had not run yet.
class CrossThreadRefHostBase : boost::noncopyable
{
public:
    // post must not be empty (fatal "fn"); it is called with the host's lock held.
    explicit CrossThreadRefHostBase(const PostFn& post);
    ~CrossThreadRefHostBase();

    // Host thread only. onRelease, when set, runs on the host thread once the last copy
    // of the reference is gone (unless the host is destroyed by then).
    CrossThreadRef MakeRef(const CrossThreadRef::Fn& fn,
                           const CrossThreadRef::Fn& onRelease = CrossThreadRef::Fn());
    // Host thread only; once (fatal "m_body" the second time). Listeners get result.
    void DoDestroy(const AnyValueHolder& result = AnyValueHolder());
    bool Destroyed() const { return !m_body; }

    class Body;

private:
    void ValidateState() const;

    ThreadContextChecker m_checker;
    boost::shared_ptr<Body> m_body;
};

// Hosts over a particular kind of thread loop. CrossThreadRefHostEx<1> posts through a
// message thread's wait loop (UtilsHL/CrossThreadRefHost.h).
template<int Kind>
class CrossThreadRefHostEx;

} // namespace Utils::CtRefImpl
