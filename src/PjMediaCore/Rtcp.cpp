// RTCP session (RFC 3550): receiver statistics, SR/RR with SDES CNAME, BYE,
// and a checked parser of compound packets.
#include <arpa/inet.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "PjMediaCore/EventLoop.h"
#include "PjMediaCore/pjmedia_rtp.h"

namespace {

// Keeps the statistics of one RTP stream in each direction and exchanges them as RTCP. Received
// packets pass through RxRtp, which updates sequence, loss and jitter state; sent packets update
// the counters and the last timestamp. Build turns that state into a sender or receiver report
// plus SDES, and starts a new loss interval as it does so. Walk reads incoming compound packets,
// storing the peer's report times that the next Build echoes and working out the round trip from
// the peer's echo of ours. A session must go through pjmedia_rtcp_init first, since the clock and
// its offset are set there.
constexpr unsigned kPtSr = 200, kPtRr = 201, kPtSdes = 202, kPtBye = 203;

constexpr pj_int64_t kNtpEpochOffsetS = 2208988800ll;  // 1900 to 1970

pj_int64_t RealtimeUs()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return pj_int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

pj_int64_t NowUs(const pjmedia_rtcp_session* s) { return s->clock_us ? s->clock_us() : PjMonotonicUs(); }

// Our NTP time: the wall clock at the session's start moved on by its steady
// clock, so a wall-clock step never shows in round trips or report times.
void NtpNow(const pjmedia_rtcp_session* s, pj_uint32_t& sec, pj_uint32_t& frac)
{
    // ntp_offset_us is wall time minus session clock at init, so the sum is microseconds since
    // 1970.
    const pj_int64_t us = s->ntp_offset_us + NowUs(s);
    sec = static_cast<pj_uint32_t>(us / 1000000 + kNtpEpochOffsetS);
    // Scales microseconds to units of 2^-32 s: 500000 becomes 0x80000000. The shifted value stays
    // below 2^52, so 64 bits are enough.
    frac = static_cast<pj_uint32_t>((pj_uint64_t(us % 1000000) << 32) / 1000000ull);
}

// Big-endian writer over a fixed buffer. Once a byte does not fit, ok turns false and len stays at
// cap, so later writes fail too and callers need to test ok just once, at the end.
struct Out {
    pj_uint8_t* p;
    size_t cap;
    size_t len = 0;
    bool ok = true;
    void U8(unsigned v)
    {
        if (len + 1 > cap) {
            ok = false;
            return;
        }
        p[len++] = static_cast<pj_uint8_t>(v);
    }
    void U16(unsigned v)
    {
        U8(v >> 8);
        U8(v);
    }
    void U32(pj_uint32_t v)
    {
        U16(v >> 16);
        U16(v & 0xFFFF);
    }
    void Pad4()
    {
        while (ok && len % 4) U8(0);
    }
    // Fills in the 16-bit length (words - 1) of the packet that starts at start.
    void Close(size_t start)
    {
        // After an overflow the header at start may not have been written, and start + 2 could lie
        // past the buffer.
        if (!ok) return;
        // Needs a length that is a multiple of four. A sender report without blocks has 28 bytes,
        // giving 28 / 4 - 1 = 6.
        const size_t words = (len - start) / 4 - 1;
        p[start + 2] = static_cast<pj_uint8_t>(words >> 8);
        p[start + 3] = static_cast<pj_uint8_t>(words);
    }
};

pj_uint32_t Rd32(const pj_uint8_t* b) { return pj_uint32_t(b[0]) << 24 | pj_uint32_t(b[1]) << 16 | pj_uint32_t(b[2]) << 8 | b[3]; }

// Writes the 24-byte block on the received source. It moves exp_prior and rx_prior on, so each
// call closes one loss interval and must belong to one report.
void ReportBlock(pjmedia_rtcp_session* s, Out& o)
{
    const pj_uint32_t extMax = s->seq_ctrl.cycles + s->seq_ctrl.max_seq;
    // Unsigned arithmetic across a wrap: base 65534, max_seq 1 and cycles 65536 give 65537 - 65534
    // + 1 = 4 packets, namely 65534, 65535, 0 and 1.
    const pj_uint32_t expected = extMax - s->seq_ctrl.base_seq + 1;
    // Duplicates count as received, so this can be negative; it is then held within the signed
    // 24-bit range of the field.
    pj_int64_t lost = pj_int64_t(expected) - s->received;
    if (lost > 0x7FFFFF) lost = 0x7FFFFF;
    if (lost < -0x800000) lost = -0x800000;
    const pj_uint32_t expInt = expected - s->exp_prior;
    const pj_uint32_t rxInt = s->received - s->rx_prior;
    s->exp_prior = expected;
    s->rx_prior = s->received;
    const pj_int64_t lostInt = pj_int64_t(expInt) - rxInt;
    // Loss over the interval in 1/256 units: 100 expected and 75 received give (25 << 8) / 100 =
    // 64, a quarter. A total loss gives 256, which the next line cuts to 255 to fit a byte.
    const unsigned fraction = (expInt == 0 || lostInt <= 0) ? 0 : static_cast<unsigned>((lostInt << 8) / expInt);
    s->stat.rx.fraction = fraction > 255 ? 255 : fraction;
    s->stat.rx.loss = lost > 0 ? static_cast<unsigned>(lost) : 0;
    pj_uint32_t dlsr = 0;
    // Time since the peer's last sender report in 1/65536 s, so 1.5 s becomes 98304. It stays 0
    // while no such report has come.
    if (s->rx_lsr) dlsr = static_cast<pj_uint32_t>((NowUs(s) - s->rx_lsr_time_us) * 65536 / 1000000);
    o.U32(s->peer_ssrc);
    o.U8(s->stat.rx.fraction);
    // Two's complement in 24 bits: -1 goes out as 0xFFFFFF.
    const pj_uint32_t lost24 = static_cast<pj_uint32_t>(lost) & 0xFFFFFF;
    o.U8(lost24 >> 16);
    o.U16(lost24 & 0xFFFF);
    o.U32(extMax);
    o.U32(static_cast<pj_uint32_t>(s->jitter));
    o.U32(s->rx_lsr);
    o.U32(dlsr);
}

// Appends a report and an SDES packet. It is a sender report if RTP was sent since the last build,
// otherwise a receiver report, and the flag is cleared for the next round.
void Build(pjmedia_rtcp_session* s, Out& o)
{
    // Decides both the count in the header and whether ReportBlock runs; the two must agree or the
    // receiver would misread the packet.
    const bool block = s->seq_init && s->received > 0;
    const size_t start = o.len;
    if (s->sent_since_report) {
        o.U8(0x80 | (block ? 1 : 0));
        o.U8(kPtSr);
        o.U16(0);
        o.U32(s->ssrc);
        pj_uint32_t sec, frac;
        NtpNow(s, sec, frac);
        o.U32(sec);
        o.U32(frac);
        // The media clock at that NTP time: the last packet's timestamp names
        // its first sample, captured one packet before it was sent.
        const pj_int64_t elapsed = NowUs(s) - s->tx_last_time_us;
        // With 160 samples per frame at 8000 Hz and 20 ms since the last packet, the timestamp
        // moves on by 160 + 160 = 320.
        const pj_int64_t ahead = s->samples_per_frame + (elapsed > 0 ? elapsed * s->clock_rate / 1000000 : 0);
        o.U32(s->tx_last_ts + static_cast<pj_uint32_t>(ahead));
        o.U32(s->tx_pkt);
        o.U32(s->tx_bytes);
    } else {
        o.U8(0x80 | (block ? 1 : 0));
        o.U8(kPtRr);
        o.U16(0);
        o.U32(s->ssrc);
    }
    if (block) ReportBlock(s, o);
    // Closed before SDES begins, because Close measures from start to the current end.
    o.Close(start);
    s->sent_since_report = PJ_FALSE;
    // SDES with our CNAME.
    const size_t sdes = o.len;
    o.U8(0x81);
    o.U8(kPtSdes);
    o.U16(0);
    o.U32(s->ssrc);
    const size_t n = std::strlen(s->cname);
    o.U8(1);
    o.U8(static_cast<unsigned>(n));
    for (size_t i = 0; i < n; ++i) o.U8(static_cast<unsigned char>(s->cname[i]));
    // The zero ends the item list and is required even when the length is already aligned; Pad4
    // then fills the word. A 5-byte CNAME ends at 8 + 2 + 5 + 1 = 16, a 6-byte one at 17 and is
    // padded to 20.
    o.U8(0);
    o.Pad4();
    o.Close(sdes);
}

}  // namespace

