#pragma once
// Media core: status codes of the media and audio-device spaces, media types
// and directions, frames, audio formats and ports.
#include "PjMediaCore/pjlib.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------- status codes
#define PJMEDIA_ERRNO_START 220000
#define PJMEDIA_ERROR 220001

// SDP text
#define PJMEDIA_SDP_EINSDP 220020      // invalid SDP
#define PJMEDIA_SDP_EINVER 220021      // invalid or missing v= line
#define PJMEDIA_SDP_EINORIGIN 220022   // invalid or missing o= line
#define PJMEDIA_SDP_EINTIME 220023     // invalid t= line
#define PJMEDIA_SDP_EINNAME 220024     // missing s= line
#define PJMEDIA_SDP_EINCONN 220025     // invalid c= line
#define PJMEDIA_SDP_EMISSINGCONN 220026
#define PJMEDIA_SDP_EINATTR 220027     // invalid attribute
#define PJMEDIA_SDP_EINRTPMAP 220028
#define PJMEDIA_SDP_ERTPMAPTOOLONG 220029
#define PJMEDIA_SDP_EMISSINGRTPMAP 220030
#define PJMEDIA_SDP_EINMEDIA 220031    // invalid m= line
#define PJMEDIA_SDP_ENOFMT 220032      // m= line without formats
#define PJMEDIA_SDP_EINPT 220033       // invalid payload type
#define PJMEDIA_SDP_EINFMTP 220034
#define PJMEDIA_SDP_EINRTCP 220035
#define PJMEDIA_SDP_EINPROTO 220036    // unknown transport
#define PJMEDIA_SDP_ETOOMANY 220037    // more lines of one kind than the model holds
#define PJMEDIA_SDP_ETOOSMALL 220038   // output buffer too small

// Media and stream information
#define PJMEDIA_EINVALIDIP 220050
#define PJMEDIA_EASYMCODEC 220051
#define PJMEDIA_EINVALIDPT 220052
#define PJMEDIA_EMISSINGRTPMAP 220053
#define PJMEDIA_EINVALIMEDIATYPE 220054
#define PJMEDIA_EREMOTENODTMF 220055
#define PJMEDIA_RTP_EINDTMF 220056     // invalid DTMF digit
#define PJMEDIA_RTP_EREMNORFC2833 220057  // remote does not support telephone events
#define PJMEDIA_EBADFMT 220058
#define PJMEDIA_ENOTCOMPATIBLE 220059  // no common codec
#define PJMEDIA_EINVANSTP 220060       // transports of the two SDPs do not match
#define PJMEDIA_ESRTPNOTSUP 220061     // secure RTP profile requested; no SRTP here

// Codecs
#define PJMEDIA_CODEC_EUNSUP 220080
#define PJMEDIA_CODEC_EFAILED 220081
#define PJMEDIA_CODEC_EFRMTOOSHORT 220082   // output frame too small for the decoded audio
#define PJMEDIA_CODEC_EPCMTOOSHORT 220083   // output buffer too small for the encoded data
#define PJMEDIA_CODEC_EFRMINLEN 220084      // encoded frame of an invalid length
#define PJMEDIA_CODEC_EPCMFRMINLEN 220085   // PCM frame of an invalid length
#define PJMEDIA_CODEC_EINMODE 220086
#define PJMEDIA_CODEC_EBADBITSTREAM 220087  // encoded data the decoder refuses
#define PJMEDIA_CODEC_ETOOMANYFRAMES 220088 // packet holds more frames than the caller takes

// RTP and RTCP
#define PJMEDIA_RTP_EINPKT 220120   // invalid RTP packet
#define PJMEDIA_RTP_EINPACK 220121  // invalid RTP packing
#define PJMEDIA_RTP_EINVER 220122   // invalid RTP version
#define PJMEDIA_RTP_EINSSRC 220123  // SSRC mismatch
#define PJMEDIA_RTP_EINPT 220124    // payload type mismatch
#define PJMEDIA_RTP_EINLEN 220125   // invalid length
#define PJMEDIA_RTP_ESESSRESTART 220130
#define PJMEDIA_RTP_ESESSPROBATION 220131
#define PJMEDIA_RTP_EBADSEQ 220132
#define PJMEDIA_RTP_EBADDEST 220133
#define PJMEDIA_RTCP_EINPKT 220140

// Ports, streams, jitter buffer
#define PJMEDIA_ENOTREADY 220160
#define PJMEDIA_EFRMFILETOOBIG 220161
#define PJMEDIA_EJBUFFULL 220170

// Audio devices
#define PJMEDIA_AUDIODEV_ERRNO_START 420000
#define PJMEDIA_EAUD_ERROR 420001
#define PJMEDIA_EAUD_SYSERR 420002
#define PJMEDIA_EAUD_INIT 420003
#define PJMEDIA_EAUD_INVDEV 420004
#define PJMEDIA_EAUD_NODEV 420005
#define PJMEDIA_EAUD_NODEFDEV 420006
#define PJMEDIA_EAUD_NOTREADY 420007
#define PJMEDIA_EAUD_INVCAP 420008
#define PJMEDIA_EAUD_INVOP 420009
#define PJMEDIA_EAUD_BADFORMAT 420010
#define PJMEDIA_EAUD_SAMPFORMAT 420011
#define PJMEDIA_EAUD_BADLATENCY 420012

// ---------------------------------------------------------------- types
typedef enum pjmedia_type {
    PJMEDIA_TYPE_NONE = 0,
    PJMEDIA_TYPE_AUDIO = 1,
    PJMEDIA_TYPE_VIDEO = 2,
    PJMEDIA_TYPE_APPLICATION = 3,
    PJMEDIA_TYPE_UNKNOWN = 4
} pjmedia_type;

