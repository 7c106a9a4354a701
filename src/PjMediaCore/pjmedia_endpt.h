#pragma once
// Media core: the endpoint. It owns the event loop with its worker thread
// (socket reception and timers of the transports and sessions), the named
// pools it hands out and the codec manager.
#include "PjMediaCore/pjmedia_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pjmedia_endpt pjmedia_endpt;
typedef struct pj_ioqueue_t pj_ioqueue_t;
typedef struct pjmedia_codec_mgr pjmedia_codec_mgr;

// Creates an endpoint on the pool factory. ioqueue must be null (the endpoint
// always makes its own event loop); worker_cnt is 0 (no worker: nothing is
// received) or 1. PJ_EINVAL for bad arguments, PJ_ENOTSUP for an outside
// ioqueue or more workers, an OS status when the loop cannot be made.
// pj_init must have run. Thread: any; the endpoint is then used from the
// thread that owns it.
pj_status_t pjmedia_endpt_create(pj_pool_factory* pf, pj_ioqueue_t* ioqueue, unsigned worker_cnt,
                                 pjmedia_endpt** p_endpt);
// Stops and joins the worker thread, destroys the codec manager (calling every
// registered factory's destroy) and releases the endpoint's own pool. Pools
// made by pjmedia_endpt_create_pool are their owners' to release.
pj_status_t pjmedia_endpt_destroy(pjmedia_endpt* endpt);
// A named pool from the endpoint's factory; null when it cannot be made.
pj_pool_t* pjmedia_endpt_create_pool(pjmedia_endpt* endpt, const char* name, pj_size_t initial,
                                     pj_size_t increment);
pj_pool_factory* pjmedia_endpt_get_pool_factory(pjmedia_endpt* endpt);
pjmedia_codec_mgr* pjmedia_endpt_get_codec_mgr(pjmedia_endpt* endpt);
pj_ioqueue_t* pjmedia_endpt_get_ioqueue(pjmedia_endpt* endpt);
unsigned pjmedia_endpt_get_thread_count(pjmedia_endpt* endpt);

#ifdef __cplusplus
}
#endif
