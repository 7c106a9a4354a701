#pragma once
// Media core: the codec framework (factories, codecs, the manager), the audio
// codec registration with its Opus and extended-operation hooks, and the
// registration functions of the built-in codecs.
#include "PjMediaCore/pjmedia_endpt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PJMEDIA_CODEC_MAX_FMTP_CNT 16
#define PJMEDIA_CODEC_MGR_MAX_CODECS 32

// Static RTP payload types (RFC 3551) and the dynamic ones this core offers.
enum pjmedia_rtp_pt {
    PJMEDIA_RTP_PT_PCMU = 0,
    PJMEDIA_RTP_PT_GSM = 3,
    PJMEDIA_RTP_PT_PCMA = 8,
    PJMEDIA_RTP_PT_G722 = 9,
    PJMEDIA_RTP_PT_L16_2 = 10,  // L16/44100/2
    PJMEDIA_RTP_PT_L16_1 = 11,  // L16/44100/1
    PJMEDIA_RTP_PT_DYNAMIC = 96,
    PJMEDIA_RTP_PT_SPEEX_NB = 97,
    PJMEDIA_RTP_PT_SPEEX_WB = 98,
    PJMEDIA_RTP_PT_SPEEX_UWB = 99,
    PJMEDIA_RTP_PT_TELEPHONE_EVENTS = 101,
    PJMEDIA_RTP_PT_L16_8KHZ_MONO = 110,
    PJMEDIA_RTP_PT_L16_8KHZ_STEREO = 111,
    PJMEDIA_RTP_PT_L16_16KHZ_MONO = 112,
    PJMEDIA_RTP_PT_L16_16KHZ_STEREO = 113,
    PJMEDIA_RTP_PT_L16_32KHZ_MONO = 114,
    PJMEDIA_RTP_PT_L16_32KHZ_STEREO = 115,
    PJMEDIA_RTP_PT_L16_48KHZ_MONO = 116,
    PJMEDIA_RTP_PT_L16_48KHZ_STEREO = 117
};

// What one codec is: encoding name, clock rate and channels. clock_rate is
// the audio sample rate (16000 for G.722, whose RTP clock is 8000 by RFC 3551).
typedef struct pjmedia_codec_info {
    pjmedia_type type;
    unsigned pt;
    pj_str_t encoding_name;
    unsigned clock_rate;
    unsigned channel_cnt;
} pjmedia_codec_info;

// SDP format parameters (a=fmtp) as name/value pairs.
typedef struct pjmedia_codec_fmtp {
    pj_uint8_t cnt;
    struct {
        pj_str_t name;
        pj_str_t val;
    } param[PJMEDIA_CODEC_MAX_FMTP_CNT];
} pjmedia_codec_fmtp;

typedef struct pjmedia_codec_param {
    struct {
        unsigned clock_rate;
        unsigned channel_cnt;
        pj_uint32_t avg_bps;
        pj_uint32_t max_bps;
        unsigned max_rx_frame_size;  // largest encoded frame the decoder takes, bytes
        pj_uint16_t frm_ptime;       // ms of audio per codec frame
        pj_uint16_t enc_ptime;       // ms per encoder call when not frm_ptime (0: same)
        pj_uint8_t pcm_bits_per_sample;
        pj_uint8_t pt;
        pjmedia_format fmt;
    } info;
    struct {
        pj_uint8_t frm_per_pkt;  // codec frames per RTP packet
        unsigned vad : 1;
        unsigned cng : 1;
        unsigned penh : 1;
        unsigned plc : 1;       // conceal lost frames
        unsigned reserved : 1;
        pjmedia_codec_fmtp enc_fmtp;  // what the remote side asks of our encoder
        pjmedia_codec_fmtp dec_fmtp;  // what our decoder asks of the remote side
    } setting;
} pjmedia_codec_param;

typedef struct pjmedia_codec pjmedia_codec;
typedef struct pjmedia_codec_factory pjmedia_codec_factory;

// Operations of one codec instance, in this slot order.
// Encoded data are peer data: parse and decode never read past the input nor
// write past the sizes given; they return an error status instead.
typedef struct pjmedia_codec_op {
    pj_status_t (*init)(pjmedia_codec* codec, pj_pool_t* pool);
    pj_status_t (*open)(pjmedia_codec* codec, pjmedia_codec_param* param);
    pj_status_t (*close)(pjmedia_codec* codec);
    pj_status_t (*modify)(pjmedia_codec* codec, const pjmedia_codec_param* param);
    // Splits a packet into frames. *frame_cnt holds the capacity of frames[] on
    // entry and the number of frames on return; frames point into pkt.
    pj_status_t (*parse)(pjmedia_codec* codec, void* pkt, pj_size_t pkt_size, const pj_timestamp* timestamp,
                         unsigned* frame_cnt, pjmedia_frame frames[]);
    // Encodes the PCM of input (one or more codec frames) into output->buf,
    // at most out_size bytes.
    pj_status_t (*encode)(pjmedia_codec* codec, const pjmedia_frame* input, unsigned out_size,
                          pjmedia_frame* output);
    // Decodes one frame from parse into output->buf, at most out_size bytes.
    pj_status_t (*decode)(pjmedia_codec* codec, const pjmedia_frame* input, unsigned out_size,
                          pjmedia_frame* output);
    // Conceals one lost frame into output->buf, at most out_size bytes.
    pj_status_t (*recover)(pjmedia_codec* codec, unsigned out_size, pjmedia_frame* output);
} pjmedia_codec_op;