extern "C" {

// Read by pjmedia_rtcp_init and kept in the session, so setting it later leaves existing sessions
// on their own clock.
pj_int64_t (*g_pjmediaRtcpClockForTest)(void) = nullptr;

void pjmedia_rtcp_init(pjmedia_rtcp_session* s, const char* name, unsigned clock_rate, unsigned samples_per_frame,
                       pj_uint32_t ssrc)
{
    if (!s) return;
    // The fields not set below rely on this zero: peer_ssrc 0 means no peer known, rx_lsr 0 means
    // no sender report seen.
    std::memset(s, 0, sizeof(*s));
    if (name) std::snprintf(s->name, sizeof(s->name), "%s", name);
    if (name && *name)
        std::snprintf(s->cname, sizeof(s->cname), "%s", name);
    else
        std::snprintf(s->cname, sizeof(s->cname), "%08x@halvox", static_cast<unsigned>(pj_rand()));
    // The rate converts clock time to timestamp units; with 0 the arrival times would stand still.
    s->clock_rate = clock_rate ? clock_rate : 8000;
    s->samples_per_frame = samples_per_frame;
    s->ssrc = ssrc;
    // Must come before the offset, because NowUs reads clock_us; an offset taken from another
    // clock would shift the NTP times.
    s->clock_us = g_pjmediaRtcpClockForTest;
    s->ntp_offset_us = RealtimeUs() - NowUs(s);
}

// Names the source whose RTP follows. The same source again changes nothing; a different one
// restarts sequence, loss interval and jitter, while the running packet and byte totals are kept.
void pjmedia_rtcp_rx_source(pjmedia_rtcp_session* s, pj_uint32_t ssrc)
{
    if (!s || (s->seq_init && s->peer_ssrc == ssrc)) return;
    if (s->peer_ssrc != ssrc) {
        s->rx_lsr = 0;  // a report of another source says nothing about this one
        s->rx_lsr_time_us = 0;
    }
    if (s->seq_init) {
        // Another source: its statistics start over.
        s->seq_init = PJ_FALSE;
        s->received = 0;
        s->exp_prior = s->rx_prior = 0;
        s->have_transit = PJ_FALSE;
        s->jitter = 0;
        s->stat.rx.jitter = 0;
    }
    s->peer_ssrc = ssrc;
}

}  // extern "C"

