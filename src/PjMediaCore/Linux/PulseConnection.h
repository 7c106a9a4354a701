#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <pulse/pulseaudio.h>

namespace PjMediaCore {

// Every wait on the PulseAudio server ends after this many milliseconds (any thread):
// below a second, so that a request of the engine that meets a stopped server is still
// answered within one.
unsigned GetPulseDeadlineMs();
void SetPulseDeadlineMs(unsigned ms);

// True from the moment a request of any connection of this process found the server
// silent for the whole deadline until that connection hears from the server again (or
// loses it, or goes). Meanwhile every blocking call fails at once instead of waiting a
// deadline of its own, so a stopped server costs one deadline, not one per call. Any
// thread; never blocks.
bool PulseServerStalled();

struct PulseDeviceInfo
{
    uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string description;
    bool monitor = false;  // a source that monitors a sink
};

struct PulseStreamInfo
{
    uint32_t index = PA_INVALID_INDEX;
    uint32_t device = PA_INVALID_INDEX;  // sink or source index
    pa_cvolume volume{};
    bool mute = false;
    std::map<std::string, std::string> props;  // the few properties we look at
};

struct PulseEvent
{
    pa_subscription_event_type_t facility;  // PA_SUBSCRIPTION_EVENT_SINK, ...
    pa_subscription_event_type_t kind;      // PA_SUBSCRIPTION_EVENT_NEW, CHANGE, REMOVE
    uint32_t index;
    // The connection itself, not a server object: REMOVE when the server went away (it
    // ended or crashed), NEW when a later Connect reached a server again.
    bool link = false;
};

// One client connection to the PulseAudio server with its own loop thread (named
// "AudioWinThread"). Blocking calls wait at most GetPulseDeadlineMs() and then answer
// their failure value, at once while PulseServerStalled(); a call that runs out of time
// marks the server stalled and asks it once more, and its answer ends the stall. They
// must not be called on the loop thread. The *Async calls
// run on the loop thread or under Lock(); their callbacks run on the loop thread.
class PulseConnection
{
public:
    using EventFn = std::function<void(const PulseEvent&)>;

    // onEvent runs on the loop thread for the facilities in mask (0: none), and with a
    // mask for the loss and the return of the server (PulseEvent::link).
    PulseConnection(const std::string& clientName, pa_subscription_mask_t mask = PA_SUBSCRIPTION_MASK_NULL,
                    EventFn onEvent = {});
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // Connects (again) unless connected; false when not ready within the deadline.
    bool Connect();
    bool IsLoopThread() const;
    // No event reaches the handler after this returns.
    void ClearEventHandler();

    // The default sink and source; with server, also the server's name.
    bool GetDefaults(std::string& sink, std::string& source, std::string* server = nullptr);
    std::optional<std::vector<PulseDeviceInfo>> ListDevices(bool sinks);
    std::optional<std::vector<PulseStreamInfo>> ListStreams(bool sinkInputs);
    bool SetStreamVolume(bool sinkInput, uint32_t index, const pa_cvolume& v);
    bool SetStreamMute(bool sinkInput, uint32_t index, bool mute);
    // Moves a playing stream (sink input) to the sink of that name; false when the
    // server refuses (no such sink, a stream that may not move) or does not answer.
    bool MoveSinkInput(uint32_t index, const std::string& sink);
    // A round trip: everything sent before has been handled by the server.
    bool Sync();

    void GetDeviceAsync(bool sink, uint32_t index, std::function<void(const PulseDeviceInfo*)> fn);
    void GetStreamAsync(bool sinkInput, uint32_t index, std::function<void(const PulseStreamInfo*)> fn);
    void GetDefaultsAsync(std::function<void(bool ok, const std::string& sink, const std::string& source)> fn);
    void ListDevicesAsync(bool sinks, std::function<void(const std::vector<PulseDeviceInfo>&)> fn);

    // Loop lock for direct libpulse use (streams) and for the *Async calls made off
    // the loop thread. Context() only under the lock.
    void Lock() { pa_threaded_mainloop_lock(m_loop); }
    void Unlock() { pa_threaded_mainloop_unlock(m_loop); }
    pa_context* Context() const { return m_ctx; }
    // Under Lock(), off the loop thread: sleeps until a callback calls Signal().
    void WaitSignal() { pa_threaded_mainloop_wait(m_loop); }
    // The same, but for usec at most: a timer on the loop signals once they have passed.
    void WaitSignalFor(pa_usec_t usec);
    // Under Lock() or on the loop thread: wakes every WaitSignal.
    void Signal() { pa_threaded_mainloop_signal(m_loop, 0); }

    // Waits for pred (checked under the wait mutex) until the deadline; Notify wakes it.
    bool WaitFor(const std::function<bool()>& pred);
    void NotifyWaiters();

private:
    struct Waiter;
    bool Run(const std::function<pa_operation*(pa_context*)>& start, Waiter& w);
    static void OnState(pa_context* c, void* self);
    static void OnEvent(pa_context* c, pa_subscription_event_type_t t, uint32_t idx, void* self);
    static void OnTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self);
    // Under the loop lock or on the loop thread.
    void MarkStalled();
    void EndStall();

    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_ctx = nullptr;  // loop lock
    std::atomic<int> m_ctxState{PA_CONTEXT_UNCONNECTED};  // the state OnState saw last
    std::atomic<bool> m_stalled{false};  // counted in PulseServerStalled(); loop lock to change
    bool m_ready = false;  // the context in use reached the server; loop lock
    bool m_lost = false;   // a context that was ready failed since; loop lock
    std::string m_clientName;
    pa_subscription_mask_t m_mask;
    EventFn m_onEvent;
    std::mutex m_connectMutex;  // one Connect at a time
    std::mutex m_waitMutex;
    std::condition_variable m_waitCv;
};

} // namespace PjMediaCore
