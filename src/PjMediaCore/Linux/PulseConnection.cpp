/*
 * Keeps one PulseAudio client context running on its own threaded mainloop and offers blocking
 * calls with a deadline beside callback-based ones. A blocking call goes through Run: the request
 * starts under the loop lock, the caller sleeps on m_waitCv without it, and a callback fills a
 * Waiter on the caller's stack. Blocking calls need a successful Connect first and must stay off
 * the loop thread. The asynchronous calls take no lock, so their caller must hold the loop lock or
 * be on the loop thread. One silent server makes blocking calls fail fast on every connection in
 * the process, through g_stalled.
 */
#include "PjMediaCore/Linux/PulseConnection.h"

#include <atomic>
#include <chrono>

#include "ESS/Assert.h"

namespace PjMediaCore {

namespace {

// Read once at the start of a wait, so a change affects later waits and not one in progress.
// Connect can wait twice, for the context and for the subscription: up to 2 x 700 = 1400 ms by
// default.
std::atomic<unsigned> g_deadlineMs{700};
// Connections whose server went silent for a deadline and has not answered since.
std::atomic<int> g_stalled{0};

// A property the stream lacks gets no entry in the map, so a failed lookup means absent, not
// empty.
void CopyProps(pa_proplist* p, std::map<std::string, std::string>& out)
{
    for (const char* key : {PA_PROP_APPLICATION_PROCESS_ID, PA_PROP_MEDIA_ROLE, PA_PROP_MEDIA_NAME,
                            "halvox.ducking"}) {
        const char* v = p ? pa_proplist_gets(p, key) : nullptr;
        if (v) out[key] = v;
    }
}

// Strings are copied because libpulse keeps the info struct valid only during the callback. A sink
// without a description shows its name instead.
PulseDeviceInfo FromSink(const pa_sink_info* i)
{
    PulseDeviceInfo d;
    d.index = i->index;
    d.name = i->name ? i->name : "";
    d.description = i->description ? i->description : d.name;
    return d;
}

PulseDeviceInfo FromSource(const pa_source_info* i)
{
    PulseDeviceInfo d;
    d.index = i->index;
    d.name = i->name ? i->name : "";
    d.description = i->description ? i->description : d.name;
    // A real input has no sink to monitor and carries PA_INVALID_INDEX here.
    d.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
    return d;
}

PulseStreamInfo FromSinkInput(const pa_sink_input_info* i)
{
    PulseStreamInfo s;
    s.index = i->index;
    // For a sink input the device is a sink index; FromSourceOutput stores a source index in the
    // same field, so the number means nothing without the stream's direction.
    s.device = i->sink;
    s.volume = i->volume;
    s.mute = i->mute != 0;
    CopyProps(i->proplist, s.props);
    return s;
}

PulseStreamInfo FromSourceOutput(const pa_source_output_info* i)
{
    PulseStreamInfo s;
    s.index = i->index;
    s.device = i->source;
    s.volume = i->volume;
    s.mute = i->mute != 0;
    CopyProps(i->proplist, s.props);
    return s;
}

// The callback data of one asynchronous request; deleted by its last callback.
template<class T>
struct AsyncReq
{
    std::function<void(const T*)> fn;
    // Tells the end after an entry from an end without one, so fn isn't called a second time with
    // null.
    bool called = false;
};

// The callback of an info request answered once: the first entry, or null when none.
template<class TOut, class TIn, TOut (*Convert)(const TIn*)>
void AnswerOnce(pa_context*, const TIn* i, int eol, void* ud)
{
    auto* r = static_cast<AsyncReq<TOut>*>(ud);
    // eol is 0 for an entry, positive at the end and negative on failure. A found index gives two
    // calls: eol 0 runs fn with the entry, eol 1 deletes r. An unknown index gives one call with
    // eol -1: fn gets null, then r is deleted.
    if (!eol) {
        // The converted value lives on this stack frame: fn must copy what it wants to keep.
        TOut v = Convert(i);
        r->called = true;
        r->fn(&v);
        return;
    }
    if (!r->called) r->fn(nullptr);
    delete r;
}

// Hands a started request over to libpulse; a request it refused is answered null at once.
template<class T>
void Issued(pa_operation* op, AsyncReq<T>* req)
{
    // No callback will come for a refused request, so req still belongs to us and is freed here.
    if (!op) {
        req->fn(nullptr);
        delete req;
        return;
    }
    // Drops our reference only; the context holds its own until the operation ends.
    pa_operation_unref(op);
}

// Gathers entries across callbacks, as libpulse delivers a list one entry at a time.
template<class T>
struct AsyncList
{
    std::function<void(const std::vector<T>&)> fn;
    std::vector<T> items;
};

// The callback of a list request answered once, at its end, with every entry.
template<class TOut, class TIn, TOut (*Convert)(const TIn*)>
void AnswerList(pa_context*, const TIn* i, int eol, void* ud)
{
    auto* r = static_cast<AsyncList<TOut>*>(ud);
    if (!eol) {
        r->items.push_back(Convert(i));
        return;
    }
    // A negative eol ends up here too, so fn sees a failed request as a list of whatever had
    // arrived, often empty.
    r->fn(r->items);
    delete r;
}

// The callback of a list request a caller waits for (TWait: a waiter with `items`):
// each entry converted into items; the list's end, or its failure, ends the wait.
template<class TWait, class TIn, auto Convert>
void CollectEntry(pa_context*, const TIn* i, int eol, void* ud)
{
    auto* r = static_cast<TWait*>(ud);
    // items is filled without m_waitMutex: the waiting thread reads it only after Finish has set
    // done under that mutex.
    if (eol) r->Finish(eol > 0);
    else r->items.push_back(Convert(i));
}

} // namespace

unsigned GetPulseDeadlineMs() { return g_deadlineMs.load(); }
void SetPulseDeadlineMs(unsigned ms) { g_deadlineMs.store(ms); }
bool PulseServerStalled() { return g_stalled.load() > 0; }

// Lives on the stack of the blocked caller; derived structs add room for results. conn must be set
// before Run, since Finish goes through it.
struct PulseConnection::Waiter
{
    PulseConnection* conn = nullptr;
    bool done = false;  // m_waitMutex
    // Written together with done under the same mutex, and meaningful only once done is true.
    bool ok = false;
    void Finish(bool success)
    {
        {
            std::lock_guard<std::mutex> lock(conn->m_waitMutex);
            ok = success;
            done = true;
        }
        conn->m_waitCv.notify_all();
    }
};

// Starts the loop thread but contacts no server; that is left to Connect.
PulseConnection::PulseConnection(const std::string& clientName, pa_subscription_mask_t mask, EventFn onEvent)
    : m_clientName(clientName), m_mask(mask), m_onEvent(std::move(onEvent))
{
    m_loop = pa_threaded_mainloop_new();
    ESS_ASSERT(m_loop != nullptr);
    pa_threaded_mainloop_set_name(m_loop, "AudioWinThread");
    ESS_ASSERT(pa_threaded_mainloop_start(m_loop) == 0);
}

PulseConnection::~PulseConnection()
{
    // Stopping the loop joins its thread, which would wait for itself if called from there.
    ESS_ASSERT(!IsLoopThread());
    Lock();
    if (m_ctx) {
        // Callbacks go first: disconnecting changes the state, and OnState would report that to
        // the owner as a lost server.
        pa_context_set_state_callback(m_ctx, nullptr, nullptr);
        pa_context_set_subscribe_callback(m_ctx, nullptr, nullptr);
        pa_context_disconnect(m_ctx);
        pa_context_unref(m_ctx);
        m_ctx = nullptr;
    }
    EndStall();  // a probe still out goes with the context, unanswered
    Unlock();
    // Must come after Unlock: the loop thread needs the lock to finish its current round before it
    // can be joined.
    pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(m_loop);
}

// Handlers run under the loop lock, so once this returns to another thread none is running and
// none will start.
void PulseConnection::ClearEventHandler()
{
    Lock();
    m_onEvent = nullptr;
    Unlock();
}

bool PulseConnection::IsLoopThread() const { return pa_threaded_mainloop_in_thread(m_loop) != 0; }

void PulseConnection::OnState(pa_context* c, void* self)
{
    auto* conn = static_cast<PulseConnection*>(self);
    const pa_context_state_t state = pa_context_get_state(c);
    // An atomic copy, so that Connect can test the state while holding the wait mutex instead of
    // the loop lock.
    conn->m_ctxState.store(state);
    // A lost server answers no probe: the next call finds the connection down instead.
    if (!PA_CONTEXT_IS_GOOD(state)) conn->EndStall();
    // A server that went away (ended, crashed, restarted) takes every stream with it:
    // the owner hears of it at once, and again once a later Connect reaches one.
    bool lost = false, back = false;
    // With both flags clear, the states READY, FAILED, FAILED, READY give: nothing, REMOVE,
    // nothing, NEW. The second FAILED is a vain reconnect: m_ready is already false, so the loss
    // isn't reported twice.
    if (state == PA_CONTEXT_READY) {
        back = conn->m_lost;
        conn->m_lost = false;
        conn->m_ready = true;
    } else if (!PA_CONTEXT_IS_GOOD(state) && conn->m_ready) {
        conn->m_ready = false;
        conn->m_lost = lost = true;
    }
    // A connection with an empty mask asked for no events and isn't told of these either.
    if ((lost || back) && conn->m_onEvent && conn->m_mask != PA_SUBSCRIPTION_MASK_NULL)
        conn->m_onEvent(PulseEvent{PA_SUBSCRIPTION_EVENT_SERVER,
                                   lost ? PA_SUBSCRIPTION_EVENT_REMOVE : PA_SUBSCRIPTION_EVENT_NEW, PA_INVALID_INDEX,
                                   true});
    conn->NotifyWaiters();
}

void PulseConnection::OnEvent(pa_context*, pa_subscription_event_type_t t, uint32_t idx, void* self)
{
    auto* c = static_cast<PulseConnection*>(self);
    if (!c->m_onEvent) return;
    // One value packs both parts: 0x12 splits into facility 0x02 (sink input) and type 0x10
    // (change).
    PulseEvent e{pa_subscription_event_type_t(t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK),
                 pa_subscription_event_type_t(t & PA_SUBSCRIPTION_EVENT_TYPE_MASK), idx};
    c->m_onEvent(e);
}

void PulseConnection::OnTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self)
{
    static_cast<PulseConnection*>(self)->Signal();
}

