#pragma once
// Media core: RTP and RTCP sessions (RFC 3550). Packets are peer data: decode
// checks version, length, CSRC count, extension and padding before use.
#include "PjMediaCore/pjmedia_base.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PJMEDIA_RTP_MAX_PKT 1500

// The fixed RTP header as on the wire (x86-64: bit fields low bit first).
typedef struct pjmedia_rtp_hdr {
    unsigned cc : 4;  // CSRC count
    unsigned x : 1;   // extension
    unsigned p : 1;   // padding
    unsigned v : 2;   // version
    unsigned pt : 7;
    unsigned m : 1;   // marker
    pj_uint16_t seq;  // network order
    pj_uint32_t ts;   // network order
    pj_uint32_t ssrc; // network order
} __attribute__((packed)) pjmedia_rtp_hdr;

// RFC 3550 appendix A.1 source state.
typedef struct pjmedia_rtp_seq_session {
    pj_uint16_t max_seq;
    pj_uint32_t cycles;    // shifted count of sequence wraps
    pj_uint32_t base_seq;
    pj_uint32_t bad_seq;
    pj_uint32_t probation;
} pjmedia_rtp_seq_session;

typedef struct pjmedia_rtp_status {
    union {
        struct {
            unsigned bad : 1;        // not to be used (bad sequence, bad type, probation)
            unsigned badpt : 1;
            unsigned badssrc : 1;    // the source changed its SSRC (adopted, restarted)
            unsigned dup : 1;
            unsigned outorder : 1;
            unsigned probation : 1;
            unsigned restart : 1;    // sequence restarted
        } flag;
        pj_uint16_t value;
    } status;
    pj_uint16_t diff;  // sequence distance from the highest so far
} pjmedia_rtp_status;

typedef struct pjmedia_rtp_session {
    pjmedia_rtp_hdr out_hdr;
    pjmedia_rtp_seq_session seq_ctrl;
    pj_uint16_t out_pt;
    pj_uint32_t out_extseq;
    pj_bool_t has_peer_ssrc;
    pj_uint32_t peer_ssrc;
    pj_uint32_t received;
} pjmedia_rtp_session;

// Our sending side: payload type, SSRC, first sequence number and timestamp.
pj_status_t pjmedia_rtp_session_init(pjmedia_rtp_session* ses, int default_pt, pj_uint32_t sender_ssrc);
pj_status_t pjmedia_rtp_session_init2(pjmedia_rtp_session* ses, int default_pt, pj_uint32_t sender_ssrc,
                                      pj_uint16_t seq, pj_uint32_t ts);
// Header of the next packet: sequence + 1, timestamp = the previous packet's
// (the initial one for the first) + ts_len. *rtphdr points into the session
// (12 bytes, valid until the next encode).
pj_status_t pjmedia_rtp_encode_rtp(pjmedia_rtp_session* ses, int pt, int m, int payload_len, int ts_len,
                                   const void** rtphdr, int* hdrlen);
// Checks a received packet and finds its payload (after CSRCs and extension,
// before padding). PJMEDIA_RTP_EINVER / PJMEDIA_RTP_EINLEN when malformed.
pj_status_t pjmedia_rtp_decode_rtp(pjmedia_rtp_session* ses, const void* pkt, int pkt_len,
                                   const pjmedia_rtp_hdr** hdr, const void** payload, unsigned* payloadlen);
// Source validation of a decoded header: probation, wrap, restart, SSRC change,
// payload type (when check_pt).
void pjmedia_rtp_session_update2(pjmedia_rtp_session* ses, const pjmedia_rtp_hdr* hdr, pjmedia_rtp_status* seq_st,
                                 pj_bool_t check_pt);
void pjmedia_rtp_seq_init(pjmedia_rtp_seq_session* seq_ctrl, pj_uint16_t seq);
void pjmedia_rtp_seq_update(pjmedia_rtp_seq_session* seq_ctrl, pj_uint16_t seq, pjmedia_rtp_status* seq_status);

// ---------------------------------------------------------------- RTCP
typedef struct pjmedia_rtcp_stream_stat {
    unsigned pkt;       // packets
    unsigned bytes;     // payload bytes
    unsigned loss;      // packets lost (cumulative)
    unsigned reorder;
    unsigned dup;
    unsigned fraction;  // last fraction lost, 1/256 units
    unsigned jitter;    // interarrival jitter, RTP clock units
} pjmedia_rtcp_stream_stat;

typedef struct pjmedia_rtcp_stat {
    pjmedia_rtcp_stream_stat rx;  // what we receive (from our own counts)
    pjmedia_rtcp_stream_stat tx;  // what the peer reports about our stream (a stream's own: pkt, bytes sent)
    unsigned rtt_ms;              // last round trip from the peer's report (LSR/DLSR), ms
    unsigned rx_sr, rx_rr, rx_sdes, rx_bye, rx_bad;  // RTCP packets received
} pjmedia_rtcp_stat;

