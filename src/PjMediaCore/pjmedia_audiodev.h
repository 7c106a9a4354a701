#pragma once
// Media core: the audio-device subsystem. Device drivers (factories) are kept
// in registration order; each driver's devices get global indices from the
// driver's offset (the device count of the drivers before it) plus its local
// index. The endpoint starts the subsystem (pjmedia_endpt_create) and ends it
// (pjmedia_endpt_destroy); the built-in backend is chosen at start from the
// environment (see the README).
//
// Threads: the subsystem's own functions may be called from any thread; they
// never hold the subsystem's lock while they call a factory or a stream. A
// factory's operations are called from the thread that calls these functions;
// a stream's frame callbacks run on that stream's device thread.
#include "PjMediaCore/pjmedia_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef pj_int32_t pjmedia_aud_dev_index;

// Special device indices.
#define PJMEDIA_AUD_DEFAULT_CAPTURE_DEV (-1)
#define PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV (-2)
#define PJMEDIA_AUD_INVALID_DEV (-3)

// Capabilities (bits of pjmedia_aud_param.flags and pjmedia_aud_dev_info.caps).
typedef enum pjmedia_aud_dev_cap {
    PJMEDIA_AUD_DEV_CAP_EXT_FORMAT = 1,
    PJMEDIA_AUD_DEV_CAP_INPUT_LATENCY = 2,
    PJMEDIA_AUD_DEV_CAP_OUTPUT_LATENCY = 4,
    PJMEDIA_AUD_DEV_CAP_INPUT_VOLUME_SETTING = 8,
    PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING = 16,
    PJMEDIA_AUD_DEV_CAP_INPUT_SIGNAL_METER = 32,
    PJMEDIA_AUD_DEV_CAP_OUTPUT_SIGNAL_METER = 64,
    PJMEDIA_AUD_DEV_CAP_INPUT_ROUTE = 128,
    PJMEDIA_AUD_DEV_CAP_OUTPUT_ROUTE = 256,
    PJMEDIA_AUD_DEV_CAP_EC = 512,
    PJMEDIA_AUD_DEV_CAP_EC_TAIL = 1024,
    PJMEDIA_AUD_DEV_CAP_VAD = 2048,
    PJMEDIA_AUD_DEV_CAP_CNG = 4096,
    PJMEDIA_AUD_DEV_CAP_PLC = 8192,
    // Set only, on a stream that plays: the playback device (a pjmedia_aud_dev_index of
    // the stream's driver, global through pjmedia_aud_stream_set_cap, the driver's own
    // index at the driver's set_cap). A running stream moves its playback there and goes
    // on without a stop; on a failure it plays where it did.
    PJMEDIA_AUD_DEV_CAP_OUTPUT_DEVICE = 16384
} pjmedia_aud_dev_cap;

typedef enum pjmedia_aud_dev_route {
    PJMEDIA_AUD_DEV_ROUTE_DEFAULT = 0,
    PJMEDIA_AUD_DEV_ROUTE_LOUDSPEAKER = 1,
    PJMEDIA_AUD_DEV_ROUTE_EARPIECE = 2,
    PJMEDIA_AUD_DEV_ROUTE_BLUETOOTH = 4
} pjmedia_aud_dev_route;

#define PJMEDIA_AUD_DEV_INFO_NAME_LEN 64
#define PJMEDIA_AUD_DEV_INFO_DRIVER_LEN 32
#define PJMEDIA_AUD_DEV_INFO_MAX_FMT 8

// One device as its driver describes it. name and driver are NUL-terminated
// UTF-8 (at most 63 and 31 bytes).
typedef struct pjmedia_aud_dev_info {
    char name[PJMEDIA_AUD_DEV_INFO_NAME_LEN];
    unsigned input_count;   // capture channels; 0 = cannot capture
    unsigned output_count;  // playback channels; 0 = cannot play
    unsigned default_samples_per_sec;
    char driver[PJMEDIA_AUD_DEV_INFO_DRIVER_LEN];
    unsigned caps;
    unsigned routes;
    unsigned ext_fmt_cnt;
    pjmedia_format ext_fmt[PJMEDIA_AUD_DEV_INFO_MAX_FMT];
} pjmedia_aud_dev_info;

