#pragma once
// Media core: the conference bridge. Slots hold ports; directed connections
// say which slot (source) a slot (sink) hears. Slot 0 is the master port,
// which whoever clocks the bridge (the sound port) drives: put_frame on it
// gives slot 0's own signal (the microphone), get_frame on it runs one tick
// and answers what slot 0 hears (the speaker).
//
// One tick: every slot that has a sink is read once (its get_frame; slot 0:
// the last frame put to the master port), its receive level applied; each
// sink gets the saturated sum of its sources; a sink without sources gets a
// put_frame of type none with no buffer. A source that answers anything but
// an audio frame adds nothing. Ports of another clock rate or frame length
// are resampled (SpeexDSP) and re-framed per port; ports must be mono 16-bit
// like the bridge.
//
// Threads: the tick runs on the clocking thread and calls the ports there,
// under the bridge's one lock, which also serialises add, connect, remove and
// levels: once pjmedia_conf_remove_port returns, that port is never called
// again. These functions must not be called from inside a port callback of
// the same bridge (PJ_EINVALIDOP).
#include "PjMediaCore/pjmedia_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pjmedia_conf pjmedia_conf;

enum pjmedia_conf_option {
    PJMEDIA_CONF_NO_MIC = 1,
    PJMEDIA_CONF_NO_DEVICE = 2,  // the bridge opens no device; the caller clocks the master port
    PJMEDIA_CONF_SMALL_FILTER = 4,
    PJMEDIA_CONF_USE_LINEAR = 8
};

// max_slots counts slot 0. The bridge is mono 16-bit; samples_per_frame is
// one tick. The bridge never opens a device of its own, whatever the options:
// the caller clocks the master port (a sound port). PJ_ENOTSUP for another
// channel count or sample size; PJ_EINVAL for zero values. pool may be null.
pj_status_t pjmedia_conf_create(pj_pool_t* pool, unsigned max_slots, unsigned sampling_rate, unsigned channel_count,
                                unsigned samples_per_frame, unsigned bits_per_sample, unsigned options,
                                pjmedia_conf** p_conf);
// Drops every slot (ports are not destroyed). Nobody may clock the master
// port any more.
pj_status_t pjmedia_conf_destroy(pjmedia_conf* conf);
// The master port (slot 0), named "Master/sound"; valid until destroy.
pjmedia_port* pjmedia_conf_get_master_port(pjmedia_conf* conf);
// Puts a port into the lowest free slot. name null or empty: the port's own
// name. PJ_ETOOMANY when every slot is taken; PJMEDIA_EBADFMT for a port
// that is not mono 16-bit or has no clock rate or frame length.
pj_status_t pjmedia_conf_add_port(pjmedia_conf* conf, pj_pool_t* pool, pjmedia_port* strm_port, const pj_str_t* name,
                                  unsigned* p_slot);
// Directed connection: sink_slot hears src_slot. Connecting twice is one
// connection. adj_level must be 0 (no per-connection level; PJ_ENOTSUP).
pj_status_t pjmedia_conf_connect_port(pjmedia_conf* conf, unsigned src_slot, unsigned sink_slot, int adj_level);
// Removes a slot with all its connections; synchronous (see above). Slot 0
// cannot be removed (PJ_EINVAL).
pj_status_t pjmedia_conf_remove_port(pjmedia_conf* conf, unsigned slot);
// What configure_port does with one direction of a slot.
typedef enum pjmedia_port_op {
    PJMEDIA_PORT_NO_CHANGE,
    PJMEDIA_PORT_DISABLE,
    PJMEDIA_PORT_MUTE,
    PJMEDIA_PORT_ENABLE
} pjmedia_port_op;
// rx is what the bridge takes from the slot's port: DISABLE leaves the port unread, as
// if nobody listened, until ENABLE (so a new port can get all its connections before
// its first frame is taken). tx must be NO_CHANGE, rx MUTE is not supported
// (PJ_ENOTSUP); slot 0 or a free slot: PJ_EINVAL.
pj_status_t pjmedia_conf_configure_port(pjmedia_conf* conf, unsigned slot, pjmedia_port_op tx, pjmedia_port_op rx);
// Level of what a slot sends into the bridge: factor (adj_level + 128) / 128,
// so -128 mutes, 0 keeps, +128 doubles. PJ_EINVAL below -128.
pj_status_t pjmedia_conf_adjust_rx_level(pjmedia_conf* conf, unsigned slot, int adj_level);

#ifdef __cplusplus
}
#endif
