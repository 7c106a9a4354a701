#pragma once
// Media core: the few user-agent level calls the engine makes. This system
// never creates a user-agent instance, so only what works without one is
// here.
#include "PjMediaCore/pjmedia_audiodev.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int pjsua_conf_port_id;

// Copies the information of the first *count devices (global index order)
// into info and sets *count to the number copied. Works without a user-agent
// instance. PJ_EINVAL for a null count or a null info with *count > 0,
// PJMEDIA_EAUD_INIT when the audio-device subsystem is not started.
pj_status_t pjsua_enum_aud_devs(pjmedia_aud_dev_info info[], unsigned* count);

// Level of a slot of the user agent's own conference. No such conference
// exists here: both answer PJ_EINVAL and change nothing.
pj_status_t pjsua_conf_adjust_tx_level(pjsua_conf_port_id slot, float level);
pj_status_t pjsua_conf_adjust_rx_level(pjsua_conf_port_id slot, float level);

#ifdef __cplusplus
}
#endif
