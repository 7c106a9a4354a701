#pragma once
// Inside of the Opus adapter: jitter-buffer proxy, FEC tuner, loss queue and decoding
// statistics (the codec instance is in PjOpusCodecInstance.h). Exposed for the
// adapter's own tests.
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/format.hpp>
#include <boost/optional.hpp>

#include "KtLogV2/KtLogNodeV2.h"
#include "Opus/OpusCpp.h"
#include "PjMediaCore/pjmedia.h"
#include "PjOpus/OpusCodecConfig.h"
#include "Utils/Core/RawMemPool.h"
#include "Utils/Core/ZombieDetector.h"

namespace PjOpus {

// Raw settings look-up of the codecs (by default the keys handed in with their
// OpusCodecConfig); tests replace it (null restores).
using RawConfigFn = std::function<boost::optional<std::string>(const std::string&)>;
void SetRawConfigForTest(RawConfigFn fn);

// A log line of the adapter from local 8-bit text.
void Write(const KtLogV2::Log& log, const KtLogV2::Tag& tag, const std::string& text);

// Text of a boost::format string ("%s" takes any argument).
template<class... A>
std::string Fmt(const char* f, const A&... args)
{
    boost::format bf(f);
    (bf % ... % args);
    return bf.str();
}

// Next-frame answer of the jitter buffer (type: missing 0, normal 1, prefetch 2, empty 3).
struct JbPeekResult
{
    int m_frameType = PJMEDIA_JB_ZERO_PREFETCH_FRAME;
    int m_seq = 0;
    const void* m_data = nullptr;
    pj_size_t m_size = 0;
};

// offset 0: the frame after the one just read.
JbPeekResult PjmediaJbPeek(pjmedia_jbuf* jb, unsigned offset = 0);

// Reads the stream's jitter buffer for the codec. Runs under the stream's
// jitter-buffer mutex; no lock of its own.
class JbProxy
{
public:
    class Proxy
    {
    public:
        Proxy(const KtLogV2::Log& log, unsigned preCache, unsigned lostN, bool tracing);
        virtual ~Proxy();

        void Get(CodecExtJbGet& params);
        // offset 0: the oldest cached frame; beyond the cache, the jitter buffer's.
        JbPeekResult Peek(pjmedia_jbuf* jb, unsigned offset = 0);
        std::size_t Cached() const { return m_count; }
        // "curr n; max m; size s"; empty before the pool exists.
        std::string PoolStatus() const;

    protected:
        // A block of the pool; throws std::bad_alloc when the pool has no memory.
        virtual Utils::RawMemPool::Block NewBlock();

    private:
        struct Frame
        {
            boost::shared_ptr<unsigned char[]> data;
            pj_size_t size = 0;
            char frameType = 0;
            pj_uint32_t bitInfo = 0;
            pj_uint32_t ts = 0;
            int seq = 0;
        };

        void LazyInitPool(pjmedia_jbuf* jb);
        // False when the pool had no memory: the frame was read and dropped.
        bool GetFromJb(pjmedia_jbuf* jb, void* scratch);

        const KtLogV2::Log& m_log;
        unsigned m_preCache;
        unsigned m_lostN;
        bool m_tracing;
        std::unique_ptr<Utils::RawMemPool> m_pool;
        // The cache: a ring of m_preCache + 1 frames (a read adds one before it
        // hands the oldest out), made once so that reading allocates nothing.
        std::vector<Frame> m_frames;
        std::size_t m_head = 0;   // the oldest cached frame
        std::size_t m_count = 0;
        Frame& Oldest() { return m_frames[m_head]; }
        void PopOldest();
        unsigned m_getCount = 0;
        bool m_noMemoryLogged = false;
    };

    JbProxy(const KtLogV2::Log& parent, const OpusCodecConfig& cfg);
    ~JbProxy();

    void Get(CodecExtJbGet& params);
    // The frame offset places after the one just read (0: the next one).
    JbPeekResult Peek(pjmedia_jbuf* jb, unsigned offset = 0);
    Proxy* GetProxy() { return m_proxy.get(); }
    // Tests: replaces the proxy (keeps the log node).
    void SetProxy(std::unique_ptr<Proxy> p) { m_proxy = std::move(p); }
    const KtLogV2::Log& GetLog() const { return m_log; }

private:
    KtLogV2::Log m_log;
    std::unique_ptr<Proxy> m_proxy;
};

// Turns RTCP loss reports into the encoder's planned loss: the worst report of the
// last FecTuneIntervalMs, within FecTuneMinLoss..FecTuneMaxLoss. Encoding thread;
// CurrentLoss may be read from any thread.
class FecTuner
{
public:
    FecTuner(const KtLogV2::Log& parent, const OpusCodecConfig& cfg);
    // The new target when it changed; none otherwise or without FEC.
    boost::optional<int> AddLoss(int loss);
    int CurrentLoss() const { return m_currentLoss.load(); }
    std::string QueueText() const;

private:
    KtLogV2::Log m_log;
    OpusCodecConfig m_config;
    std::atomic<int> m_currentLoss;
    std::deque<std::pair<unsigned, int>> m_window;  // {tick ms, loss %}
};

// Loss reports per codec, oldest first; the codec pointer is only a key. Any thread.
class RtcpEventsQueue
{
public:
    static constexpr std::size_t c_maxQueued = 128;

    void Put(const void* codec, int loss);
    boost::optional<int> Take(const void* codec);
    void RemoveAll(const void* codec);
    std::size_t Size() const;
    int Overflow() const;
    int BadPerc() const;

private:
    mutable std::mutex m_mutex;
    std::deque<std::pair<const void*, int>> m_events;
    int m_overflow = 0;
    int m_badPerc = 0;
};

struct DecodeStats
{
    unsigned decodeCalls = 0, decodedOk = 0, badSeq = 0;
    unsigned concealCalls = 0, concealOk = 0;
    unsigned fecAttempts = 0, fecOk = 0, fecFailed = 0, fecNoFrame = 0, fecBadSeq = 0;
    Opus::Statistic lostSeries, fecOkSeries;
    unsigned multiFramePackets = 0;
    unsigned droppedPackets = 0;   // refused by parse: no frames, too many, cannot split
    bool inLossSeries = false;
    int runLength = 0;
    int fecOkRun = 0;

    std::string ToString() const;
};

// Inside a catch handler: logs the exception being handled as an Error "<label>: ..."
// on log (when given).
void LogCallbackException(const KtLogV2::Log* log, const char* label);

// Runs one media-core callback: no exception may pass into the C caller; one that
// comes is logged and the callback answers PJMEDIA_CODEC_EUNSUP.
template<class Fn>
pj_status_t Guarded(const KtLogV2::Log* log, const char* label, Fn&& fn)
{
    try {
        return fn();
    } catch (...) {
        LogCallbackException(log, label);
    }
    return PJMEDIA_CODEC_EUNSUP;
}

} // namespace PjOpus
