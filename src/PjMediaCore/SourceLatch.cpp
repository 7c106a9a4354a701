/*
 * Decides for each packet whether its sender is the one to play. Accept lets the signalled address
 * and the current destination renew the latch directly; packets from elsewhere go through RunOf to
 * their address's run, which Next extends or restarts. The run's length and start time then lead
 * to waiting, rejection or Take, which moves the latch. A candidate's silence is measured from
 * m_latchedMs, which the latched source's packets keep advancing.
 */
#include "PjMediaCore/SourceLatch.h"

#include "PjMediaCore/pjmedia_transport.h"

namespace PjMediaCore {

unsigned SourceLatch::Run::Next(const pj_sockaddr* from, uint32_t id, uint16_t sq, int64_t nowMs)
{
    const bool sameAddr = !from || pj_sockaddr_cmp(&addr, from) == 0;
    // The cast carries the sequence over its wrap, 65535 to 0. A duplicate or reordered packet
    // restarts the run at 1.
    if (seen && sameAddr && id == ssrc && sq == static_cast<uint16_t>(seq + 1) && nowMs - lastMs <= kRunGapMs) {
        ++count;
    } else {
        seen = true;
        if (from) addr = *from;
        ssrc = id;
        count = 1;
        firstMs = nowMs;
    }
    seq = sq;
    lastMs = nowMs;
    return count;
}

SourceLatch::Run& SourceLatch::RunOf(const pj_sockaddr* from)
{
    Run* spare = &m_runs[0];
    for (Run& r : m_runs) {
        if (r.seen && pj_sockaddr_cmp(&r.addr, from) == 0) return r;
        if (spare->seen && (!r.seen || r.lastMs < spare->lastMs)) spare = &r;
    }
    // Makes Next start afresh instead of continuing the evicted address's run.
    spare->seen = false;
    return *spare;
}

SourceLatch::Verdict SourceLatch::Take(Run& run, int64_t nowMs)
{
    m_latched = true;
    m_latchedMs = nowMs;
    run.seen = false;
    m_newSsrc.seen = false;
    return Verdict::Moved;
}

SourceLatch::Verdict SourceLatch::Accept(const Packet& p, int64_t nowMs, const uint32_t* playedSsrc)
{
    m_lastStranger = false;
    if (p.signalled || p.fromDest) {
        m_latched = true;
        m_latchedMs = nowMs;
        if (playedSsrc && p.ssrc != *playedSsrc) {
            if (m_newSsrc.Next(nullptr, p.ssrc, p.seq, nowMs) < kProbation) return Verdict::Probation;
            m_newSsrc.seen = false;
        }
        return Verdict::Latched;
    }
    Run& run = RunOf(p.from);
    const unsigned n = run.Next(p.from, p.ssrc, p.seq, nowMs);
    if (!m_latched) return n >= kProbation ? Take(run, nowMs) : Verdict::Probation;
    const bool playedOn = playedSsrc && p.ssrc == *playedSsrc;
    if (playedOn && n >= PJMEDIA_UDP_SWITCH_PACKETS) return Take(run, nowMs);
    // A mover: first heard only after the latched source had fallen silent, and
    // continuous since. A sender that began while the peer talked or paused briefly
    // never qualifies, however long it goes on.
    const bool candidate = !playedOn && run.firstMs - m_latchedMs >= kSilenceMs;
    // With the latched source last heard at 5000 ms, a run begun at 7000 takes over at 8000 at the
    // earliest.
    if (candidate && nowMs - run.firstMs >= kTakeoverMs) return Take(run, nowMs);
    m_lastStranger = !candidate;
    return candidate ? Verdict::Probation : Verdict::Stranger;
}

}  // namespace PjMediaCore