// Call with the loop lock held. Another signal can end the wait before the time is up, so the
// caller must check its condition again.
void PulseConnection::WaitSignalFor(pa_usec_t usec)
{
    // On the monotonic clock; without a context there is no stream to wait for either.
    pa_time_event* timer = m_ctx ? pa_context_rttime_new(m_ctx, pa_rtclock_now() + usec, &OnTimer, this) : nullptr;
    if (!timer) return;
    WaitSignal();
    // Freed even if something else woke us; a timer left behind would fire later and wake an
    // unrelated wait.
    pa_threaded_mainloop_get_api(m_loop)->time_free(timer);
}

void PulseConnection::MarkStalled()
{
    // The exchange counts a connection once in g_stalled, however many of its calls time out.
    if (m_stalled.exchange(true)) return;
    ++g_stalled;
    // The server handles requests in order: this one's answer comes once it runs again.
    pa_operation* probe = nullptr;
    if (m_ctx && pa_context_get_state(m_ctx) == PA_CONTEXT_READY)
        probe = pa_context_get_server_info(m_ctx, [](pa_context*, const pa_server_info*, void* self) {
            static_cast<PulseConnection*>(self)->EndStall();
        }, this);
    // With no probe on its way no answer could clear the mark, and blocking calls across the
    // process would go on failing, so it is taken back at once.
    if (probe) pa_operation_unref(probe);
    else EndStall();
}

