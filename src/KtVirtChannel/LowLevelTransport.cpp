#include <atomic>
#include <deque>
#include <mutex>

#include "KtLogV2/KtLogTraceV2.h"
#include "KtVirtChannel/DriverCore.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"

namespace Citrix::KtVirtChannel {

namespace {

// Copies each arrival off the client's thread into a bounded queue that its own thread
// drains; sends through the core on the caller's thread. One message is posted per
// batch, not per arrival: while the thread has not drained, later arrivals only join the
// queue. Every arrival is taken; past CMaxArrivalBytes waiting (the user paused the
// delivery for too long) what waits is dropped with a log line and the user is told.
class LowLevelTransport : public iCore::MsgObject, public VdiCommon::ILowLevelTransport
{
public:
    static constexpr unsigned CDrainBatch = 64;

    explicit LowLevelTransport(const VdiCommon::LlEnvToCreate& env)
        : iCore::MsgObject(*env.m_thread), m_core(GetKtVirtualChannelDriver()),
          m_log(*env.m_log, "Client"), m_events(env.m_events)
    {
        m_sub = m_core.SubscribeDataPack([this](const DataPack& p) { OnArrival(p); });
        m_readySub = m_core.SubscribeSendReady([this] { OnSendReadySignal(); });
    }
    ~LowLevelTransport() override
    {
        m_readySub.reset();
        m_sub.reset();
    }

    void Send(const Utils::ByteArray& data, const std::function<void(const VdiCommon::SendDataRes&)>& done) override
    {
        data.AssertIsNotNull();
        const VdiCommon::SendDataRes res = m_core.SendPacket(DataPack{data.Data(), data.Size()});
        if (done) done(res);
    }

    void Start() override
    {
        const unsigned max = m_core.GetMaxDataSize();
        PutMsgToThread(iCore::MakeFunctorMsg(this, [this, max] { m_events->OnEvent(true, max); }), false);
    }

    void SetRecvPaused(bool paused) override
    {
        if (m_paused == paused) return;
        m_paused = paused;
        if (!paused) Drain();
    }

private:
    // The client's thread, inside the core's broadcast: no exception may leave.
    void OnArrival(const DataPack& p)
    {
        bool post = false;
        size_t dropped = 0;
        try {
            Utils::ByteArray copy(p.m_data ? p.m_data : reinterpret_cast<const uint8_t*>(""), p.m_size);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_queuedBytes + p.m_size > CMaxArrivalBytes) {
                    // The session these bytes belong to cannot go on without them: it
                    // is ended, and what arrives from now on starts afresh.
                    dropped = m_queuedBytes + p.m_size;
                    m_queue.clear();
                    m_queuedBytes = 0;
                } else {
                    m_queue.push_back(std::move(copy));
                    m_queuedBytes += p.m_size;
                }
                post = !m_drainPosted;
                m_drainPosted = true;
            }
            if (dropped) {
                m_log.Add(KtLogV2::StdTags::Error,
                          "Arrivals: {} bytes wait for the session, past the limit of {}: dropped, the session is closed",
                          dropped, CMaxArrivalBytes);
                PutMsgToThread(iCore::MakeFunctorMsg(this, [this] { m_events->OnRecvOverflow(); }), true);
            }
            if (post) PutMsgToThread(iCore::MakeFunctorMsg(this, [this] { OnDrainMsg(); }), true);
        } catch (...) {
            // The owner's thread has stopped: what waits has nowhere to go.
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_queue.clear();
                m_queuedBytes = 0;
                m_drainPosted = false;
            }
            KT_TRACE(true, m_log, KtLogV2::StdTags::Warning, "Arrival dropped: the transport's thread does not run");
        }
    }

    // The client's thread: one message carries any number of signals until it ran.
    void OnSendReadySignal()
    {
        if (m_readyPosted.exchange(true)) return;
        try {
            PutMsgToThread(iCore::MakeFunctorMsg(this,
                                                 [this] {
                                                     m_readyPosted = false;
                                                     m_events->OnSendReady();
                                                 }),
                           true);
        } catch (...) {
            m_readyPosted = false;  // the owner's thread has stopped: nobody waits to send
        }
    }

    void OnDrainMsg()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_drainPosted = false;
        }
        Drain();
    }

    // Delivers what waits, one arrival at a time, until the user pauses. Not again from
    // inside a delivery: the running loop goes on.
    void Drain()
    {
        if (m_draining) return;
        m_draining = true;
        DrainLoop();
        m_draining = false;
    }

    // At most CDrainBatch arrivals per message: the rest goes in a message of its own,
    // so the thread's other messages (and its stop) are not held up behind them.
    void DrainLoop()
    {
        for (unsigned n = 0; !m_paused; ++n) {
            Utils::ByteArray next;
            bool repost = false;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_queue.empty()) return;
                if (n == CDrainBatch) {
                    repost = !m_drainPosted;
                    m_drainPosted = true;
                }
            }
            if (n == CDrainBatch) {
                if (repost) PutMsgToThread(iCore::MakeFunctorMsg(this, [this] { OnDrainMsg(); }), false);
                return;
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                next = std::move(m_queue.front());
                m_queue.pop_front();
                m_queuedBytes -= next.Size();
            }
            m_events->OnDataRecv(next);
        }
    }

    DriverCoreBase& m_core;
    KtLogV2::Log m_log;
    VdiCommon::ILowLevelTransportEvents* m_events;
    Utils::NotificationHandle m_sub;
    Utils::NotificationHandle m_readySub;
    std::atomic<bool> m_readyPosted{false};
    bool m_paused = false;    // own thread
    bool m_draining = false;  // own thread
    std::mutex m_mutex;     // the queue between the client's thread and our own
    std::deque<Utils::ByteArray> m_queue;
    size_t m_queuedBytes = 0;
    bool m_drainPosted = false;
};

} // namespace

std::unique_ptr<VdiCommon::ILowLevelTransport> CreateCitrixLowLevelTransport(const VdiCommon::LlEnvToCreate& env)
{
    return std::make_unique<LowLevelTransport>(env);
}

} // namespace Citrix::KtVirtChannel
