/*
 * Reads the stream's jitter buffer through an optional cache, turns loss reports into the
 * encoder's planned loss, queues those reports per codec and formats the decoding counters. With
 * the cache on, every read takes one frame from the jitter buffer and, once the cache is filled,
 * hands the oldest one on, so the codec can peek at frames that are still to be played. Only the
 * loss queue and the tuner's current value are guarded for use across threads; the proxy relies on
 * its caller's lock. The tuner does no encoder calls: it returns a new target, which the codec
 * instance then applies.
 */
#include "PjOpus/PjOpusCodecHelpers.h"

#include <cstring>

#include "Utils/Core/ExceptionInfo.h"
#include "Utils/Core/TimerTicks.h"

namespace PjOpus {

namespace {

using KtLogV2::StdTags::Error;
using KtLogV2::StdTags::Info;
using KtLogV2::StdTags::Warning;

} // namespace

void Write(const KtLogV2::Log& log, const KtLogV2::Tag& tag, const std::string& text)
{
    log.Put(tag, Utils::LocaleStringToUnicode(text), true);
}

// ---------------------------------------------------------------- jitter-buffer proxy

JbPeekResult PjmediaJbPeek(pjmedia_jbuf* jb, unsigned offset)
{
    ESS_ASSERT(jb);
    JbPeekResult r;
    const void* data = nullptr;
    pj_size_t size = 0;
    char type = 0;
    pj_uint32_t bitInfo = 0, ts = 0;
    int seq = 0;
    // Peeking leaves the frame in the buffer, and data points into the buffer's own storage, so
    // the result must be used before the buffer is read or filled again.
    pjmedia_jbuf_peek_frame(jb, offset, &data, &size, &type, &bitInfo, &ts, &seq);
    r.m_frameType = type;
    r.m_seq = seq;
    r.m_data = data;
    r.m_size = size;
    return r;
}

JbProxy::Proxy::Proxy(const KtLogV2::Log& log, unsigned preCache, unsigned lostN, bool tracing)
    : m_log(log), m_preCache(preCache), m_lostN(lostN), m_tracing(tracing)
{
    ESS_ASSERT(m_preCache > 0);
    m_frames.resize(std::size_t(m_preCache) + 1);
    Write(m_log, Info, Fmt("Proxy created, pre-cache %s, lostN %s", m_preCache, m_lostN));
}

JbProxy::Proxy::~Proxy()
{
    if (m_pool) Write(m_log, Info, "pool status: " + m_pool->Alloc().StatusText());
    // The cached frames hold blocks of the pool, so they are let go before the pool is.
    m_frames.clear();
    m_pool.reset();
}

void JbProxy::Proxy::PopOldest()
{
    m_frames[m_head] = Frame();  // its block goes back to the pool
    m_head = (m_head + 1) % m_frames.size();
    --m_count;
}

std::string JbProxy::Proxy::PoolStatus() const { return m_pool ? m_pool->Alloc().StatusText() : std::string(); }

Utils::RawMemPool::Block JbProxy::Proxy::NewBlock() { return m_pool->NewBlock(); }

void JbProxy::Proxy::LazyInitPool(pjmedia_jbuf* jb)
{
    ESS_ASSERT(jb);
    // The block size is known only from a live jitter buffer, so the pool waits for the first Get
    // or Peek. Later calls keep that size whatever buffer they pass.
    if (m_pool) return;
    pjmedia_jb_state state{};
    const pj_status_t res = pjmedia_jbuf_get_state(jb, &state);
    ESS_ASSERT(res == PJ_SUCCESS);
    Write(m_log, Info, "jb proxy frame size: " + std::to_string(state.frame_size));
    m_pool = std::make_unique<Utils::RawMemPool>(state.frame_size, 1, true);
}

bool JbProxy::Proxy::GetFromJb(pjmedia_jbuf* jb, void* scratch)
{
    ESS_ASSERT(jb);
    ESS_ASSERT(m_pool);
    boost::shared_ptr<unsigned char[]> mem;
    try {
        // NewBlock may throw or yield an empty block; both end in the same null test below.
        mem = NewBlock().Mem();
    } catch (const std::bad_alloc&) {
    }
    if (!mem) {
        // Keep pace with the stream: the frame is read and dropped.
        char type = 0;
        pjmedia_jbuf_get_frame3(jb, scratch, nullptr, &type, nullptr, nullptr, nullptr);
        return false;
    }
    ESS_ASSERT(m_count < m_frames.size());
    Frame& f = m_frames[(m_head + m_count) % m_frames.size()];
    f = Frame();
    f.data = std::move(mem);
    // The frame is read straight into its pool block, which is large enough because the blocks
    // have the jitter buffer's own frame size.
    pjmedia_jbuf_get_frame3(jb, f.data.get(), &f.size, &f.frameType, &f.bitInfo, &f.ts, &f.seq);
    ++m_count;
    return true;
}

void JbProxy::Proxy::Get(CodecExtJbGet& params)
{
    ESS_ASSERT(params.m_frame != 0);
    LazyInitPool(params.m_jb);
    if (!GetFromJb(params.m_jb, params.m_frame)) {
        // Logged once in the proxy's life, since a lasting shortage would otherwise write a line
        // for each read. The cached frames stay where they are and come out on later reads.
        if (!m_noMemoryLogged) {
            m_noMemoryLogged = true;
            Write(m_log, Error, "jb proxy pool has no memory: frame dropped, reported missing");
        }
        params.m_frameType = PJMEDIA_JB_MISSING_FRAME;
        params.m_size = 0;
        return;
    }
    // Filling phase: with a pre-cache of 3, the first two reads answer prefetch, the third returns
    // the first frame, and two frames stay cached from then on.
    if (m_count < m_preCache) {
        params.m_frameType = PJMEDIA_JB_ZERO_PREFETCH_FRAME;
        params.m_size = 0;
        return;
    }
    Frame& f = Oldest();
    // f refers to a slot of the ring that PopOldest resets, so the payload and all fields must be
    // copied out before that call.
    if (f.frameType == PJMEDIA_JB_NORMAL_FRAME && f.size) std::memcpy(params.m_frame, f.data.get(), f.size);
    params.m_size = f.size;
    params.m_frameType = f.frameType;
    params.m_bitInfo = f.bitInfo;
    params.m_ts = f.ts;
    params.m_seq = f.seq;
    PopOldest();

    ++m_getCount;
    // Simulated loss, off when lostN is 0. The frame handed out is reported missing only if the
    // next cached one is normal, so that recovery has a packet to work from. If that fails, the
    // count goes on and the next read tries again: with lostN 10, the tenth frame is lost, or else
    // the first suitable one after it. A pre-cache of 1 leaves nothing cached after the pop, so
    // nothing is lost then.
    if (m_lostN != 0 && m_getCount >= m_lostN && params.m_frameType == PJMEDIA_JB_NORMAL_FRAME &&
        m_count != 0 && Oldest().frameType == PJMEDIA_JB_NORMAL_FRAME) {
        m_getCount = 0;
        params.m_frameType = PJMEDIA_JB_MISSING_FRAME;
        if (m_tracing) Write(m_log, Info, "frame lost!");
    }
}

JbPeekResult JbProxy::Proxy::Peek(pjmedia_jbuf* jb, unsigned offset)
{
    ESS_ASSERT(jb);
    LazyInitPool(jb);
    JbPeekResult r;
    // While the cache is still filling, the default answer (prefetch) stands, as the next Get may
    // not hand out a frame either.
    if (m_count != 0 && m_count + 1 >= m_preCache) {
        // The cached frames come before those still in the jitter buffer: with two cached, offsets
        // 0 and 1 are served from the ring and offset 2 becomes offset 0 of the buffer.
        if (offset >= m_count) return PjmediaJbPeek(jb, unsigned(offset - m_count));
        const Frame& f = m_frames[(m_head + offset) % m_frames.size()];
        r.m_frameType = f.frameType;
        r.m_seq = f.seq;
        r.m_data = f.data.get();
        r.m_size = f.size;
    }
    return r;
}

JbProxy::JbProxy(const KtLogV2::Log& parent, const OpusCodecConfig& cfg) : m_log(parent, "jb")
{
    if (cfg.JbWrapPreCache <= 0) {
        Write(m_log, Info, "proxy is disabled");
        return;
    }
    // A negative lostN becomes 0 (no simulated loss); cast directly, it would be a huge count. The
    // proxy keeps a reference to m_log, which is declared before it and so outlives it.
    m_proxy = std::make_unique<Proxy>(m_log, unsigned(cfg.JbWrapPreCache), unsigned(std::max(cfg.JbWrapLostN, 0)),
                                      cfg.tracing);
}

JbProxy::~JbProxy() = default;

void JbProxy::Get(CodecExtJbGet& params)
{
    ESS_ASSERT(params.m_codec && params.m_jb && params.m_frame);
    if (m_proxy) {
        m_proxy->Get(params);
        return;
    }
    pjmedia_jbuf_get_frame3(params.m_jb, params.m_frame, &params.m_size, &params.m_frameType, &params.m_bitInfo,
                            &params.m_ts, &params.m_seq);
}

JbPeekResult JbProxy::Peek(pjmedia_jbuf* jb, unsigned offset)
{
    ESS_ASSERT(jb);
    return m_proxy ? m_proxy->Peek(jb, offset) : PjmediaJbPeek(jb, offset);
}

// ---------------------------------------------------------------- FEC tuner

FecTuner::FecTuner(const KtLogV2::Log& parent, const OpusCodecConfig& cfg)
    : m_log(parent, "FecTuning"), m_config(cfg), m_currentLoss(cfg.FecLoss)
{
}

boost::optional<int> FecTuner::AddLoss(int loss)
{
    if (!m_config.fec) return boost::none;
    const unsigned now = Utils::GetTickCount();
    // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 5 it
    // gives 21 ms. Old reports expire only here, so the target cannot fall until another report
    // arrives.
    while (!m_window.empty() && now - m_window.front().first > unsigned(m_config.FecTuneIntervalMs))
        m_window.pop_front();
    m_window.emplace_back(now, loss);

    int target = m_currentLoss.load();
    if (!m_window.empty()) {
        // The worst report in the window decides, then the limits apply: reports of 3, 12 and 7
        // with limits 5 to 10 give 10, and a lone 0 gives 5.
        target = m_window.front().second;
        for (const auto& e : m_window) target = std::max(target, e.second);
        target = std::max(target, m_config.FecTuneMinLoss);
        target = std::min(target, m_config.FecTuneMaxLoss);
    }
    const int old = m_currentLoss.load();
    if (target != old && target >= 0) {
        if (m_config.tracing) Write(m_log, Info, Fmt("Loss %s%% -> %s%%; queue {%s}", old, target, QueueText()));
        // Stored before the caller sets the encoder, so CurrentLoss tells the chosen target, not
        // what the encoder accepted.
        m_currentLoss = target;
        return target;
    }
    if (m_config.tracing) Write(m_log, Info, Fmt("Added RTCP loss %s%% to queue", loss));
    return boost::none;
}

std::string FecTuner::QueueText() const
{
    std::string s;
    for (const auto& e : m_window) {
        if (!s.empty()) s += ", ";
        s += std::to_string(e.second) + "%";
    }
    return s;
}

// ---------------------------------------------------------------- loss queue

void RtcpEventsQueue::Put(const void* codec, int loss)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ESS_ASSERT(codec != 0);
    // The cast makes a negative loss a very large number, so one comparison refuses both -1 and
    // 101.
    if (unsigned(loss) > 100u) {
        ++m_badPerc;
        return;
    }
    // The limit is shared by all codecs: the report dropped is the oldest of the whole queue,
    // whichever codec it belongs to.
    if (m_events.size() > c_maxQueued) {
        m_events.pop_front();
        ++m_overflow;
    }
    m_events.emplace_back(codec, loss);
}

