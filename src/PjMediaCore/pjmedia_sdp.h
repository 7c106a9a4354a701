#pragma once
// Media core: SDP (RFC 4566) session model, parser, printer and attribute helpers.
// SDP texts are peer data: the parser checks every field, bounds every count
// and never changes its input; all texts of a parsed session live in the pool.
#include "PjMediaCore/pjmedia_base.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PJMEDIA_MAX_SDP_FMT 32
#define PJMEDIA_MAX_SDP_BANDW 4
#define PJMEDIA_MAX_SDP_ATTR (PJMEDIA_MAX_SDP_FMT * 2 + 4)
#define PJMEDIA_MAX_SDP_MEDIA 16

typedef struct pjmedia_sdp_attr {
    pj_str_t name;
    pj_str_t value;  // empty for a property attribute (a=sendrecv)
} pjmedia_sdp_attr;

typedef struct pjmedia_sdp_conn {
    pj_str_t net_type;   // "IN"
    pj_str_t addr_type;  // "IP4" or "IP6"
    pj_str_t addr;       // the address, without /ttl
    pj_uint8_t ttl;
    pj_uint8_t no_addr;  // number of addresses (0: not given)
} pjmedia_sdp_conn;

typedef struct pjmedia_sdp_bandw {
    pj_str_t modifier;
    pj_uint32_t value;
} pjmedia_sdp_bandw;

typedef struct pjmedia_sdp_media {
    struct {
        pj_str_t media;       // "audio"
        pj_uint16_t port;
        unsigned port_count;  // 0 when not given
        pj_str_t transport;   // "RTP/AVP"
        unsigned fmt_count;
        pj_str_t fmt[PJMEDIA_MAX_SDP_FMT];
    } desc;
    pjmedia_sdp_conn* conn;  // null: the session's
    unsigned bandw_count;
    pjmedia_sdp_bandw* bandw[PJMEDIA_MAX_SDP_BANDW];
    unsigned attr_count;
    pjmedia_sdp_attr* attr[PJMEDIA_MAX_SDP_ATTR];
} pjmedia_sdp_media;

typedef struct pjmedia_sdp_session {
    struct {
        pj_str_t user;
        pj_uint64_t id;
        pj_uint64_t version;
        pj_str_t net_type;
        pj_str_t addr_type;
        pj_str_t addr;
    } origin;
    pj_str_t name;
    pjmedia_sdp_conn* conn;
    unsigned bandw_count;
    pjmedia_sdp_bandw* bandw[PJMEDIA_MAX_SDP_BANDW];
    struct {
        pj_uint64_t start;
        pj_uint64_t stop;
    } time;
    unsigned attr_count;
    pjmedia_sdp_attr* attr[PJMEDIA_MAX_SDP_ATTR];
    unsigned media_count;
    pjmedia_sdp_media* media[PJMEDIA_MAX_SDP_MEDIA];
} pjmedia_sdp_session;

typedef struct pjmedia_sdp_rtpmap {
    pj_str_t pt;
    pj_str_t enc_name;
    unsigned clock_rate;
    pj_str_t param;  // encoding parameters (channels for audio); empty when absent
} pjmedia_sdp_rtpmap;

typedef struct pjmedia_sdp_fmtp {
    pj_str_t fmt;
    pj_str_t fmt_param;
} pjmedia_sdp_fmtp;

typedef struct pjmedia_sdp_rtcp_attr {
    unsigned port;
    pj_str_t net_type;
    pj_str_t addr_type;
    pj_str_t addr;  // empty when only the port is given
} pjmedia_sdp_rtcp_attr;

typedef struct pjmedia_sdp_ssrc_attr {
    pj_uint32_t ssrc;
    pj_str_t cname;  // empty when the attribute is not "cname:"
} pjmedia_sdp_ssrc_attr;

// Parses len bytes of buf (never changed; it need not be NUL-terminated).
// Lines end with CRLF or LF. Required: v=0 first, o= (6 fields), s=, t= (2
// numbers); every m= needs a format. An error status (PJMEDIA_SDP_E*) for
// malformed text; PJMEDIA_SDP_ETOOMANY when a count exceeds the model.
pj_status_t pjmedia_sdp_parse(pj_pool_t* pool, char* buf, pj_size_t len, pjmedia_sdp_session** p_sdp);
// Prints with CRLF line ends; returns the length (the text is NUL-terminated
// when it fits with the NUL), or -1 when buf is too small (nothing usable).
int pjmedia_sdp_print(const pjmedia_sdp_session* sdp, char* buf, pj_size_t size);
// A deep copy into pool (null when the pool is exhausted).
pjmedia_sdp_session* pjmedia_sdp_session_clone(pj_pool_t* pool, const pjmedia_sdp_session* sdp);

// The first attribute of that name (ASCII case-insensitive); with fmt, the first
// whose value starts with that format followed by a space or the end.
pjmedia_sdp_attr* pjmedia_sdp_attr_find2(unsigned count, pjmedia_sdp_attr* const attr_array[], const char* name,
                                         const pj_str_t* fmt);
pjmedia_sdp_attr* pjmedia_sdp_media_find_attr2(const pjmedia_sdp_media* m, const char* name, const pj_str_t* fmt);
// Field parsers of single attributes; PJMEDIA_SDP_EIN* for a malformed value.
pj_status_t pjmedia_sdp_attr_get_rtpmap(const pjmedia_sdp_attr* attr, pjmedia_sdp_rtpmap* rtpmap);
pj_status_t pjmedia_sdp_attr_get_fmtp(const pjmedia_sdp_attr* attr, pjmedia_sdp_fmtp* fmtp);
pj_status_t pjmedia_sdp_attr_get_rtcp(const pjmedia_sdp_attr* attr, pjmedia_sdp_rtcp_attr* rtcp);
pj_status_t pjmedia_sdp_attr_get_ssrc(const pjmedia_sdp_attr* attr, pjmedia_sdp_ssrc_attr* ssrc);
// ptime / maxptime of a media line (media level, then session level); 0 when
// absent, -1 when malformed.
int pjmedia_sdp_media_get_ptime(const pjmedia_sdp_session* s, const pjmedia_sdp_media* m);
int pjmedia_sdp_media_get_maxptime(const pjmedia_sdp_session* s, const pjmedia_sdp_media* m);
// Direction of a media line from sendrecv/sendonly/recvonly/inactive (media,
// then session level; sendrecv by default; port 0: none): PJMEDIA_DIR_*
// from this side's point of view (sendonly = ENCODING).
pjmedia_dir pjmedia_sdp_media_get_dir(const pjmedia_sdp_session* s, const pjmedia_sdp_media* m);
// rtcp-mux present on the media line.
pj_bool_t pjmedia_sdp_media_has_rtcp_mux(const pjmedia_sdp_media* m);

#ifdef __cplusplus
}
#endif