// May be called at any time and repeatedly: the count drops only if this connection had raised it.
void PulseConnection::EndStall()
{
    if (m_stalled.exchange(false)) --g_stalled;
}

// The empty lock matters: m_ctxState changes outside the mutex, so a waiter may have just tested
// the old state and not be asleep yet. Passing through the mutex lets it fall asleep first;
// otherwise it would miss the notification and sit out the deadline.
void PulseConnection::NotifyWaiters()
{
    { std::lock_guard<std::mutex> lock(m_waitMutex); }
    m_waitCv.notify_all();
}

// Returns the predicate's last value, so a condition met right at the deadline still counts. pred
// runs under m_waitMutex and must not take the loop lock.
bool PulseConnection::WaitFor(const std::function<bool()>& pred)
{
    std::unique_lock<std::mutex> lock(m_waitMutex);
    return m_waitCv.wait_for(lock, std::chrono::milliseconds(GetPulseDeadlineMs()), pred);
}

bool PulseConnection::Connect()
{
    ESS_ASSERT(!IsLoopThread());
    // Threads connecting at once take turns; the later one normally finds the context ready and
    // returns.
    std::lock_guard<std::mutex> connectLock(m_connectMutex);
    Lock();
    // Tested before the stall, so a connected client gets true even while the server is silent;
    // its requests then fail in Run.
    if (m_ctx && pa_context_get_state(m_ctx) == PA_CONTEXT_READY) {
        Unlock();
        return true;
    }
    if (PulseServerStalled()) {  // a new connection would wait the deadline for nothing
        Unlock();
        return false;
    }
    // A context can't be connected a second time, so a failed or unfinished one is replaced. Its
    // callbacks are cleared first, or its closing state would be taken for the new context's.
    if (m_ctx) {
        pa_context_set_state_callback(m_ctx, nullptr, nullptr);
        pa_context_set_subscribe_callback(m_ctx, nullptr, nullptr);
        pa_context_disconnect(m_ctx);
        pa_context_unref(m_ctx);
    }
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, m_clientName.c_str());
    m_ctx = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(m_loop), m_clientName.c_str(), props);
    pa_proplist_free(props);
    pa_context* ctx = m_ctx;
    // Stored before connecting, since pa_context_connect may already report states through
    // OnState, and a later store could overwrite them.
    m_ctxState.store(PA_CONTEXT_UNCONNECTED);
    bool started = ctx != nullptr;
    if (started) {
        pa_context_set_state_callback(ctx, &OnState, this);
        pa_context_set_subscribe_callback(ctx, &OnEvent, this);
        // Never spawn a server of our own: no answer means no sound server.
        started = pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    }
    Unlock();
    if (!started) return false;

    // The wait reads the state OnState stored: taking the loop lock under the wait
    // mutex would deadlock with a callback that notifies.
    auto state = [&] { return pa_context_state_t(m_ctxState.load()); };
    // A refused connection ends the wait early through its failed state. Running out of time here
    // doesn't mark the server stalled; the next Connect drops the unfinished context and tries
    // again.
    bool ready = WaitFor([&] {
        pa_context_state_t s = state();
        return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!ready || state() != PA_CONTEXT_READY) return false;
    if (m_mask == PA_SUBSCRIPTION_MASK_NULL) return true;

    Waiter w;
    w.conn = this;
    return Run([&](pa_context* c) {
        return pa_context_subscribe(c, m_mask, [](pa_context*, int success, void* ud) {
            static_cast<Waiter*>(ud)->Finish(success != 0);
        }, &w);
    }, w);
}

