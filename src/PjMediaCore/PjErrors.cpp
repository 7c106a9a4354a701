// Status texts of every code space.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "PjMediaCore/pjmedia_base.h"

namespace {

// One row pairs a status code with its fixed text. Only the pointer is kept, so text has to be a
// string that lives as long as the program, such as a literal.
struct ErrText {
    pj_status_t code;
    const char* text;
};

// pj_strerror searches this table from the top and stops at the first match, so the order of rows
// matters only if a code were listed twice. A code without a row is not an error: it gets a
// generic text with its number, chosen by the range it lies in.
const ErrText g_texts[] = {
    {PJ_SUCCESS, "Success"},
    {PJ_EUNKNOWN, "Unknown error"},
    {PJ_EPENDING, "Pending operation"},
    {PJ_ETOOMANYCONN, "Too many connecting sockets"},
    {PJ_EINVAL, "Invalid argument"},
    {PJ_ENAMETOOLONG, "Name too long"},
    {PJ_ENOTFOUND, "Not found"},
    {PJ_ENOMEM, "Not enough memory"},
    {PJ_EBUG, "Internal error (bug)"},
    {PJ_ETIMEDOUT, "Operation timed out"},
    {PJ_ETOOMANY, "Too many objects of the specified type"},
    {PJ_EBUSY, "Object is busy"},
    {PJ_ENOTSUP, "Option or operation is not supported"},
    {PJ_EINVALIDOP, "Invalid operation"},
    {PJ_ECANCELLED, "Operation cancelled"},
    {PJ_EEXISTS, "Object already exists"},
    {PJ_EEOF, "End of file"},
    {PJ_ETOOBIG, "Size is too big"},
    {PJ_ERESOLVE, "Address resolution failed"},
    {PJ_ETOOSMALL, "Size is too short"},
    {PJ_EIGNORED, "Ignored"},
    {PJ_EIPV6NOTSUP, "IPv6 is not supported"},
    {PJ_EAFNOTSUP, "Unsupported address family"},
    {PJ_EGONE, "Object no longer exists"},
    {PJ_ESOCKETSTOP, "Socket is stopped"},

    {PJMEDIA_ERROR, "Unspecified media error"},
    {PJMEDIA_SDP_EINSDP, "Invalid SDP"},
    {PJMEDIA_SDP_EINVER, "Invalid SDP version line"},
    {PJMEDIA_SDP_EINORIGIN, "Invalid SDP origin line"},
    {PJMEDIA_SDP_EINTIME, "Invalid SDP time line"},
    {PJMEDIA_SDP_EINNAME, "SDP session name line is missing"},
    {PJMEDIA_SDP_EINCONN, "Invalid SDP connection line"},
    {PJMEDIA_SDP_EMISSINGCONN, "Missing SDP connection info line"},
    {PJMEDIA_SDP_EINATTR, "Invalid SDP attribute"},
    {PJMEDIA_SDP_EINRTPMAP, "Invalid SDP rtpmap attribute"},
    {PJMEDIA_SDP_ERTPMAPTOOLONG, "SDP rtpmap attribute too long"},
    {PJMEDIA_SDP_EMISSINGRTPMAP, "Missing SDP rtpmap for dynamic payload type"},
    {PJMEDIA_SDP_EINMEDIA, "Invalid SDP media line"},
    {PJMEDIA_SDP_ENOFMT, "No SDP payload format in the media line"},
    {PJMEDIA_SDP_EINPT, "Invalid SDP payload type in media line"},
    {PJMEDIA_SDP_EINFMTP, "Invalid SDP fmtp attribute"},
    {PJMEDIA_SDP_EINRTCP, "Invalid SDP rtcp attribute"},
    {PJMEDIA_SDP_EINPROTO, "Invalid SDP media transport protocol"},
    {PJMEDIA_SDP_ETOOMANY, "SDP has more lines of one kind than allowed"},
    {PJMEDIA_SDP_ETOOSMALL, "Buffer too small for the SDP"},
    {PJMEDIA_EINVALIDIP, "Invalid remote media (IP) address"},
    {PJMEDIA_EASYMCODEC, "Asymmetric media codec is not supported"},
    {PJMEDIA_EINVALIDPT, "Invalid media payload type"},
    {PJMEDIA_EMISSINGRTPMAP, "Missing rtpmap in media description"},
    {PJMEDIA_EINVALIMEDIATYPE, "Invalid media type"},
    {PJMEDIA_EREMOTENODTMF, "Remote does not support DTMF"},
    {PJMEDIA_RTP_EINDTMF, "Invalid DTMF digit"},
    {PJMEDIA_RTP_EREMNORFC2833, "Remote does not support RFC 2833 telephone events"},
    {PJMEDIA_EBADFMT, "Bad format"},
    {PJMEDIA_ENOTCOMPATIBLE, "Media descriptions have no common codec"},
    {PJMEDIA_EINVANSTP, "Media transports of local and remote SDP do not match"},
    {PJMEDIA_ESRTPNOTSUP, "Secure RTP requested, but this endpoint has no SRTP transport"},
    {PJMEDIA_CODEC_EUNSUP, "Unsupported media codec"},
    {PJMEDIA_CODEC_EFAILED, "Codec internal creation error"},
    {PJMEDIA_CODEC_EFRMTOOSHORT, "Codec frame is too short"},
    {PJMEDIA_CODEC_EPCMTOOSHORT, "PCM frame is too short"},
    {PJMEDIA_CODEC_EFRMINLEN, "Invalid codec frame length"},
    {PJMEDIA_CODEC_EPCMFRMINLEN, "Invalid PCM frame length"},
    {PJMEDIA_CODEC_EINMODE, "Invalid codec mode"},
    {PJMEDIA_CODEC_EBADBITSTREAM, "Bad or corrupted bitstream"},
    {PJMEDIA_CODEC_ETOOMANYFRAMES, "Packet holds more frames than the caller can take"},
    {PJMEDIA_RTP_EINPKT, "Invalid RTP packet"},
    {PJMEDIA_RTP_EINPACK, "Invalid RTP packing (internal error)"},
    {PJMEDIA_RTP_EINVER, "Invalid RTP version"},
    {PJMEDIA_RTP_EINSSRC, "RTP packet SSRC id mismatch"},
    {PJMEDIA_RTP_EINPT, "RTP packet payload type mismatch"},
    {PJMEDIA_RTP_EINLEN, "Invalid RTP packet length"},
    {PJMEDIA_RTP_ESESSRESTART, "RTP session restarted"},
    {PJMEDIA_RTP_ESESSPROBATION, "RTP session in probation"},
    {PJMEDIA_RTP_EBADSEQ, "Bad sequence number in RTP packet"},
    {PJMEDIA_RTP_EBADDEST, "RTP media port destination is not configured"},
    {PJMEDIA_RTCP_EINPKT, "Invalid RTCP packet"},
    {PJMEDIA_ENOTREADY, "Media is not ready"},
    {PJMEDIA_EFRMFILETOOBIG, "Frame too big"},
    {PJMEDIA_EJBUFFULL, "Jitter buffer is full"},
    {PJMEDIA_EAUD_ERROR, "Unspecified audio device error"},
    {PJMEDIA_EAUD_SYSERR, "Unknown error from audio driver"},
    {PJMEDIA_EAUD_INIT, "Audio subsystem not initialized"},
    {PJMEDIA_EAUD_INVDEV, "Invalid audio device"},
    {PJMEDIA_EAUD_NODEV, "Found no audio devices"},
    {PJMEDIA_EAUD_NODEFDEV, "Unable to find default audio device"},
    {PJMEDIA_EAUD_NOTREADY, "Audio device not ready"},
    {PJMEDIA_EAUD_INVCAP, "Invalid or unsupported audio capability"},
    {PJMEDIA_EAUD_INVOP, "Invalid or unsupported audio device operation"},
    {PJMEDIA_EAUD_BADFORMAT, "Bad or invalid audio device format"},
    {PJMEDIA_EAUD_SAMPFORMAT, "Invalid audio device sample format"},
    {PJMEDIA_EAUD_BADLATENCY, "Bad audio latency setting"},
};

// Copies text into buf, cut at a UTF-8 character boundary so that the length
// stays below bufsize; returns the length.
pj_size_t CopyText(const char* text, char* buf, pj_size_t bufsize)
{
    // The caller guarantees a bufsize of at least 1. With 0 the bufsize - 1 below would wrap to a
    // huge length; pj_strerror returns before it gets that far.
    pj_size_t len = std::strlen(text);
    if (len >= bufsize) {
        // One byte is kept for the terminator, then the cut moves back while the first dropped
        // byte is a UTF-8 continuation byte (binary 10xxxxxx). Example: the bytes 61 C3 A9 with
        // bufsize 3 start at len 2; text[2] is A9, so len becomes 1; text[1] is C3, a lead byte,
        // so the loop ends and only 61 is copied.
        len = bufsize - 1;
        while (len > 0 && (static_cast<unsigned char>(text[len]) & 0xC0) == 0x80) --len;
    }
    std::memcpy(buf, text, len);
    // This index is inside buf on both paths: len is below bufsize either because the text fitted
    // or because it was cut to bufsize - 1 or less.
    buf[len] = '\0';
    return len;
}

}  // namespace

