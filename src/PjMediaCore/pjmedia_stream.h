#pragma once
// Media core: stream information from a local and a remote SDP, and the audio
// stream that joins a codec, the RTP session, the jitter buffer and a transport.
#include "PjMediaCore/pjmedia_codec.h"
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
    pjmedia_dir dir;              // from the local media line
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

#ifdef __cplusplus
}
#endif