namespace {

// Common path for received RTP. The sequence tracker decides whether the packet counts; jitter is
// updated only when the caller has a usable timestamp, with arrival in the same units as ts.
void RxRtp(pjmedia_rtcp_session* s, unsigned seq, unsigned ts, unsigned payload, pj_int64_t arrival, bool jitter)
{
    const pj_uint16_t seq16 = static_cast<pj_uint16_t>(seq);
    pjmedia_rtp_status st{};
    if (!s->seq_init) {
        pjmedia_rtp_seq_init(&s->seq_ctrl, seq16);
        // pjmedia_rtp_seq_init leaves probation alone. At 0 the first packet counts at once
        // instead of entering source validation.
        s->seq_ctrl.probation = 0;
        s->seq_init = PJ_TRUE;
    } else {
        pjmedia_rtp_seq_update(&s->seq_ctrl, seq16, &st);
        // The tracker has just taken this packet as its new base, so the counts compared with it
        // must restart too, or the old packets would show up as negative loss.
        if (st.status.flag.restart) {
            s->received = 0;
            s->exp_prior = s->rx_prior = 0;
        }
        if (st.status.flag.dup) ++s->stat.rx.dup;
        if (st.status.flag.outorder) ++s->stat.rx.reorder;
        // A duplicate is also flagged bad but still counts as received; a packet after an
        // unconfirmed big jump is left out altogether.
        if (st.status.flag.bad && !st.status.flag.dup) return;
    }
    ++s->received;
    ++s->stat.rx.pkt;
    s->stat.rx.bytes += payload;
    if (!jitter) return;
    const pj_int64_t transit = arrival - pj_int64_t(ts);
    // The first packet only sets the reference. If ts wraps from 4294967200 to 64 while arrival
    // moves by 160, the raw difference is 2^32, and the 32-bit cast turns it into 0.
    if (s->have_transit) {
        // Transit differences wrap with the 32-bit timestamp.
        pj_int64_t d = static_cast<pj_int32_t>(static_cast<pj_uint32_t>(transit - s->transit));
        if (d < 0) d = -d;
        // Running mean with gain 1/16: from 0, a difference of 160 gives 10. Kept as a double so
        // that small changes are not rounded away.
        s->jitter += (double(d) - s->jitter) / 16.0;
        s->stat.rx.jitter = static_cast<unsigned>(s->jitter);
    }
    s->transit = transit;
    s->have_transit = PJ_TRUE;
}

// Session time in timestamp units: 20 ms at 8000 Hz is 160.
pj_int64_t ArrivalNow(const pjmedia_rtcp_session* s) { return NowUs(s) * s->clock_rate / 1000000; }

}  // namespace