struct pjmedia_codec {
    pjmedia_codec* prev;
    pjmedia_codec* next;
    void* codec_data;
    pjmedia_codec_factory* factory;
    pjmedia_codec_op* op;
};

// Operations of a codec factory, in this slot order. destroy runs once when
// the codec manager that holds the factory is destroyed.
typedef struct pjmedia_codec_factory_op {
    pj_status_t (*test_alloc)(pjmedia_codec_factory* factory, const pjmedia_codec_info* id);
    pj_status_t (*default_attr)(pjmedia_codec_factory* factory, const pjmedia_codec_info* id,
                                pjmedia_codec_param* attr);
    pj_status_t (*enum_info)(pjmedia_codec_factory* factory, unsigned* count, pjmedia_codec_info codecs[]);
    pj_status_t (*alloc_codec)(pjmedia_codec_factory* factory, const pjmedia_codec_info* id,
                               pjmedia_codec** p_codec);
    pj_status_t (*dealloc_codec)(pjmedia_codec_factory* factory, pjmedia_codec* codec);
    pj_status_t (*destroy)(void);
} pjmedia_codec_factory_op;

struct pjmedia_codec_factory {
    pjmedia_codec_factory* prev;
    pjmedia_codec_factory* next;
    void* factory_data;
    pjmedia_codec_factory_op* op;
};

typedef enum pjmedia_codec_priority {
    PJMEDIA_CODEC_PRIO_HIGHEST = 255,
    PJMEDIA_CODEC_PRIO_NEXT_HIGHER = 254,
    PJMEDIA_CODEC_PRIO_NORMAL = 128,
    PJMEDIA_CODEC_PRIO_LOWEST = 1,
    PJMEDIA_CODEC_PRIO_DISABLED = 0
} pjmedia_codec_priority;

// ---------------------------------------------------------------- manager
// The manager is the endpoint's; its functions run on the endpoint owner's
// thread (registration, stream creation and destruction).

// Adds a factory and the codecs it enumerates (normal priority), after those
// already known. PJ_EEXISTS when the factory is registered already; PJ_ETOOMANY
// when the manager's codec table is full.
pj_status_t pjmedia_codec_mgr_register_factory(pjmedia_codec_mgr* mgr, pjmedia_codec_factory* factory);
// Removes a factory and its codecs (its destroy is not called).
pj_status_t pjmedia_codec_mgr_unregister_factory(pjmedia_codec_mgr* mgr, pjmedia_codec_factory* factory);
// Codecs by priority, then registration order. *count: capacity in, number out.
pj_status_t pjmedia_codec_mgr_enum_codecs(pjmedia_codec_mgr* mgr, unsigned* count, pjmedia_codec_info info[],
                                          unsigned* prio);
// The codec with a static payload type.
pj_status_t pjmedia_codec_mgr_get_codec_info(pjmedia_codec_mgr* mgr, unsigned pt,
                                             const pjmedia_codec_info** inf);
// Codecs matching "encoding[/clock rate[/channels]]" (encoding ignores case;
// missing parts match any). *count: capacity in, number out; PJ_ENOTFOUND when none.
pj_status_t pjmedia_codec_mgr_find_codecs_by_id(pjmedia_codec_mgr* mgr, const pj_str_t* codec_id,
                                                unsigned* count, const pjmedia_codec_info* p_info[],
                                                unsigned prio[]);
// "encoding/clock rate/channels" of info into buf; returns buf ("" when it does not fit).
char* pjmedia_codec_info_to_id(const pjmedia_codec_info* info, char* id, unsigned max_len);
pj_status_t pjmedia_codec_mgr_set_codec_priority(pjmedia_codec_mgr* mgr, const pj_str_t* codec_id,
                                                 pj_uint8_t prio);
// Default parameters (with the fmtp lists) from the codec's factory.
pj_status_t pjmedia_codec_mgr_get_default_param(pjmedia_codec_mgr* mgr, const pjmedia_codec_info* info,
                                                pjmedia_codec_param* param);