// Starts an operation under the loop lock and waits for its callback until the
// deadline; an operation still running then is cancelled, so its callback never runs
// after we return (callbacks run under the loop lock).
bool PulseConnection::Run(const std::function<pa_operation*(pa_context*)>& start, Waiter& w)
{
    // On the loop thread the wait would block the very thread that has to run the callback.
    ESS_ASSERT(!IsLoopThread());
    // Spares callers the wait: ten calls to a silent server cost one deadline of 700 ms, not 7000.
    if (PulseServerStalled()) return false;
    Lock();
    pa_operation* op = nullptr;
    if (m_ctx && pa_context_get_state(m_ctx) == PA_CONTEXT_READY) op = start(m_ctx);
    // Released before waiting, or the loop thread could never run the callback.
    Unlock();
    if (!op) return false;
    bool finished = WaitFor([&] { return w.done; });
    // Needed on success too: Finish still reads conn from w after releasing the wait mutex. The
    // callback holds the loop lock, so getting it here means the callback has left w, which may
    // then go out of scope.
    Lock();
    if (!finished) {
        pa_operation_cancel(op);
        MarkStalled();
    }
    pa_operation_unref(op);
    Unlock();
    // Asks w rather than finished: a callback that slipped in between the deadline and Lock still
    // delivers its result.
    std::lock_guard<std::mutex> lock(m_waitMutex);
    return w.done && w.ok;
}