extern "C" {

void pjmedia_rtcp_rx_rtp2(pjmedia_rtcp_session* s, unsigned seq, unsigned ts, unsigned payload, pj_int64_t arrival)
{
    if (s) RxRtp(s, seq, ts, payload, arrival, true);
}

void pjmedia_rtcp_rx_rtp(pjmedia_rtcp_session* s, unsigned seq, unsigned ts, unsigned payload)
{
    if (s) RxRtp(s, seq, ts, payload, ArrivalNow(s), true);
}

// Counts a packet for loss and totals without touching jitter; the transit reference remains that
// of the last packet with timing.
void pjmedia_rtcp_rx_event(pjmedia_rtcp_session* s, unsigned seq, unsigned payload)
{
    if (s) RxRtp(s, seq, 0, payload, 0, false);
}

// Stores the timestamp together with the send time, the pair from which Build extrapolates the
// media clock.
void pjmedia_rtcp_tx_rtp2(pjmedia_rtcp_session* s, unsigned ptsize, pj_uint32_t ts)
{
    if (!s) return;
    ++s->tx_pkt;
    s->tx_bytes += ptsize;
    s->tx_last_ts = ts;
    s->tx_last_time_us = NowUs(s);
    s->sent_since_report = PJ_TRUE;
}

// For callers without a timestamp: assumes exactly one frame since the previous packet, so a pause
// is not reflected.
void pjmedia_rtcp_tx_rtp(pjmedia_rtcp_session* s, unsigned ptsize)
{
    if (!s) return;
    pjmedia_rtcp_tx_rtp2(s, ptsize, s->tx_last_ts + s->samples_per_frame);
}

// The packet lives in the session's own buffer, and the next call overwrites it. A length of 0
// means that it did not fit.
void pjmedia_rtcp_build_rtcp(pjmedia_rtcp_session* s, void** rtcp_pkt, int* len)
{
    if (!s || !rtcp_pkt || !len) return;
    Out o{s->buf, sizeof(s->buf)};
    Build(s, o);
    *rtcp_pkt = s->buf;
    *len = o.ok ? static_cast<int>(o.len) : 0;
}

// length holds the capacity on entry and the size written on success; on PJ_ETOOSMALL it keeps the
// caller's value.
pj_status_t pjmedia_rtcp_build_rtcp_bye(pjmedia_rtcp_session* s, void* buf, pj_size_t* length, const pj_str_t* reason)
{
    if (!s || !buf || !length) return PJ_EINVAL;
    Out o{static_cast<pj_uint8_t*>(buf), *length};
    Build(s, o);
    const size_t start = o.len;
    o.U8(0x81);
    o.U8(kPtBye);
    o.U16(0);
    o.U32(s->ssrc);
    if (reason && reason->ptr && reason->slen > 0) {
        // The reason's length is sent in one byte, so longer text is cut at 255 bytes.
        const size_t n = reason->slen > 255 ? 255 : static_cast<size_t>(reason->slen);
        o.U8(static_cast<unsigned>(n));
        for (size_t i = 0; i < n; ++i) o.U8(static_cast<unsigned char>(reason->ptr[i]));
        o.Pad4();
    }
    o.Close(start);
    if (!o.ok) return PJ_ETOOSMALL;
    *length = o.len;
    return PJ_SUCCESS;
}

}  // extern "C"