// Parameters of a stream. Samples per frame count all channels.
typedef struct pjmedia_aud_param {
    pjmedia_dir dir;
    pjmedia_aud_dev_index rec_id;
    pjmedia_aud_dev_index play_id;
    unsigned clock_rate;
    unsigned channel_count;
    unsigned samples_per_frame;
    unsigned bits_per_sample;
    unsigned flags;  // which of the optional fields below are set (pjmedia_aud_dev_cap bits)
    pjmedia_format ext_fmt;
    unsigned input_latency_ms;
    unsigned output_latency_ms;
    unsigned input_vol;
    unsigned output_vol;
    pjmedia_aud_dev_route input_route;
    pjmedia_aud_dev_route output_route;
    pj_bool_t ec_enabled;
    unsigned ec_tail_ms;
    pj_bool_t plc_enabled;
    pj_bool_t cng_enabled;
    pj_bool_t vad_enabled;
} pjmedia_aud_param;

// Frame callbacks, on the stream's device thread. A non-zero result ends the
// device thread's loop (the stream stays started until stopped).
typedef pj_status_t (*pjmedia_aud_rec_cb)(void* user_data, pjmedia_frame* frame);
typedef pj_status_t (*pjmedia_aud_play_cb)(void* user_data, pjmedia_frame* frame);

typedef struct pjmedia_aud_stream pjmedia_aud_stream;
typedef struct pjmedia_aud_dev_factory pjmedia_aud_dev_factory;

// A driver's operations. Indices are the driver's own (local) ones.
typedef struct pjmedia_aud_dev_factory_op {
    pj_status_t (*init)(pjmedia_aud_dev_factory* f);
    pj_status_t (*destroy)(pjmedia_aud_dev_factory* f);
    unsigned (*get_dev_count)(pjmedia_aud_dev_factory* f);
    pj_status_t (*get_dev_info)(pjmedia_aud_dev_factory* f, unsigned index, pjmedia_aud_dev_info* info);
    pj_status_t (*default_param)(pjmedia_aud_dev_factory* f, unsigned index, pjmedia_aud_param* param);
    pj_status_t (*create_stream)(pjmedia_aud_dev_factory* f, const pjmedia_aud_param* param,
                                 pjmedia_aud_rec_cb rec_cb, pjmedia_aud_play_cb play_cb, void* user_data,
                                 pjmedia_aud_stream** p_aud_strm);
    pj_status_t (*refresh)(pjmedia_aud_dev_factory* f);  // may be null
} pjmedia_aud_dev_factory_op;

struct pjmedia_aud_dev_factory {
    struct {
        pj_uint32_t drv_idx;  // set by the subsystem at registration
    } sys;
    pjmedia_aud_dev_factory_op* op;
};

typedef struct pjmedia_aud_stream_op {
    pj_status_t (*get_param)(pjmedia_aud_stream* strm, pjmedia_aud_param* param);
    pj_status_t (*get_cap)(pjmedia_aud_stream* strm, pjmedia_aud_dev_cap cap, void* value);
    pj_status_t (*set_cap)(pjmedia_aud_stream* strm, pjmedia_aud_dev_cap cap, const void* value);
    pj_status_t (*start)(pjmedia_aud_stream* strm);
    pj_status_t (*stop)(pjmedia_aud_stream* strm);
    pj_status_t (*destroy)(pjmedia_aud_stream* strm);
} pjmedia_aud_stream_op;

struct pjmedia_aud_stream {
    struct {
        pj_uint32_t drv_idx;
    } sys;
    pjmedia_aud_stream_op* op;
};

// Makes a driver's factory on the subsystem's pool factory; null on failure.
typedef pjmedia_aud_dev_factory* (*pjmedia_aud_dev_factory_create_func_ptr)(pj_pool_factory* pf);

