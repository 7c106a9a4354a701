#pragma once
// Which sender a stream plays and answers (symmetric RTP with a latch).
//
// Valid RTP from the remote SDP's address is always the peer. While nothing is
// latched, the first address whose packets run in sequence for kProbation is latched
// at once (a peer behind a NAT, whose SDP's address never sends). Once a source is
// latched it keeps its place for the call; another address takes it over only
//  - by carrying the played SSRC on in sequence for PJMEDIA_UDP_SWITCH_PACKETS (the
//    peer's NAT rebound), or
//  - with a new SSRC, when it was first heard after the latched source had been
//    silent for kSilenceMs and then sent kTakeoverMs of continuous in-sequence
//    packets (the peer moved).
// Any packet of a negotiated payload type from the latched source, comfort noise
// included, renews its place. A new SSRC from the latched address is played only
// after kProbation packets in sequence. Everything else is a stranger's.
//
// Not thread-safe: the stream calls it under its receive lock. Time comes from the
// caller (ms on any monotonic clock), so the rule runs on a test's clock.
#include <cstdint>

#include "PjMediaCore/pjlib.h"

namespace PjMediaCore {

class SourceLatch
{
public:
    // RFC 3550 A.1's MIN_SEQUENTIAL: packets in sequence before a new source plays.
    static constexpr unsigned kProbation = 2;
    // How long the latched source must have been silent before an address first
    // heard since may become a candidate, and how long that candidate then sends.
    static constexpr int64_t kSilenceMs = 2000;
    static constexpr int64_t kTakeoverMs = 1000;
    // A wider gap between two packets of a run ends it (above any packet duration).
    static constexpr int64_t kRunGapMs = 250;

    enum class Verdict {
        Stranger,   // from another address: count and drop, send nothing there
        Probation,  // a new source proving itself: hold back
        Latched,    // the source we play
        Moved,      // another address took the place: our RTP goes there from now on
    };
    struct Packet {
        const pj_sockaddr* from = nullptr;  // null: the transport did not tell
        bool signalled = false;             // from the remote SDP's address
        bool fromDest = false;              // from where our RTP goes now
        uint32_t ssrc = 0;
        uint16_t seq = 0;
    };

    // One valid packet of a negotiated payload type, at nowMs. playedSsrc: the SSRC
    // being played (null while none is).
    Verdict Accept(const Packet& p, int64_t nowMs, const uint32_t* playedSsrc);
    // The verdict counts as a stranger's (not as a new source's probation).
    bool LastWasStranger() const { return m_lastStranger; }

private:
    struct Run {
        bool seen = false;
        pj_sockaddr addr{};
        uint32_t ssrc = 0;
        uint16_t seq = 0;
        unsigned count = 0;
        int64_t firstMs = 0;  // the run's first packet
        int64_t lastMs = 0;   // its last packet
        // One more packet (from: null for the latched address); the run's length.
        unsigned Next(const pj_sockaddr* from, uint32_t id, uint16_t sq, int64_t nowMs);
    };
    Run& RunOf(const pj_sockaddr* from);
    Verdict Take(Run& run, int64_t nowMs);

    bool m_latched = false;
    int64_t m_latchedMs = 0;  // the latched source's last packet
    bool m_lastStranger = false;
    // Runs of other addresses: a bounded table, the least recently heard giving way.
    static constexpr unsigned kRuns = 8;
    Run m_runs[kRuns];
    Run m_newSsrc;  // a new SSRC from the latched address
};

}  // namespace PjMediaCore
