#pragma once
// Media core: the sound port. It opens an audio-device stream, starts it, and
// joins it to one port: each captured frame is put to the port, each frame
// to play is asked of it (silence while nothing is connected). The sound port
// has no echo canceller of its own.
//
// Threads: create, connect and destroy from one controlling thread; the port
// is called on the stream's device thread.
#include "PjMediaCore/pjmedia_audiodev.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pjmedia_snd_port pjmedia_snd_port;

typedef struct pjmedia_snd_port_param {
    pjmedia_aud_param base;  // the stream (devices in global indices)
    unsigned options;
    unsigned ec_options;
} pjmedia_snd_port_param;

// All zero.
void pjmedia_snd_port_param_default(pjmedia_snd_port_param* prm);

// Opens and starts the stream of prm->base. The stream's own status when it
// cannot be opened or started; PJ_ENOTSUP when an echo canceller is asked
// for (base.ec_enabled with PJMEDIA_AUD_DEV_CAP_EC in base.flags). pool may
// be null.
pj_status_t pjmedia_snd_port_create2(pj_pool_t* pool, const pjmedia_snd_port_param* prm,
                                     pjmedia_snd_port** p_port);
// Joins the port: same clock rate and frame length as the stream
// (PJMEDIA_EBADFMT otherwise); PJ_EEXISTS when a port is joined already.
pj_status_t pjmedia_snd_port_connect(pjmedia_snd_port* snd_port, pjmedia_port* port);
pjmedia_port* pjmedia_snd_port_get_port(pjmedia_snd_port* snd_port);
// Stops the stream first (its device thread has ended when this returns),
// then destroys it. The joined port is not destroyed.
pj_status_t pjmedia_snd_port_destroy(pjmedia_snd_port* snd_port);

#ifdef __cplusplus
}
#endif