bool PulseConnection::GetDefaults(std::string& sink, std::string& source, std::string* server)
{
    struct R : Waiter { std::string sink, source, server; } r;
    r.conn = this;
    bool ok = Run([&](pa_context* c) {
        return pa_context_get_server_info(c, [](pa_context*, const pa_server_info* i, void* ud) {
            auto* r = static_cast<R*>(ud);
            if (i) {
                r->sink = i->default_sink_name ? i->default_sink_name : "";
                r->source = i->default_source_name ? i->default_source_name : "";
                r->server = i->server_name ? i->server_name : "";
            }
            r->Finish(i != nullptr);
        }, &r);
    }, r);
    // The caller's strings stay untouched on failure.
    if (ok) {
        sink = r.sink;
        source = r.source;
        if (server) *server = r.server;
    }
    return ok;
}

std::optional<std::vector<PulseDeviceInfo>> PulseConnection::ListDevices(bool sinks)
{
    struct R : Waiter { std::vector<PulseDeviceInfo> items; } r;
    r.conn = this;
    bool ok = Run([&](pa_context* c) -> pa_operation* {
        return sinks ? pa_context_get_sink_info_list(c, CollectEntry<R, pa_sink_info, FromSink>, &r)
                     : pa_context_get_source_info_list(c, CollectEntry<R, pa_source_info, FromSource>, &r);
    }, r);
    // nullopt means the request failed; an empty vector means the server has no such devices.
    if (!ok) return std::nullopt;
    return r.items;
}

std::optional<std::vector<PulseStreamInfo>> PulseConnection::ListStreams(bool sinkInputs)
{
    struct R : Waiter { std::vector<PulseStreamInfo> items; } r;
    r.conn = this;
    bool ok = Run([&](pa_context* c) -> pa_operation* {
        return sinkInputs
                   ? pa_context_get_sink_input_info_list(c, CollectEntry<R, pa_sink_input_info, FromSinkInput>, &r)
                   : pa_context_get_source_output_info_list(c, CollectEntry<R, pa_source_output_info, FromSourceOutput>,
                                                            &r);
    }, r);
    if (!ok) return std::nullopt;
    return r.items;
}

// Also false when the server rejects the change, for example because the stream has ended
// meanwhile.
bool PulseConnection::SetStreamVolume(bool sinkInput, uint32_t index, const pa_cvolume& v)
{
    Waiter w;
    w.conn = this;
    auto done = [](pa_context*, int success, void* ud) { static_cast<Waiter*>(ud)->Finish(success != 0); };
    return Run([&](pa_context* c) {
        return sinkInput ? pa_context_set_sink_input_volume(c, index, &v, done, &w)
                         : pa_context_set_source_output_volume(c, index, &v, done, &w);
    }, w);
}

bool PulseConnection::SetStreamMute(bool sinkInput, uint32_t index, bool mute)
{
    Waiter w;
    w.conn = this;
    auto done = [](pa_context*, int success, void* ud) { static_cast<Waiter*>(ud)->Finish(success != 0); };
    return Run([&](pa_context* c) {
        return sinkInput ? pa_context_set_sink_input_mute(c, index, mute, done, &w)
                         : pa_context_set_source_output_mute(c, index, mute, done, &w);
    }, w);
}

