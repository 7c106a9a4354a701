// Audio codec registration and the two hooks of the Opus adapter.
#include "PjMediaCore/pjmedia_codec.h"

extern "C" {
// Read at registration time, so it must be set before pjmedia_codec_register_audio_codecs runs;
// while null, that call succeeds without Opus.
PjmediaOpusInitHook g_pjmediaOpusInitHook = nullptr;
PjmediaCodecExtOpHook g_pjmediaCodecExtOpHook = nullptr;

// Value-initialises the whole struct before setting the non-zero defaults, so nothing the caller
// stored in it earlier survives.
void pjmedia_audio_codec_config_default(pjmedia_audio_codec_config* cfg)
{
    if (!cfg) return;
    *cfg = pjmedia_audio_codec_config{};
    cfg->speex.option = 0;
    cfg->speex.quality = 8;
    cfg->speex.complexity = 2;
    cfg->ilbc.mode = 30;
    cfg->passthrough.ilbc.mode = 30;
}

// Debian packages no iLBC and no SILK library: these steps register nothing.
pj_status_t pjmedia_codec_ilbc_init(pjmedia_endpt* endpt, int mode)
{
    if (!endpt || (mode != 20 && mode != 30)) return PJ_EINVAL;
    return PJ_SUCCESS;
}

pj_status_t pjmedia_codec_silk_init(pjmedia_endpt* endpt)
{
    return endpt ? PJ_SUCCESS : PJ_EINVAL;
}

// Runs the family inits in a fixed order and returns the first failure. There is no rollback: if
// G.722 fails, Speex, GSM and G.711 stay registered.
pj_status_t pjmedia_codec_register_audio_codecs(pjmedia_endpt* endpt, const pjmedia_audio_codec_config* c)
{
    if (!endpt) {
        PJ_LOG(1, ("codec_reg", "Assertion failed: endpt"));
        return PJ_EINVAL;
    }
    // Declared at function scope because c may point to it until the last init.
    pjmedia_audio_codec_config defaults;
    if (!c) {
        pjmedia_audio_codec_config_default(&defaults);
        c = &defaults;
    }
    // pjmedia_codec_ilbc_init rejects the same modes, but only after Speex is registered; checking
    // here means a mode of 25 leaves the endpoint untouched.
    if (c->ilbc.mode != 20 && c->ilbc.mode != 30) {
        PJ_LOG(1, ("codec_reg", "Assertion failed: c->ilbc.mode==20 || c->ilbc.mode==30"));
        return PJ_EINVAL;
    }
    // Quality outside 0..10 or complexity outside 1..10 ends the registration here with PJ_EINVAL.
    pj_status_t st = pjmedia_codec_speex_init(endpt, c->speex.option, c->speex.quality, c->speex.complexity);
    if (st != PJ_SUCCESS) return st;
    st = pjmedia_codec_ilbc_init(endpt, static_cast<int>(c->ilbc.mode));
    if (st != PJ_SUCCESS) return st;
    st = pjmedia_codec_gsm_init(endpt);
    if (st != PJ_SUCCESS) return st;
    st = pjmedia_codec_g711_init(endpt);
    if (st != PJ_SUCCESS) return st;
    st = pjmedia_codec_g722_init(endpt);
    if (st != PJ_SUCCESS) return st;
    st = pjmedia_codec_l16_init(endpt, 0);
    if (st != PJ_SUCCESS) return st;
    st = pjmedia_codec_silk_init(endpt);
    if (st != PJ_SUCCESS) return st;
    // In place of a built-in Opus: the adapter's registration, when installed.
    if (PjmediaOpusInitHook hook = g_pjmediaOpusInitHook) {
        st = hook(endpt);
        if (st != PJ_SUCCESS) return st;
    }
    return PJ_SUCCESS;
}
}  // extern "C"