// errno belongs to the calling thread and later library calls may overwrite it, so call this
// straight after the call that failed.
extern "C" pj_status_t pj_get_os_error(void)
{
    return PJ_STATUS_FROM_OS(errno);
}

// The result points into buf and lives only as long as buf does. slen leaves out the terminator
// and is smaller than the full text when buf was too short. The function writes to no shared data,
// so threads with buffers of their own do not disturb each other.
extern "C" pj_str_t pj_strerror(pj_status_t code, char* buf, pj_size_t bufsize)
{
    pj_str_t res{buf, 0};
    // Without a usable buffer the caller still gets a valid empty string. It points to a literal,
    // so it must not be written through.
    if (!buf || bufsize == 0) {
        res.ptr = const_cast<char*>("");
        return res;
    }
    // The table comes before the range checks, so a listed code keeps its specific text even
    // though it also lies in one of the ranges below.
    for (const ErrText& e : g_texts) {
        if (e.code == code) {
            res.slen = static_cast<pj_ssize_t>(CopyText(e.text, buf, bufsize));
            return res;
        }
    }
    char tmp[256];
    // Each range is half open: the start value belongs to it, while start plus PJ_ERRNO_SPACE_SIZE
    // is already outside.
    if (code >= PJ_ERRNO_START_SYS && code < PJ_ERRNO_START_SYS + PJ_ERRNO_SPACE_SIZE) {
        char sys[160];
        // GNU strerror_r returns the text (maybe not in sys).
        const char* t = strerror_r(PJ_STATUS_TO_OS(code), sys, sizeof(sys));
        // The number is printed beside the text because the text may depend on the locale. For
        // ENOENT, which is 2 on Linux, the C locale gives "No such file or directory (OS error
        // 2)".
        std::snprintf(tmp, sizeof(tmp), "%s (OS error %d)", t, PJ_STATUS_TO_OS(code));
    } else if (code >= PJ_ERRNO_START_USER && code < PJ_ERRNO_START_USER + PJ_ERRNO_SPACE_SIZE) {
        // This and the branches below print the whole status code, not its offset in the range, so
        // the number can be searched for as it stands.
        std::snprintf(tmp, sizeof(tmp), "Application error %d", code);
    } else if (code >= PJMEDIA_ERRNO_START && code < PJMEDIA_ERRNO_START + PJ_ERRNO_SPACE_SIZE) {
        std::snprintf(tmp, sizeof(tmp), "Unknown media error %d", code);
    } else if (code >= PJMEDIA_AUDIODEV_ERRNO_START && code < PJMEDIA_AUDIODEV_ERRNO_START + PJ_ERRNO_SPACE_SIZE) {
        std::snprintf(tmp, sizeof(tmp), "Unknown audio device error %d", code);
    } else {
        // Whatever lies outside the four ranges ends here, negative codes included.
        std::snprintf(tmp, sizeof(tmp), "Unknown error %d", code);
    }
    // The text is built in tmp first so that shortening it to the caller's buffer goes through
    // CopyText and its character boundary rule; snprintf straight into buf would cut at any byte.
    res.slen = static_cast<pj_ssize_t>(CopyText(tmp, buf, bufsize));
    return res;
}