bool PulseConnection::MoveSinkInput(uint32_t index, const std::string& sink)
{
    Waiter w;
    w.conn = this;
    auto done = [](pa_context*, int success, void* ud) { static_cast<Waiter*>(ud)->Finish(success != 0); };
    return Run([&](pa_context* c) { return pa_context_move_sink_input_by_name(c, index, sink.c_str(), done, &w); },
               w);
}

// As the server handles requests in order, an answer to this one shows that those sent earlier on
// this connection have been handled. The names are dropped.
bool PulseConnection::Sync()
{
    std::string a, b;
    return GetDefaults(a, b);
}

// fn may run before this returns, when there is no context or the request is refused; otherwise it
// runs later on the loop thread, where blocking calls of this class assert.
void PulseConnection::GetDeviceAsync(bool sink, uint32_t index, std::function<void(const PulseDeviceInfo*)> fn)
{
    if (!m_ctx) return fn(nullptr);
    auto* req = new AsyncReq<PulseDeviceInfo>{std::move(fn)};
    Issued(sink ? pa_context_get_sink_info_by_index(m_ctx, index, AnswerOnce<PulseDeviceInfo, pa_sink_info, FromSink>, req)
                : pa_context_get_source_info_by_index(m_ctx, index, AnswerOnce<PulseDeviceInfo, pa_source_info, FromSource>, req),
           req);
}

void PulseConnection::GetStreamAsync(bool sinkInput, uint32_t index, std::function<void(const PulseStreamInfo*)> fn)
{
    if (!m_ctx) return fn(nullptr);
    auto* req = new AsyncReq<PulseStreamInfo>{std::move(fn)};
    Issued(sinkInput
               ? pa_context_get_sink_input_info(m_ctx, index, AnswerOnce<PulseStreamInfo, pa_sink_input_info, FromSinkInput>, req)
               : pa_context_get_source_output_info(m_ctx, index,
                                                   AnswerOnce<PulseStreamInfo, pa_source_output_info, FromSourceOutput>, req),
           req);
}

void PulseConnection::GetDefaultsAsync(std::function<void(bool, const std::string&, const std::string&)> fn)
{
    if (!m_ctx) return fn(false, {}, {});
    using Fn = std::function<void(bool, const std::string&, const std::string&)>;
    // The function moves to the heap because a libpulse callback is a plain function pointer and
    // can capture nothing. Server info is answered by a single callback, which therefore deletes
    // it.
    auto* req = new Fn(std::move(fn));
    pa_operation* op = pa_context_get_server_info(m_ctx, [](pa_context*, const pa_server_info* i, void* ud) {
        auto* f = static_cast<Fn*>(ud);
        if (i) (*f)(true, i->default_sink_name ? i->default_sink_name : "",
                    i->default_source_name ? i->default_source_name : "");
        else (*f)(false, {}, {});
        delete f;
    }, req);
    if (!op) {
        (*req)(false, {}, {});
        delete req;
        return;
    }
    pa_operation_unref(op);
}

// Unlike ListDevices, fn can't tell failure from no devices: both arrive as an empty list.
void PulseConnection::ListDevicesAsync(bool sinks, std::function<void(const std::vector<PulseDeviceInfo>&)> fn)
{
    if (!m_ctx) return fn({});
    auto* req = new AsyncList<PulseDeviceInfo>{std::move(fn), {}};
    pa_operation* op =
        sinks ? pa_context_get_sink_info_list(m_ctx, AnswerList<PulseDeviceInfo, pa_sink_info, FromSink>, req)
              : pa_context_get_source_info_list(m_ctx, AnswerList<PulseDeviceInfo, pa_source_info, FromSource>, req);
    if (!op) {
        req->fn({});
        delete req;
        return;
    }
    pa_operation_unref(op);
}

} // namespace PjMediaCore
