#pragma once
// A replayable network trace for jitter-buffer tests and benchmarks, and its
// replay through a buffer read once per frame on a simulated clock.
//
// Packets of one frame are sent on the sender's clock; each is lost with
// probability `loss`, delayed by base + N(0, sigma) ms (never below zero) and,
// with probability `reorder`, sent on at once without delay, overtaking those
// ahead of it (as Linux's netem reorders).
#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

namespace PjTest {

struct TracePacket {
    unsigned seq = 0;
    double sendMs = 0, arriveMs = 0;
};

struct JitterTrace {
    double frameMs = 20;
    unsigned sent = 0, lost = 0;
    std::vector<TracePacket> arrivals;  // in arrival order; lost packets are left out
    double p97DelayMs = 0;              // of the delivered packets
};

inline JitterTrace MakeJitterTrace(uint32_t seed, unsigned packets, double sigmaMs = 30, double loss = 0.03,
                                   double reorder = 0.01, double baseMs = 50, double frameMs = 20)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> jitter(0, sigmaMs);
    std::uniform_real_distribution<double> u(0, 1);
    JitterTrace t;
    t.frameMs = frameMs;
    t.sent = packets;
    std::vector<double> delays;
    for (unsigned i = 0; i < packets; ++i) {
        const double d = std::max(0.0, baseMs + jitter(rng));
        const bool lost = u(rng) < loss;
        const bool early = u(rng) < reorder;
        if (lost) {
            ++t.lost;
            continue;
        }
        TracePacket p;
        p.seq = i;
        p.sendMs = i * frameMs;
        p.arriveMs = p.sendMs + (early ? 0.0 : d);
        delays.push_back(p.arriveMs - p.sendMs);
        t.arrivals.push_back(p);
    }
    std::stable_sort(t.arrivals.begin(), t.arrivals.end(),
                     [](const TracePacket& a, const TracePacket& b) { return a.arriveMs < b.arriveMs; });
    std::sort(delays.begin(), delays.end());
    if (!delays.empty()) t.p97DelayMs = delays[std::min(delays.size() - 1, size_t(delays.size() * 0.97))];
    return t;
}

// What a buffer made of a trace.
struct ReplayFigures {
    unsigned lateDiscarded = 0;  // delivered packets never played (their turn had passed)
    unsigned concealed = 0;      // reads after the first frame played that gave no frame
    double meanAddedMs = 0;      // time from arrival to play-out, over the frames played
    unsigned played = 0;
};

// Replays the trace: before each read at k * frameMs, every packet arrived by then
// is put (put(seq)); read() returns the sequence number played, or -1 for no frame.
// Reads go on until the last packet sent is due and whatever was held is played.
inline ReplayFigures ReplayTrace(const JitterTrace& t, const std::function<void(unsigned)>& put,
                                 const std::function<int()>& read)
{
    ReplayFigures f;
    std::vector<double> arrived(t.sent, -1);
    size_t next = 0;
    bool started = false;
    double delaySum = 0;
    unsigned idle = 0;
    for (unsigned k = 0;; ++k) {
        const double now = k * t.frameMs;
        for (; next < t.arrivals.size() && t.arrivals[next].arriveMs <= now; ++next) {
            arrived[t.arrivals[next].seq] = t.arrivals[next].arriveMs;
            put(t.arrivals[next].seq);
        }
        const int seq = read();
        if (seq >= 0 && unsigned(seq) < t.sent && arrived[unsigned(seq)] >= 0) {
            started = true;
            idle = 0;
            ++f.played;
            delaySum += now - arrived[unsigned(seq)];
            arrived[unsigned(seq)] = -2;  // played
        } else if (started) {
            ++f.concealed;
            if (next == t.arrivals.size() && ++idle > 50) break;  // a second with nothing left to play
        }
    }
    f.concealed -= std::min(f.concealed, idle);  // the reads after the end
    for (double a : arrived) f.lateDiscarded += a >= 0;
    f.meanAddedMs = f.played ? delaySum / f.played : 0;
    return f;
}

}  // namespace PjTest
