#pragma once
// Media core: stream information from a local and a remote SDP, and the audio
// stream that joins a codec, the RTP session, the jitter buffer and a transport.
#include "PjMediaCore/pjmedia_codec.h"
#include "PjMediaCore/pjmedia_jbuf.h"
#include "PjMediaCore/pjmedia_rtp.h"
#include "PjMediaCore/pjmedia_sdp.h"
#include "PjMediaCore/pjmedia_transport.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum pjmedia_tp_proto {
    PJMEDIA_TP_PROTO_NONE = 0,
    PJMEDIA_TP_PROTO_RTP_AVP = 1,
    PJMEDIA_TP_PROTO_RTP_AVPF = 2
} pjmedia_tp_proto;

typedef struct pjmedia_stream_info {
    pjmedia_type type;
    pjmedia_tp_proto proto;
    pjmedia_dir dir;              // the local media line's, narrowed by the remote's direction and address
    pj_sockaddr local_addr;       // our address from the local SDP (informative)
    pj_sockaddr rem_addr;         // where to send RTP
    pj_sockaddr rem_rtcp;         // where to send RTCP
    pj_bool_t rtcp_mux;           // both sides offered rtcp-mux
    pjmedia_codec_info fmt;       // the codec (pt = the local payload type)
    pjmedia_codec_param* param;   // codec parameters (in the pool)
    unsigned tx_pt;               // payload type we send (the remote's number)
    unsigned rx_pt;               // payload type we receive (ours)
    unsigned rtp_clock;           // RTP clock of the codec (8000 for G.722)
    int tx_event_pt;              // telephone-event types; -1 when none
    int rx_event_pt;
    int rx_cn_pt;                 // comfort noise (RFC 3389) type we receive; -1 when none
    pj_uint32_t ssrc;             // ours, random
    pj_uint32_t rtp_ts;           // first RTP timestamp, random
    pj_uint16_t rtp_seq;          // first sequence number, random
    pj_uint8_t rtp_seq_ts_set;    // bit 0: seq set, bit 1: ts set
    int jb_init, jb_min_pre, jb_max_pre, jb_max;  // -1: the jitter buffer's defaults
} pjmedia_stream_info;

// Builds the information of media line stream_idx of both SDPs. Every text the
// result holds is copied into pool. Errors: PJ_EINVAL (bad arguments, no such
// media line), PJMEDIA_EINVALIMEDIATYPE (not audio), PJMEDIA_ESRTPNOTSUP
// (RTP/SAVP or RTP/SAVPF on either side: we have no SRTP and never send in the
// clear what was agreed encrypted), PJMEDIA_EINVANSTP (transports differ or are
// not RTP), PJMEDIA_SDP_EMISSINGCONN (no c= line), PJMEDIA_EINVALIDIP,
// PJMEDIA_EMISSINGRTPMAP, PJMEDIA_ENOTCOMPATIBLE (no common codec),
// PJMEDIA_CODEC_EUNSUP (the codec is not registered).
pj_status_t pjmedia_stream_info_from_sdp(pjmedia_stream_info* si, pj_pool_t* pool, pjmedia_endpt* endpt,
                                         const pjmedia_sdp_session* local, const pjmedia_sdp_session* remote,
                                         unsigned stream_idx);

// ---------------------------------------------------------------- stream
typedef struct pjmedia_stream pjmedia_stream;

#define PJMEDIA_SIG_PORT_STREAM 0x50415354  // 'PAST'
#define PJMEDIA_DTMF_DURATION_MS 200
#define PJMEDIA_DTMF_MAX_QUEUE 64
#define PJMEDIA_MAX_PLC_DURATION_MSEC 240

// Creates an audio stream over tp (which it attaches; the caller keeps owning
// and closes it after the stream). Everything the information points at is
// copied: the information and its pool may go after this call. The stream does
// nothing until pjmedia_stream_start.
pj_status_t pjmedia_stream_create(pjmedia_endpt* endpt, pj_pool_t* pool, const pjmedia_stream_info* info,
                                  pjmedia_transport* tp, void* user_data, pjmedia_stream** p_stream);
// Starts sending, playing and RTCP reports (about every 5 s, randomised).
pj_status_t pjmedia_stream_start(pjmedia_stream* stream);
// The stream's port: put_frame sends (device thread), get_frame plays (device
// thread). Samples per frame = one RTP packet of the codec's audio rate.
pj_status_t pjmedia_stream_get_port(pjmedia_stream* stream, pjmedia_port** p_port);
// Sends RTCP BYE, detaches from the transport and frees everything. After it
// returns no callback of the transport, timer or port reaches the stream.
pj_status_t pjmedia_stream_destroy(pjmedia_stream* stream);
// Queues RFC 4733 events: 0-9 * # A-D (a-d accepted). PJMEDIA_RTP_EREMNORFC2833
// when the remote SDP offered no telephone-event; PJMEDIA_RTP_EINDTMF for any
// other character and PJ_ETOOMANY when the queue would overflow (nothing is
// queued then).
pj_status_t pjmedia_stream_dial_dtmf(pjmedia_stream* stream, const pj_str_t* ascii_digit);
pj_status_t pjmedia_stream_get_stat(const pjmedia_stream* stream, pjmedia_rtcp_stat* stat);

// Counters of the receiving side.
typedef struct pjmedia_stream_rx_counters {
    unsigned packets;       // RTP packets taken in
    unsigned bad_packets;   // undecodable RTP
    unsigned bad_pt;        // payload type neither the codec's nor telephone-event
    unsigned bad_seq;       // dropped by source validation (duplicates, jumps)
    unsigned parse_errors;  // the codec could not split the payload
    unsigned events;        // telephone-event packets
    unsigned bad_events;    // malformed telephone-event payloads
    unsigned dtmf_digits;   // distinct received digits
    char last_digit;        // the last received digit (0: none)
    unsigned jb_discarded;  // frames the jitter buffer refused
    unsigned strangers;     // valid-looking RTP from an address that is not the peer's, dropped
    unsigned probation;     // packets of a new source (SSRC, or address while none or a silent one is latched) held back while it proves itself
    unsigned not_played;    // taken in while the peer said it sends nothing (not heard)
    unsigned comfort_noise; // the peer's comfort noise (RFC 3389): keeps its place, not played
    unsigned rtcp_strangers;  // RTCP from an address that is not the peer's, dropped
    // Playback (port frames read by the device thread).
    unsigned lost_frames;    // entries missing at their turn (lost or too late), concealed or silent
    unsigned concealed;      // concealment calls of the codec that made audio
    unsigned empty_reads;    // reads that found nothing to play (buffer empty or still filling)
    unsigned decode_errors;  // entries the decoder refused (played as silence)
    // Sending.
    unsigned encode_errors;  // packets the encoder refused (not sent)
} pjmedia_stream_rx_counters;
pj_status_t pjmedia_stream_get_rx_counters(const pjmedia_stream* stream, pjmedia_stream_rx_counters* c);
// The jitter buffer's state now (avg_delay: what it held after its recent reads, ms).
pj_status_t pjmedia_stream_get_stat_jbuf(const pjmedia_stream* stream, pjmedia_jb_state* state);

#ifdef __cplusplus
}
#endif
