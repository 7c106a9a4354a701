#pragma once
// Media core: media transports and the UDP transport (RTP on a port, RTCP on
// the next). Reception runs on the endpoint's worker thread and goes to the
// attached user; sending may come from any thread.
#include "PjMediaCore/pjmedia_endpt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int pj_sock_t;
#define PJ_INVALID_SOCKET (-1)

typedef enum pjmedia_transport_type { PJMEDIA_TRANSPORT_TYPE_UDP = 0 } pjmedia_transport_type;

typedef struct pjmedia_sock_info {
    pj_sock_t rtp_sock;
    pj_sockaddr rtp_addr_name;   // our RTP address (the host's address when bound to any)
    pj_sock_t rtcp_sock;
    pj_sockaddr rtcp_addr_name;
} pjmedia_sock_info;

typedef struct pjmedia_transport_info {
    pjmedia_sock_info sock_info;
    pj_sockaddr src_rtp_name;   // where RTP last came from (family 0 before any)
    pj_sockaddr src_rtcp_name;
} pjmedia_transport_info;

// Both sockets invalid, addresses empty.
void pjmedia_transport_info_init(pjmedia_transport_info* info);

typedef struct pjmedia_transport pjmedia_transport;

typedef void (*pjmedia_transport_cb)(void* user_data, void* pkt, pj_ssize_t size);

// One datagram for a receiver that judges its sources itself (attach2).
typedef struct pjmedia_tp_cb_param {
    void* user_data;
    void* pkt;
    pj_ssize_t size;
    const pj_sockaddr* src_addr;  // the sender
    pj_bool_t from_peer;          // src_addr is the current destination of this socket
    pj_bool_t rem_switch;         // out: the packet is valid and from the peer; send there from now on
} pjmedia_tp_cb_param;
typedef void (*pjmedia_transport_cb2)(pjmedia_tp_cb_param* param);

typedef struct pjmedia_transport_op {
    pj_status_t (*get_info)(pjmedia_transport* tp, pjmedia_transport_info* info);
    // rem_addr / rem_rtcp: where to send (rem_rtcp null: RTP port + 1).
    // Callbacks run on the endpoint's worker thread; packets are valid during the call.
    pj_status_t (*attach)(pjmedia_transport* tp, void* user_data, const pj_sockaddr_t* rem_addr,
                          const pj_sockaddr_t* rem_rtcp, unsigned addr_len, pjmedia_transport_cb rtp_cb,
                          pjmedia_transport_cb rtcp_cb);
    // After detach returns, no callback runs (unless called from a callback itself).
    void (*detach)(pjmedia_transport* tp, void* user_data);
    // As attach, for a receiver that validates each packet: the transport moves its
    // destination only where the receiver sets rem_switch, never by itself.
    pj_status_t (*attach2)(pjmedia_transport* tp, void* user_data, const pj_sockaddr_t* rem_addr,
                           const pj_sockaddr_t* rem_rtcp, unsigned addr_len, pjmedia_transport_cb2 rtp_cb,
                           pjmedia_transport_cb2 rtcp_cb);
    pj_status_t (*send_rtp)(pjmedia_transport* tp, const void* pkt, pj_size_t size);
    pj_status_t (*send_rtcp)(pjmedia_transport* tp, const void* pkt, pj_size_t size);
    pj_status_t (*destroy)(pjmedia_transport* tp);
} pjmedia_transport_op;

struct pjmedia_transport {
    char name[32];
    pjmedia_transport_type type;
    pjmedia_transport_op* op;
    void* user_data;
};

// Binds RTP on port and RTCP on port + 1 (port 0: a free pair), on addr (null
// or empty: every interface) of family af (PJ_AF_INET or PJ_AF_INET6). No
// address reuse; descriptors are close-on-exec. Fails with the OS status when
// either bind fails, and then holds nothing. options must be 0.
pj_status_t pjmedia_transport_udp_create3(pjmedia_endpt* endpt, int af, const char* name, const pj_str_t* addr,
                                          int port, unsigned options, pjmedia_transport** p_tp);

// Counters of a UDP transport.
typedef struct pjmedia_transport_udp_stat {
    unsigned rx_rtp, rx_rtcp;
    unsigned rx_dropped;     // oversized datagrams and read errors
    unsigned rtp_switches;   // destination moves (symmetric RTP)
} pjmedia_transport_udp_stat;
pj_status_t pjmedia_transport_udp_get_stat(pjmedia_transport* tp, pjmedia_transport_udp_stat* stat);

// Symmetric RTP (attach): while nothing has come from the current destination,
// a packet from another address moves the destination there at once; otherwise
// after this many packets in a row from one new address. With attach2 the
// receiver decides each move (the stream: valid packets of its own source only).
// Every move is logged with the old and the new address.
// A destination without an address (0.0.0.0, "::": the peer holds the call) is
// never sent to, also after a move: send_rtp and send_rtcp give PJ_EINVALIDOP.
#define PJMEDIA_UDP_SWITCH_PACKETS 10

pj_status_t pjmedia_transport_get_info(pjmedia_transport* tp, pjmedia_transport_info* info);
pj_status_t pjmedia_transport_attach(pjmedia_transport* tp, void* user_data, const pj_sockaddr_t* rem_addr,
                                     const pj_sockaddr_t* rem_rtcp, unsigned addr_len, pjmedia_transport_cb rtp_cb,
                                     pjmedia_transport_cb rtcp_cb);
pj_status_t pjmedia_transport_attach2(pjmedia_transport* tp, void* user_data, const pj_sockaddr_t* rem_addr,
                                      const pj_sockaddr_t* rem_rtcp, unsigned addr_len, pjmedia_transport_cb2 rtp_cb,
                                      pjmedia_transport_cb2 rtcp_cb);
void pjmedia_transport_detach(pjmedia_transport* tp, void* user_data);
pj_status_t pjmedia_transport_send_rtp(pjmedia_transport* tp, const void* pkt, pj_size_t size);
pj_status_t pjmedia_transport_send_rtcp(pjmedia_transport* tp, const void* pkt, pj_size_t size);
pj_status_t pjmedia_transport_close(pjmedia_transport* tp);

#ifdef __cplusplus
}
#endif
