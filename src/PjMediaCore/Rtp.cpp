// RTP session: header writing, checked decoding, RFC 3550 A.1 source validation.
#include <arpa/inet.h>

#include <cstring>

#include "PjMediaCore/pjmedia_rtp.h"

// Builds outgoing RTP headers, splits received packets into header and payload, and validates the
// sequence numbers of a source. The session keeps a ready header in network byte order, and
// encoding advances its sequence number and timestamp in place. For reception, decoding checks the
// lengths without using the session; pjmedia_rtp_session_update2 then takes the decoded header,
// follows changes of SSRC and passes the sequence number to pjmedia_rtp_seq_update.
static_assert(sizeof(pjmedia_rtp_hdr) == 12, "RTP header");
// The header's bit-fields are overlaid on wire bytes, and their order within a byte depends on the
// target.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "bit-field layout of the RTP header");

namespace {
// With these limits a step ahead of less than 3000 is a gap, 1 to 99 behind is a late packet, and
// anything between counts as a jump.
constexpr pj_uint32_t kSeqMod = 1u << 16;
constexpr pj_uint16_t kMaxDropout = 3000;
constexpr pj_uint16_t kMaxMisorder = 100;
constexpr pj_uint32_t kMinSequential = 2;
}  // namespace

extern "C" {

// The header fields are kept in network order, out_extseq in host order. Everything not set here
// starts at zero, including has_peer_ssrc.
pj_status_t pjmedia_rtp_session_init2(pjmedia_rtp_session* ses, int default_pt, pj_uint32_t sender_ssrc,
                                      pj_uint16_t seq, pj_uint32_t ts)
{
    if (!ses || default_pt < 0 || default_pt > 127) return PJ_EINVAL;
    std::memset(ses, 0, sizeof(*ses));
    ses->out_hdr.v = 2;
    ses->out_hdr.pt = static_cast<unsigned>(default_pt);
    ses->out_hdr.ssrc = htonl(sender_ssrc);
    ses->out_hdr.ts = htonl(ts);
    // The first encode advances to seq.
    ses->out_extseq = static_cast<pj_uint16_t>(seq - 1);
    ses->out_hdr.seq = htons(static_cast<pj_uint16_t>(seq - 1));
    ses->out_pt = static_cast<pj_uint16_t>(default_pt);
    ses->seq_ctrl.probation = kMinSequential;
    // Larger than a 16-bit sequence number can be, so the first big jump cannot pass as a
    // confirmed restart.
    ses->seq_ctrl.bad_seq = kSeqMod + 1;
    return PJ_SUCCESS;
}

pj_status_t pjmedia_rtp_session_init(pjmedia_rtp_session* ses, int default_pt, pj_uint32_t sender_ssrc)
{
    return pjmedia_rtp_session_init2(ses, default_pt, sender_ssrc, static_cast<pj_uint16_t>(pj_rand()),
                                     static_cast<pj_uint32_t>(pj_rand()));
}

// ts_len is the distance from the previous packet and is added before the header is handed out:
// from an initial 1000, a ts_len of 160 gives 1160 in the first packet. The header pointer refers
// to the session, so its bytes must be used before the next call changes them.
pj_status_t pjmedia_rtp_encode_rtp(pjmedia_rtp_session* ses, int pt, int m, int payload_len, int ts_len,
                                   const void** rtphdr, int* hdrlen)
{
    if (!ses || !rtphdr || !hdrlen || pt < 0 || pt > 127 || payload_len < 0) return PJ_EINVAL;
    // The timestamp of this packet is the previous one plus the previous length;
    // the session keeps the next timestamp in out_hdr.ts.
    ++ses->out_extseq;
    ses->out_hdr.pt = static_cast<unsigned>(pt);
    ses->out_hdr.m = m ? 1 : 0;
    ses->out_hdr.seq = htons(static_cast<pj_uint16_t>(ses->out_extseq));
    ses->out_hdr.ts = htonl(ntohl(ses->out_hdr.ts) + static_cast<pj_uint32_t>(ts_len));
    *rtphdr = &ses->out_hdr;
    *hdrlen = sizeof(pjmedia_rtp_hdr);
    return PJ_SUCCESS;
}

// Copies nothing: hdr and payload point into pkt and live as long as it does. After a length or
// version error they are null.
pj_status_t pjmedia_rtp_decode_rtp(pjmedia_rtp_session* ses, const void* pkt, int pkt_len,
                                   const pjmedia_rtp_hdr** hdr, const void** payload, unsigned* payloadlen)
{
    (void)ses;
    if (!pkt || !hdr || !payload || !payloadlen) return PJ_EINVAL;
    *hdr = nullptr;
    *payload = nullptr;
    *payloadlen = 0;
    if (pkt_len < static_cast<int>(sizeof(pjmedia_rtp_hdr))) return PJMEDIA_RTP_EINLEN;
    const auto* b = static_cast<const pj_uint8_t*>(pkt);
    const auto* h = static_cast<const pjmedia_rtp_hdr*>(pkt);
    if ((b[0] >> 6) != 2) return PJMEDIA_RTP_EINVER;
    // The low four bits count the CSRC entries of 4 bytes each; with two of them the payload
    // begins at 12 + 8 = 20.
    size_t off = sizeof(pjmedia_rtp_hdr) + 4u * (b[0] & 0x0F);
    size_t end = static_cast<size_t>(pkt_len);
    if (off > end) return PJMEDIA_RTP_EINLEN;
    if (b[0] & 0x10) {  // extension: 16-bit profile, 16-bit length in words
        // The extension's own 4-byte header must be inside the packet before its length is read.
        if (off + 4 > end) return PJMEDIA_RTP_EINLEN;
        const size_t words = size_t(b[off + 2]) << 8 | b[off + 3];
        off += 4 + 4 * words;
        if (off > end) return PJMEDIA_RTP_EINLEN;
    }
    if (b[0] & 0x20) {  // padding: its count in the last byte, never 0, within the payload
        const size_t pad = b[end - 1];
        // The count includes its own byte, so 4 turns 160 bytes into 156. With nothing after the
        // headers, a nonzero count exceeds end - off and is refused.
        if (pad == 0 || pad > end - off) return PJMEDIA_RTP_EINLEN;
        end -= pad;
    }
    *hdr = h;
    *payload = b + off;
    *payloadlen = static_cast<unsigned>(end - off);
    return PJ_SUCCESS;
}

// Leaves probation as it is; the caller decides whether the source still has to prove itself.
void pjmedia_rtp_seq_init(pjmedia_rtp_seq_session* s, pj_uint16_t seq)
{
    s->base_seq = seq;
    s->max_seq = seq;
    s->bad_seq = kSeqMod + 1;
    s->cycles = 0;
}

void pjmedia_rtp_seq_update(pjmedia_rtp_seq_session* s, pj_uint16_t seq, pjmedia_rtp_status* st)
{
    pjmedia_rtp_status local{};
    if (!st) st = &local;
    st->status.value = 0;
    // Distance ahead modulo 65536: from 65535 to 2 it is 3, and one step back appears as 65535.
    const pj_uint16_t udelta = static_cast<pj_uint16_t>(seq - s->max_seq);
    st->diff = udelta;
    if (s->probation) {
        // A source is valid after kMinSequential packets in sequence.
        if (seq == static_cast<pj_uint16_t>(s->max_seq + 1)) {
            --s->probation;
            s->max_seq = seq;
            if (s->probation == 0) {
                // The base is the packet that completes validation, so earlier ones stay out of
                // the expected count.
                pjmedia_rtp_seq_init(s, seq);
                st->status.flag.probation = 0;
                return;
            }
        } else {
            // A break in the run makes this packet the first of a new run, so one more in order is
            // enough.
            s->probation = kMinSequential - 1;
            s->max_seq = seq;
        }
        // Still on probation: usable, but the source is not confirmed yet.
        st->status.flag.probation = 1;
        return;
    }
    if (udelta == 0) {
        st->status.flag.dup = 1;
        st->status.flag.bad = 1;
    } else if (udelta < kMaxDropout) {
        // A small step ahead to a lower number means a wrap, as from 65535 to 2; cycles then grows
        // by 65536.
        if (seq < s->max_seq) s->cycles += kSeqMod;  // wrapped
        s->max_seq = seq;
    } else if (udelta <= kSeqMod - kMaxMisorder) {
        // A big jump: twice in a row means the sender restarted.
        if (seq == s->bad_seq) {
            pjmedia_rtp_seq_init(s, seq);
            st->status.flag.restart = 1;
        } else {
            // Remembers the number that would confirm the jump: after 100, a 40000 is flagged bad
            // and 40001 is awaited. max_seq stays, so the old run can also continue.
            s->bad_seq = (seq + 1u) & (kSeqMod - 1);
            st->status.flag.bad = 1;
        }
    } else {
        st->status.flag.outorder = 1;  // late or reordered, within the misorder window
    }
}

void pjmedia_rtp_session_update2(pjmedia_rtp_session* ses, const pjmedia_rtp_hdr* hdr, pjmedia_rtp_status* st,
                                 pj_bool_t check_pt)
{
    pjmedia_rtp_status local{};
    if (!st) st = &local;
    st->status.value = 0;
    st->diff = 0;
    if (!ses || !hdr) {
        st->status.flag.bad = 1;
        return;
    }
    if (check_pt && hdr->pt != ses->out_pt) {
        st->status.flag.badpt = 1;
        st->status.flag.bad = 1;
        return;
    }
    const pj_uint32_t ssrc = ntohl(hdr->ssrc);
    const pj_uint16_t seq = ntohs(hdr->seq);
    bool changed = false;
    if (!ses->has_peer_ssrc || ssrc != ses->peer_ssrc) {
        // Only a replaced peer counts as a change; the first one seen does not.
        changed = ses->has_peer_ssrc;
        ses->has_peer_ssrc = PJ_TRUE;
        ses->peer_ssrc = ssrc;
        // A new source starts its validation again.
        pjmedia_rtp_seq_init(&ses->seq_ctrl, seq);
        // One below this packet, so the update that follows sees it as in sequence and probation
        // falls from 2 to 1.
        ses->seq_ctrl.max_seq = static_cast<pj_uint16_t>(seq - 1);
        ses->seq_ctrl.probation = kMinSequential;
    }
    pjmedia_rtp_seq_update(&ses->seq_ctrl, seq, st);
    // Set after the update, which clears the whole status first.
    if (changed) st->status.flag.badssrc = 1;
    if (!st->status.flag.bad) ++ses->received;
}

}  // extern "C"