// A codec instance of the first factory that accepts info; PJMEDIA_CODEC_EUNSUP when none.
pj_status_t pjmedia_codec_mgr_alloc_codec(pjmedia_codec_mgr* mgr, const pjmedia_codec_info* info,
                                          pjmedia_codec** p_codec);
pj_status_t pjmedia_codec_mgr_dealloc_codec(pjmedia_codec_mgr* mgr, pjmedia_codec* codec);

// ---------------------------------------------------------------- registration
typedef struct pjmedia_audio_codec_config {
    struct {
        unsigned option;
        int quality;
        int complexity;
    } speex;
    struct {
        unsigned mode;
    } ilbc;
    struct {
        struct {
            unsigned mode;
        } ilbc;
    } passthrough;
} pjmedia_audio_codec_config;

// Speex option 0, quality 8, complexity 2; iLBC mode 30.
void pjmedia_audio_codec_config_default(pjmedia_audio_codec_config* cfg);

// Registers, in this order, stopping at the first error: Speex, iLBC, GSM,
// G.711, G.722, L16, SILK; then calls g_pjmediaOpusInitHook when set.
// iLBC and SILK have no Debian library, so those two steps register nothing.
// Null cfg: the defaults. PJ_EINVAL for a null endpoint or an iLBC mode other
// than 20 or 30.
pj_status_t pjmedia_codec_register_audio_codecs(pjmedia_endpt* endpt, const pjmedia_audio_codec_config* cfg);

// One registration step per codec family; each registers its factory in the
// endpoint's codec manager. Calling one twice on an endpoint gives PJ_EEXISTS.
pj_status_t pjmedia_codec_speex_init(pjmedia_endpt* endpt, unsigned options, int quality, int complexity);
pj_status_t pjmedia_codec_ilbc_init(pjmedia_endpt* endpt, int mode);
pj_status_t pjmedia_codec_gsm_init(pjmedia_endpt* endpt);
pj_status_t pjmedia_codec_g711_init(pjmedia_endpt* endpt);
pj_status_t pjmedia_codec_g722_init(pjmedia_endpt* endpt);
pj_status_t pjmedia_codec_l16_init(pjmedia_endpt* endpt, unsigned options);
pj_status_t pjmedia_codec_silk_init(pjmedia_endpt* endpt);

// ---------------------------------------------------------------- hooks
// Extended operations a codec may offer to the stream's playback path: it
// reads the jitter buffer itself and learns each frame's sequence and timestamp.
typedef struct pjmedia_jbuf pjmedia_jbuf;

typedef struct CodecExtDecode {
    pjmedia_codec* m_codec;
    const pjmedia_frame* m_input;
    unsigned m_outSize;
    pjmedia_frame* m_output;
    int m_seq;
    pj_uint32_t m_ts;
    pjmedia_jbuf* m_jb;
} CodecExtDecode;

typedef struct CodecExtRecover {
    pjmedia_codec* m_codec;
    unsigned m_outSize;
    pjmedia_frame* m_output;
    pjmedia_jbuf* m_jb;
} CodecExtRecover;

// Set by an extended recover in its output frame's bit_info: the peer's packets carry
// data to recover the packet before them (in-band FEC), which works only while the
// next packet is in hand when a lost one's turn comes.
#define PJMEDIA_CODEC_RECOVER_FROM_NEXT 0x10000u
// Set by an extended recover called for a read that found nothing: the entry whose turn
// came stays due (its FEC may still come), so the audio made stands for no entry.
#define PJMEDIA_CODEC_RECOVER_DUE 0x20000u

typedef struct CodecExtJbGet {
    pjmedia_codec* m_codec;
    pjmedia_jbuf* m_jb;
    void* m_frame;
    pj_size_t m_size;
    char m_frameType;
    pj_uint32_t m_bitInfo;
    pj_uint32_t m_ts;
    int m_seq;
} CodecExtJbGet;

typedef struct PjmediaCodecExtendedOp {
    pj_status_t (*decode)(CodecExtDecode* params);
    pj_status_t (*recover)(CodecExtRecover* params);
    pj_status_t (*jb_get)(CodecExtJbGet* params);
} PjmediaCodecExtendedOp;

typedef pj_status_t (*PjmediaOpusInitHook)(pjmedia_endpt* endpt);
typedef PjmediaCodecExtendedOp* (*PjmediaCodecExtOpHook)(pjmedia_codec* codec);

// Both null until the Opus adapter installs them. Written on the engine thread
// before any endpoint registers codecs; read without a lock afterwards.
extern PjmediaOpusInitHook g_pjmediaOpusInitHook;
extern PjmediaCodecExtOpHook g_pjmediaCodecExtOpHook;

#ifdef __cplusplus
}
#endif