typedef enum pjmedia_dir {
    PJMEDIA_DIR_NONE = 0,
    PJMEDIA_DIR_ENCODING = 1,
    PJMEDIA_DIR_CAPTURE = PJMEDIA_DIR_ENCODING,
    PJMEDIA_DIR_DECODING = 2,
    PJMEDIA_DIR_PLAYBACK = PJMEDIA_DIR_DECODING,
    PJMEDIA_DIR_RENDER = PJMEDIA_DIR_DECODING,
    PJMEDIA_DIR_ENCODING_DECODING = 3,
    PJMEDIA_DIR_CAPTURE_PLAYBACK = PJMEDIA_DIR_ENCODING_DECODING,
    PJMEDIA_DIR_CAPTURE_RENDER = PJMEDIA_DIR_ENCODING_DECODING
} pjmedia_dir;

// ---------------------------------------------------------------- frames
typedef enum pjmedia_frame_type {
    PJMEDIA_FRAME_TYPE_NONE = 0,
    PJMEDIA_FRAME_TYPE_AUDIO = 1,
    PJMEDIA_FRAME_TYPE_EXTENDED = 2,
    PJMEDIA_FRAME_TYPE_VIDEO = 3
} pjmedia_frame_type;

// One frame: audio frames hold 16-bit host-order samples, size in bytes.
// Encoded frames hold codec bytes; bit_info is codec-specific (for example the
// bit offset of a frame that does not start on a byte boundary). In an audio
// frame, bit_info counts the samples of time skipped right before it (a device
// thread that fell behind, a sound server that made up a stall): the conference
// hands it on to its ports, and a stream moves its RTP timestamp on by as much,
// as after a silence, instead of sending the missed time late. 0 normally.
typedef struct pjmedia_frame {
    pjmedia_frame_type type;
    void* buf;
    pj_size_t size;
    pj_timestamp timestamp;
    pj_uint32_t bit_info;
} pjmedia_frame;

// ---------------------------------------------------------------- formats
typedef enum pjmedia_format_detail_type {
    PJMEDIA_FORMAT_DETAIL_NONE = 0,
    PJMEDIA_FORMAT_DETAIL_AUDIO = 1
} pjmedia_format_detail_type;

#define PJMEDIA_FORMAT_L16 0x3631364C  // 'L16 '

typedef struct pjmedia_audio_format_detail {
    unsigned clock_rate;
    unsigned channel_count;
    unsigned frame_time_usec;  // duration of one frame
    unsigned bits_per_sample;
    pj_uint32_t avg_bps;
    pj_uint32_t max_bps;
} pjmedia_audio_format_detail;

typedef struct pjmedia_format {
    pj_uint32_t id;
    pjmedia_type type;
    pjmedia_format_detail_type detail_type;
    union {
        pjmedia_audio_format_detail aud;
        char user[64];
    } det;
} pjmedia_format;

// ---------------------------------------------------------------- ports
typedef struct pjmedia_port_info {
    pj_str_t name;
    pj_uint32_t signature;
    pjmedia_dir dir;
    pjmedia_format fmt;
} pjmedia_port_info;

// Audio parameters of a port info (samples per frame counts all channels).
#define PJMEDIA_PIA_SRATE(pia) ((pia)->fmt.det.aud.clock_rate)
#define PJMEDIA_PIA_CCNT(pia) ((pia)->fmt.det.aud.channel_count)
#define PJMEDIA_PIA_BITS(pia) ((pia)->fmt.det.aud.bits_per_sample)
#define PJMEDIA_PIA_PTIME(pia) ((pia)->fmt.det.aud.frame_time_usec / 1000)
#define PJMEDIA_PIA_SPF(pia) pjmedia_port_info_spf(pia)
#define PJMEDIA_PIA_AVG_FSZ(pia) (PJMEDIA_PIA_SPF(pia) * PJMEDIA_PIA_BITS(pia) / 8)

// A media port: a source (get_frame) and/or sink (put_frame) of frames, the
// unit the conference and the sound port connect. The owner fills the record;
// unused callbacks stay null. Callbacks run on the clocking thread (the sound
// device's thread); port_data is the owner's.
typedef struct pjmedia_port pjmedia_port;
struct pjmedia_port {
    pjmedia_port_info info;
    struct {
        void* pdata;
        long ldata;
    } port_data;
    pj_status_t (*put_frame)(pjmedia_port* this_port, pjmedia_frame* frame);
    pj_status_t (*get_frame)(pjmedia_port* this_port, pjmedia_frame* frame);
    pj_status_t (*on_destroy)(pjmedia_port* this_port);
};

// Fills an audio port info. The name is referenced, not copied. PJ_EINVAL for
// a null info, a zero clock rate, channel count, bits per sample or samples
// per frame, or samples per frame not a multiple of the channel count.
pj_status_t pjmedia_port_info_init(pjmedia_port_info* info, const pj_str_t* name, unsigned signature,
                                   unsigned clock_rate, unsigned channel_count, unsigned bits_per_sample,
                                   unsigned samples_per_frame);
// Samples per frame (all channels) from the info's clock rate, channels and frame time.
unsigned pjmedia_port_info_spf(const pjmedia_port_info* info);
// Calls the port's on_destroy when set; PJ_EINVAL for a null port.
pj_status_t pjmedia_port_destroy(pjmedia_port* port);
// Calls the port's get_frame / put_frame; PJ_EINVALIDOP when the port has none.
pj_status_t pjmedia_port_get_frame(pjmedia_port* port, pjmedia_frame* frame);
pj_status_t pjmedia_port_put_frame(pjmedia_port* port, pjmedia_frame* frame);

#ifdef __cplusplus
}
#endif
