// The sound port: an audio-device stream clocking one port.
#include <atomic>
#include <cstring>

#include "PjMediaCore/pjmedia_snd_port.h"

// Serves as the user pointer of both device callbacks, so it has to outlive the stream. The param
// copy is what connect checks a port's format against.
struct pjmedia_snd_port {
    pjmedia_aud_param param{};
    pjmedia_aud_stream* stream = nullptr;
    // Written by the controlling thread, read by the device thread.
    std::atomic<pjmedia_port*> port{nullptr};
};

namespace {
pj_status_t OnCapture(void* user, pjmedia_frame* frame)
{
    auto* sp = static_cast<pjmedia_snd_port*>(user);
    if (pjmedia_port* port = sp->port.load()) pjmedia_port_put_frame(port, frame);
    // Never pass the port's status on: a non-zero result would end the device thread.
    return PJ_SUCCESS;
}

pj_status_t OnPlayback(void* user, pjmedia_frame* frame)
{
    auto* sp = static_cast<pjmedia_snd_port*>(user);
    pjmedia_port* port = sp->port.load();
    pj_status_t st = PJ_EINVALIDOP;
    if (port) {
        // The port works on a copy of the frame header, so a changed type, size or buffer pointer
        // can't reach the device's frame unchecked.
        pjmedia_frame f = *frame;
        f.type = PJMEDIA_FRAME_TYPE_NONE;
        st = pjmedia_port_get_frame(port, &f);
        // Audio counts only if it lies in the device's own buffer and fits. A shorter frame is
        // padded: 320 bytes in a 640-byte buffer leave 320 to zero.
        if (st == PJ_SUCCESS && f.type == PJMEDIA_FRAME_TYPE_AUDIO && f.buf == frame->buf && f.size <= frame->size) {
            std::memset(static_cast<char*>(frame->buf) + f.size, 0, frame->size - f.size);
            frame->type = PJMEDIA_FRAME_TYPE_AUDIO;
            return PJ_SUCCESS;
        }
    }
    // With no port, a failed call or an unusable frame, the device still gets a full frame, of
    // silence.
    std::memset(frame->buf, 0, frame->size);
    frame->type = PJMEDIA_FRAME_TYPE_AUDIO;
    return PJ_SUCCESS;
}
}  // namespace

extern "C" {
void pjmedia_snd_port_param_default(pjmedia_snd_port_param* prm)
{
    if (prm) std::memset(prm, 0, sizeof(*prm));
}

pj_status_t pjmedia_snd_port_create2(pj_pool_t*, const pjmedia_snd_port_param* prm, pjmedia_snd_port** p_port)
{
    if (!prm || !p_port) return PJ_EINVAL;
    *p_port = nullptr;
    if (prm->base.ec_enabled && (prm->base.flags & PJMEDIA_AUD_DEV_CAP_EC)) return PJ_ENOTSUP;
    auto* sp = new pjmedia_snd_port;
    sp->param = prm->base;
    // Callbacks may run before this function returns; until connect they find a null port,
    // dropping capture and playing silence.
    pj_status_t st = pjmedia_aud_stream_create(&prm->base, OnCapture, OnPlayback, sp, &sp->stream);
    if (st == PJ_SUCCESS) {
        st = pjmedia_aud_stream_start(sp->stream);
        if (st != PJ_SUCCESS) pjmedia_aud_stream_destroy(sp->stream);
    }
    if (st != PJ_SUCCESS) {
        delete sp;
        return st;
    }
    *p_port = sp;
    return PJ_SUCCESS;
}

pj_status_t pjmedia_snd_port_connect(pjmedia_snd_port* snd_port, pjmedia_port* port)
{
    if (!snd_port || !port) return PJ_EINVAL;
    // Nothing here resamples or regroups samples, so both values must match: a port with 160
    // samples per frame is refused on a device using 320.
    if (PJMEDIA_PIA_SRATE(&port->info) != snd_port->param.clock_rate ||
        PJMEDIA_PIA_SPF(&port->info) != snd_port->param.samples_per_frame)
        return PJMEDIA_EBADFMT;
    // Only an empty slot is filled; a second connect returns PJ_EEXISTS, even with the same port.
    pjmedia_port* expected = nullptr;
    return snd_port->port.compare_exchange_strong(expected, port) ? PJ_SUCCESS : PJ_EEXISTS;
}

pjmedia_port* pjmedia_snd_port_get_port(pjmedia_snd_port* snd_port)
{
    return snd_port ? snd_port->port.load() : nullptr;
}

pj_status_t pjmedia_snd_port_destroy(pjmedia_snd_port* snd_port)
{
    if (!snd_port) return PJ_EINVAL;
    // The stream goes before the object its callbacks use. The object is deleted even when
    // destroying the stream reports an error, so the handle is invalid afterwards.
    pjmedia_aud_stream_stop(snd_port->stream);
    const pj_status_t st = pjmedia_aud_stream_destroy(snd_port->stream);
    delete snd_port;
    return st;
}
}  // extern "C"