boost::optional<int> RtcpEventsQueue::Take(const void* codec)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto i = m_events.begin(); i != m_events.end(); ++i) {
        // Reports of other codecs are passed over and keep their order; one call takes at most one
        // report.
        if (i->first != codec) continue;
        const int loss = i->second;
        m_events.erase(i);
        return loss;
    }
    return boost::none;
}

void RtcpEventsQueue::RemoveAll(const void* codec)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // erase invalidates the iterator but returns the following one, so the loop steps on by itself
    // only when it keeps an entry.
    for (auto i = m_events.begin(); i != m_events.end();) i = (i->first == codec) ? m_events.erase(i) : i + 1;
}

std::size_t RtcpEventsQueue::Size() const { std::lock_guard<std::mutex> l(m_mutex); return m_events.size(); }
int RtcpEventsQueue::Overflow() const { std::lock_guard<std::mutex> l(m_mutex); return m_overflow; }
int RtcpEventsQueue::BadPerc() const { std::lock_guard<std::mutex> l(m_mutex); return m_badPerc; }

// ---------------------------------------------------------------- statistics

std::string DecodeStats::ToString() const
{
    std::vector<std::string> lines;
    auto line = [&](int indent, const char* name, unsigned count, unsigned base) {
        std::string perc = "N/A";
        // A count of 3 on a base of 8 prints as "3 (37.5%)"; a base of 0 leaves "N/A" and avoids
        // the division.
        if (base != 0) perc = Fmt("%.1f%%", double(count) * 100.0 / double(base));
        lines.push_back(std::string(std::size_t(indent) * 4, ' ') + name + " = " + Fmt("%s (%s)", count, perc));
    };
    auto series = [&](const char* name, const Opus::Statistic& s) {
        std::string t = "N/A";
        // An empty statistic has a count of 0, so the average is worked out only when there is a
        // sample.
        if (!s.Empty())
            t = Fmt("avg %.3f, count %s, max %s frames", double(s.Sum()) / double(s.Count()), s.Count(), s.Max());
        lines.push_back(std::string(name) + ": " + t);
    };
    // Every 20 ms turn counts once, as a decode, a plain concealment or a FEC attempt, so the
    // top-level percentages share this sum, while the indented ones are relative to their own
    // group.
    const unsigned total = decodeCalls + concealCalls + fecAttempts;
    line(0, "decode", decodeCalls, total);
    line(1, "ok", decodedOk, decodeCalls);
    line(1, "bad seq", badSeq, decodeCalls);
    if (concealCalls != 0) {
        line(0, "recover (PLC)", concealCalls, total);
        line(1, "ok", concealOk, concealCalls);
    }
    // (Both once the peer's FEC data came after losses concealed without it.)
    if (concealCalls == 0 || fecAttempts != 0) {
        line(0, "recover (FEC)", fecAttempts, total);
        line(1, "ok", fecOk, fecAttempts);
        line(1, "failed", fecFailed, fecAttempts);
        line(1, "jb no frame", fecNoFrame, fecAttempts);
        line(1, "bad seq", fecBadSeq, fecAttempts);
    }
    series("lost series", lostSeries);
    series("FEC OK series", fecOkSeries);
    lines.push_back("Multiparsed frames: " + std::to_string(multiFramePackets));
    if (droppedPackets != 0) lines.push_back("Dropped packets: " + std::to_string(droppedPackets));
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}
void LogCallbackException(const KtLogV2::Log* log, const char* label)
{
    if (!log) return;
    try {
        // Rethrows the exception being handled to find its type; with none in flight this would
        // end the process, so the function may be called only from a catch handler.
        throw;
    } catch (const std::exception& e) {
        log->Put(Error, Utils::LocaleStringToUnicode(std::string(label) + ": ") + Utils::ExceptionInfo(e).ToString(),
                 true);
    } catch (...) {
        Write(*log, Error, std::string(label) + ": unknown exception");
    }
}

} // namespace PjOpus