// One session per stream; name is the CNAME source (copied, up to 64 bytes).
typedef struct pjmedia_rtcp_session {
    char name[65];
    char cname[65];
    unsigned clock_rate;
    unsigned samples_per_frame;
    pj_uint32_t ssrc;
    pj_uint32_t peer_ssrc;
    char peer_cname[65];
    pjmedia_rtp_seq_session seq_ctrl;
    pj_bool_t seq_init;
    pj_uint32_t received;      // RTP packets received
    pj_uint32_t exp_prior, rx_prior;
    double jitter;             // RFC 3550 A.8, RTP clock units
    pj_bool_t have_transit;
    pj_int64_t transit;
    pj_uint32_t rx_lsr;        // middle 32 bits of the peer's last SR
    pj_int64_t rx_lsr_time_us; // when it came (monotonic)
    pj_uint32_t tx_pkt, tx_bytes, tx_last_ts;
    pj_int64_t tx_last_time_us;  // when the last RTP packet was sent (the session's clock)
    pj_bool_t sent_since_report;
    pj_uint32_t peer_sr_rtp_ts, peer_sr_pkt, peer_sr_bytes;
    pjmedia_rtcp_stat stat;
    pj_uint8_t buf[PJMEDIA_RTP_MAX_PKT];
    // The session's steady clock in µs (null: CLOCK_MONOTONIC; tests set their
    // own after init). NTP times are the wall clock at init moved on by it.
    pj_int64_t (*clock_us)(void);
    pj_int64_t ntp_offset_us;
} pjmedia_rtcp_session;

// The clock that sessions, and the timing of streams' sources, made from now on
// take (tests; null: CLOCK_MONOTONIC).
extern pj_int64_t (*g_pjmediaRtcpClockForTest)(void);

void pjmedia_rtcp_init(pjmedia_rtcp_session* sess, const char* name, unsigned clock_rate,
                       unsigned samples_per_frame, pj_uint32_t ssrc);
// A received RTP packet (sequence, timestamp, payload bytes) with its arrival
// time now, or in RTP clock units (rx_rtp2, for deterministic tests).
void pjmedia_rtcp_rx_rtp(pjmedia_rtcp_session* sess, unsigned seq, unsigned ts, unsigned payload);
void pjmedia_rtcp_rx_rtp2(pjmedia_rtcp_session* sess, unsigned seq, unsigned ts, unsigned payload,
                          pj_int64_t arrival);
// An RTP packet that counts for sequence and loss but not for the jitter
// estimate (RFC 4733 events: their timestamp is the event's start, not the time
// of their audio).
void pjmedia_rtcp_rx_event(pjmedia_rtcp_session* sess, unsigned seq, unsigned payload);
// The SSRC of the RTP source the reports are about, from its packets (call before
// rx_rtp); another SSRC than before starts its statistics over.
void pjmedia_rtcp_rx_source(pjmedia_rtcp_session* sess, pj_uint32_t ssrc);
// A sent RTP packet of ptsize payload bytes and timestamp ts.
void pjmedia_rtcp_tx_rtp(pjmedia_rtcp_session* sess, unsigned ptsize);
void pjmedia_rtcp_tx_rtp2(pjmedia_rtcp_session* sess, unsigned ptsize, pj_uint32_t ts);
// Parses a compound RTCP packet; PJMEDIA_RTCP_EINPKT when malformed (the
// well-formed packets before the fault are taken).
pj_status_t pjmedia_rtcp_rx_rtcp(pjmedia_rtcp_session* sess, const void* pkt, pj_size_t size);
// Checks the form of a compound RTCP packet without taking anything from it;
// sender_ssrc (may be null) gets the first packet's sender SSRC.
pj_status_t pjmedia_rtcp_check(const void* pkt, pj_size_t size, pj_uint32_t* sender_ssrc);
// SR (when we sent since the last report) or RR, then SDES CNAME; the packet
// lies in the session's buffer.
void pjmedia_rtcp_build_rtcp(pjmedia_rtcp_session* sess, void** rtcp_pkt, int* len);
// The same compound followed by BYE, into buf; *length: room in, bytes out.
pj_status_t pjmedia_rtcp_build_rtcp_bye(pjmedia_rtcp_session* sess, void* buf, pj_size_t* length,
                                        const pj_str_t* reason);
// Interval to the next report: 5 s randomised to 0.5 .. 1.5 of it (RFC 3550 6.3.1), ms.
unsigned pjmedia_rtcp_next_interval_ms(void);

#ifdef __cplusplus
}
#endif