// Reference-counted start and end. The first start registers the built-in
// backend; the last end destroys every driver still registered (their
// remaining streams are the drivers' to free).
pj_status_t pjmedia_aud_subsys_init(pj_pool_factory* pf);
pj_status_t pjmedia_aud_subsys_shutdown(void);
pj_pool_factory* pjmedia_aud_subsys_get_pool_factory(void);

// Appends a driver: calls create, then init, then reads its device count and
// the information of every device. PJMEDIA_EAUD_INIT when the subsystem is
// not started, PJ_EINVAL for a null function, PJ_EEXISTS when that function
// is registered already, PJMEDIA_EAUD_INIT when create gives null, or init's
// own status (the factory is then destroyed).
pj_status_t pjmedia_aud_register_factory(pjmedia_aud_dev_factory_create_func_ptr adf);
// Removes the driver made by that function and calls its destroy; the global
// indices of later drivers shift down. PJ_ENOTFOUND when not registered.
pj_status_t pjmedia_aud_unregister_factory(pjmedia_aud_dev_factory_create_func_ptr adf);
// Calls every driver's refresh, then reads the device counts again.
pj_status_t pjmedia_aud_dev_refresh(void);

// Number of devices of all drivers (0 when the subsystem is not started).
unsigned pjmedia_aud_dev_count(void);
// Information of a device by global index (-1 / -2 = the default capture /
// playback device: the first device, in global order, that captures / plays).
// PJMEDIA_EAUD_INVDEV for -3 or an index out of range, PJMEDIA_EAUD_NODEFDEV
// when no device can serve a default, PJMEDIA_EAUD_INIT when not started.
pj_status_t pjmedia_aud_dev_get_info(pjmedia_aud_dev_index id, pjmedia_aud_dev_info* info);
// The driver's default parameters of a device, with rec_id and play_id made
// global again (-3 stays -3). Errors as pjmedia_aud_dev_get_info.
pj_status_t pjmedia_aud_dev_default_param(pjmedia_aud_dev_index id, pjmedia_aud_param* param);
// The driver of a global index (defaults resolved) and the device's index
// inside that driver. Errors as pjmedia_aud_dev_get_info.
pj_status_t pjmedia_aud_dev_get_factory(pjmedia_aud_dev_index id, pjmedia_aud_dev_factory** p_f,
                                        unsigned* p_local_index);

// Opens a stream on the devices of param (rec_id for capture, play_id for
// playback; defaults resolved). Both devices must belong to one driver
// (PJ_EINVAL otherwise); the driver sees its own local indices. The stream is
// created stopped.
pj_status_t pjmedia_aud_stream_create(const pjmedia_aud_param* param, pjmedia_aud_rec_cb rec_cb,
                                      pjmedia_aud_play_cb play_cb, void* user_data,
                                      pjmedia_aud_stream** p_strm);
// The stream's parameters with global device indices.
pj_status_t pjmedia_aud_stream_get_param(pjmedia_aud_stream* strm, pjmedia_aud_param* param);
pj_status_t pjmedia_aud_stream_get_cap(pjmedia_aud_stream* strm, pjmedia_aud_dev_cap cap, void* value);
// PJMEDIA_AUD_DEV_CAP_OUTPUT_DEVICE: the global index is made the driver's own
// (PJ_EINVAL for a device of another driver, PJMEDIA_EAUD_INVDEV for one that does not play).
pj_status_t pjmedia_aud_stream_set_cap(pjmedia_aud_stream* strm, pjmedia_aud_dev_cap cap, const void* value);
pj_status_t pjmedia_aud_stream_start(pjmedia_aud_stream* strm);
pj_status_t pjmedia_aud_stream_stop(pjmedia_aud_stream* strm);
pj_status_t pjmedia_aud_stream_destroy(pjmedia_aud_stream* strm);

#ifdef __cplusplus
}
#endif