namespace {

// Walks a compound packet; with s it takes what it reads, without it only
// checks the form. firstSender: the SSRC of the first packet's sender.
pj_status_t Walk(pjmedia_rtcp_session* s, const pj_uint8_t* b, size_t size, pj_uint32_t* firstSender)
{
    size_t off = 0;
    auto bad = [&] {
        if (s) ++s->stat.rx_bad;
        return PJMEDIA_RTCP_EINPKT;
    };
    if (size < 4) return bad();
    while (off < size) {
        if (size - off < 4) return bad();
        const pj_uint8_t* h = b + off;
        if ((h[0] >> 6) != 2) return bad();
        const unsigned count = h[0] & 0x1F;
        const unsigned pt = h[1];
        // The field counts words minus one, so 6 means 28 bytes. The result is at least 4, which
        // guarantees that the loop moves on.
        const size_t len = (size_t(h[2]) << 8 | h[3]) * 4 + 4;
        if (len > size - off) return bad();
        // A packet of 4 bytes, such as a BYE with count 0, carries no SSRC and reports 0.
        if (off == 0 && firstSender) *firstSender = len >= 8 ? Rd32(h + 4) : 0;
        switch (pt) {
        case kPtSr:
        case kPtRr: {
            const size_t fixed = pt == kPtSr ? 28 : 8;
            // Covers the fixed part and the report blocks before they are read: a sender report
            // with one block needs 28 + 24 = 52 bytes.
            if (len < fixed + size_t(count) * 24) return bad();
            if (!s) break;
            const pj_uint32_t sender = Rd32(h + 4);
            if (pt == kPtSr) {
                ++s->stat.rx_sr;
                // Only the source we report on: our report echoes its LSR.
                if (!s->seq_init || s->peer_ssrc == 0 || sender == s->peer_ssrc) {
                    // Before RTP arrives, a sender report may name the peer. If RTP then comes
                    // from the same SSRC, pjmedia_rtcp_rx_source keeps these report times.
                    s->peer_ssrc = sender;
                    // The middle 32 bits of the NTP time: seconds 0x11112222 and fraction
                    // 0x33334444 give 0x22223333.
                    s->rx_lsr = (Rd32(h + 8) << 16) | (Rd32(h + 12) >> 16);
                    s->rx_lsr_time_us = NowUs(s);
                    s->peer_sr_rtp_ts = Rd32(h + 16);
                    s->peer_sr_pkt = Rd32(h + 20);
                    s->peer_sr_bytes = Rd32(h + 24);
                }
            } else {
                ++s->stat.rx_rr;
            }
            for (unsigned i = 0; i < count; ++i) {
                const pj_uint8_t* rb = h + fixed + 24 * i;
                if (Rd32(rb) != s->ssrc) continue;  // about another source
                s->stat.tx.fraction = rb[4];
                pj_int32_t lost = pj_int32_t(pj_uint32_t(rb[5]) << 16 | pj_uint32_t(rb[6]) << 8 | rb[7]);
                // Extends the 24-bit sign: 0xFFFFFF becomes -1, which is then stored as no loss.
                if (lost & 0x800000) lost -= 0x1000000;
                s->stat.tx.loss = lost > 0 ? static_cast<unsigned>(lost) : 0;
                s->stat.tx.jitter = Rd32(rb + 12);
                const pj_uint32_t lsr = Rd32(rb + 16), dlsr = Rd32(rb + 20);
                // An LSR of 0 means the peer has had no sender report from us to echo.
                if (lsr) {
                    // RFC 3550 6.4.1: arrival - LSR - DLSR, in 1/65536 s.
                    pj_uint32_t sec, frac;
                    NtpNow(s, sec, frac);
                    const pj_uint32_t now = (sec << 16) | (frac >> 16);
                    // Wraps modulo 2^32 like its inputs. If 98304 units passed since our report
                    // and the peer held it for 65536, 32768 remain, which is 500 ms.
                    const pj_uint32_t rtt = now - lsr - dlsr;
                    // A slightly negative result wraps to a huge number, so the 60 s limit drops
                    // it as well. Adding 32768 rounds to the nearest millisecond.
                    if (rtt < (60u << 16)) s->stat.rtt_ms = static_cast<unsigned>((pj_uint64_t(rtt) * 1000 + 32768) >> 16);
                }
            }
            break;
        }
        case kPtSdes: {
            if (s) ++s->stat.rx_sdes;
            size_t p = 4;
            for (unsigned c = 0; c < count; ++c) {
                if (p + 4 > len) return bad();
                const pj_uint32_t ssrc = Rd32(h + p);
                p += 4;
                for (;;) {
                    if (p >= len) return bad();
                    const unsigned type = h[p];
                    if (type == 0) {
                        // Goes to the next word boundary past the zero: from 17 to 20, and from 16
                        // also to 20, as the zero then takes a whole word.
                        p = (p + 4) & ~size_t(3);  // end of items, padded to a word
                        break;
                    }
                    // The first test must precede the second, which reads the length byte at p +
                    // 1.
                    if (p + 2 > len || p + 2 + h[p + 1] > len) return bad();
                    const unsigned n = h[p + 1];
                    if (s && type == 1 && (s->peer_ssrc == 0 || ssrc == s->peer_ssrc)) {
                        // Keeps at most 64 bytes plus the terminator, though the whole item is
                        // skipped below.
                        std::memcpy(s->peer_cname, h + p + 2, n < 64 ? n : 64);
                        s->peer_cname[n < 64 ? n : 64] = '\0';
                    }
                    p += 2 + n;
                }
            }
            break;
        }
        case kPtBye:
            if (s) ++s->stat.rx_bye;
            break;
        default:  // APP, feedback and others: not ours to read
            break;
        }
        off += len;
    }
    return PJ_SUCCESS;
}

}  // namespace

extern "C" {

// Packets ahead of a malformed one have already updated the session when the error returns;
// pjmedia_rtcp_check judges the whole form without a session.
pj_status_t pjmedia_rtcp_rx_rtcp(pjmedia_rtcp_session* s, const void* pkt, pj_size_t size)
{
    if (!s || (!pkt && size)) return PJ_EINVAL;
    return Walk(s, static_cast<const pj_uint8_t*>(pkt), size, nullptr);
}

// sender_ssrc may be null. It is filled from the first packet, so it can be set even when a later
// packet fails the check.
pj_status_t pjmedia_rtcp_check(const void* pkt, pj_size_t size, pj_uint32_t* sender_ssrc)
{
    if (!pkt && size) return PJ_EINVAL;
    return Walk(nullptr, static_cast<const pj_uint8_t*>(pkt), size, sender_ssrc);
}

// For a non-negative random number the result runs from 2500 to 7500 ms, that is 5 s varied by
// half either way, which keeps participants from reporting in step.
unsigned pjmedia_rtcp_next_interval_ms(void)
{
    return 2500 + static_cast<unsigned>(pj_rand() % 5001);
}

}  // extern "C"
