// Stream information from an SDP pair.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "PjMediaCore/pjmedia_stream.h"

namespace {

const char* const kInfoSender = "stream_info";

bool StrToUint(const pj_str_t& s, unsigned max, unsigned& out)
{
    if (s.slen <= 0 || s.slen > 9) return false;
    unsigned v = 0;
    for (pj_ssize_t i = 0; i < s.slen; ++i) {
        if (s.ptr[i] < '0' || s.ptr[i] > '9') return false;
        v = v * 10 + unsigned(s.ptr[i] - '0');
    }
    if (v > max) return false;
    out = v;
    return true;
}

// RTP/AVP and RTP/AVPF count as one profile; secure profiles are refused.
pj_status_t Proto(const pj_str_t& t, pjmedia_tp_proto& p)
{
    std::string s(t.ptr ? t.ptr : "", t.ptr ? size_t(t.slen) : 0);
    for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (s.find("SAVP") != std::string::npos || s.find("DTLS") != std::string::npos) return PJMEDIA_ESRTPNOTSUP;
    if (s == "RTP/AVP") p = PJMEDIA_TP_PROTO_RTP_AVP;
    else if (s == "RTP/AVPF") p = PJMEDIA_TP_PROTO_RTP_AVPF;
    else return PJMEDIA_EINVANSTP;
    return PJ_SUCCESS;
}

pj_status_t ConnAddr(const pjmedia_sdp_session* s, const pjmedia_sdp_media* m, pj_uint16_t port, pj_sockaddr& out)
{
    const pjmedia_sdp_conn* c = m->conn ? m->conn : s->conn;
    if (!c) return PJMEDIA_SDP_EMISSINGCONN;
    if (pj_stricmp2(&c->net_type, "IN") != 0) return PJMEDIA_EINVALIDIP;
    int af;
    if (pj_stricmp2(&c->addr_type, "IP4") == 0) af = PJ_AF_INET;
    else if (pj_stricmp2(&c->addr_type, "IP6") == 0) af = PJ_AF_INET6;
    else return PJMEDIA_EINVALIDIP;
    // Numeric addresses only: resolving names would block the engine thread.
    if (pj_sockaddr_init(af, &out, &c->addr, port) != PJ_SUCCESS) return PJMEDIA_EINVALIDIP;
    return PJ_SUCCESS;
}

struct Format {
    unsigned pt = 0;
    std::string name;
    unsigned clock = 0;
    unsigned channels = 1;
};

// The format's encoding from its rtpmap, or from the static table for static types.
pj_status_t Describe(const pjmedia_sdp_media* m, const pj_str_t& fmt, pjmedia_codec_mgr* mgr, Format& f)
{
    if (!StrToUint(fmt, 127, f.pt)) return PJMEDIA_SDP_EINPT;
    const pjmedia_sdp_attr* a = pjmedia_sdp_media_find_attr2(m, "rtpmap", &fmt);
    if (a) {
        pjmedia_sdp_rtpmap r;
        const pj_status_t st = pjmedia_sdp_attr_get_rtpmap(a, &r);
        if (st != PJ_SUCCESS) return st;
        f.name.assign(r.enc_name.ptr, size_t(r.enc_name.slen));
        f.clock = r.clock_rate;
        f.channels = 1;
        if (r.param.slen > 0 && !StrToUint(r.param, 255, f.channels)) return PJMEDIA_SDP_EINRTPMAP;
        if (f.channels == 0) return PJMEDIA_SDP_EINRTPMAP;
        return PJ_SUCCESS;
    }
    if (f.pt >= PJMEDIA_RTP_PT_DYNAMIC) return PJMEDIA_EMISSINGRTPMAP;
    const pjmedia_codec_info* info = nullptr;
    if (pjmedia_codec_mgr_get_codec_info(mgr, f.pt, &info) != PJ_SUCCESS) {
        f.name.clear();  // a static type we do not know
        return PJ_SUCCESS;
    }
    f.name.assign(info->encoding_name.ptr, size_t(info->encoding_name.slen));
    f.clock = info->pt == PJMEDIA_RTP_PT_G722 ? 8000 : info->clock_rate;
    f.channels = info->channel_cnt;
    return PJ_SUCCESS;
}

bool IsEvent(const Format& f) { return strcasecmp(f.name.c_str(), "telephone-event") == 0; }

bool SameEncoding(const Format& a, const Format& b)
{
    return strcasecmp(a.name.c_str(), b.name.c_str()) == 0 && a.clock == b.clock && a.channels == b.channels;
}

// Splits "a=1; b=2" into the codec's fmtp list (copied into pool).
void ParseFmtp(pj_pool_t* pool, const pj_str_t& text, pjmedia_codec_fmtp& out)
{
    out.cnt = 0;
    const char* p = text.ptr;
    const char* end = text.ptr + (text.slen > 0 ? text.slen : 0);
    unsigned skipped = 0;
    while (p < end) {
        const char* semi = static_cast<const char*>(std::memchr(p, ';', size_t(end - p)));
        const char* e = semi ? semi : end;
        const char* eq = static_cast<const char*>(std::memchr(p, '=', size_t(e - p)));
        auto trim = [](const char*& b, const char*& x) {
            while (b < x && (*b == ' ' || *b == '\t')) ++b;
            while (x > b && (x[-1] == ' ' || x[-1] == '\t')) --x;
        };
        const char* nb = p;
        const char* ne = eq ? eq : e;
        const char* vb = eq ? eq + 1 : e;
        const char* ve = e;
        trim(nb, ne);
        trim(vb, ve);
        if (ne > nb) {
            if (out.cnt < PJMEDIA_CODEC_MAX_FMTP_CNT) {
                pj_str_t n{const_cast<char*>(nb), ne - nb}, v{const_cast<char*>(vb), ve - vb};
                pj_strdup(pool, &out.param[out.cnt].name, &n);
                pj_strdup(pool, &out.param[out.cnt].val, &v);
                ++out.cnt;
            } else {
                ++skipped;
            }
        }
        p = semi ? semi + 1 : end;
    }
    if (skipped)
        PJ_LOG(3, (kInfoSender, "fmtp has more than %d parameters, %u not used", PJMEDIA_CODEC_MAX_FMTP_CNT, skipped));
}

}  // namespace

extern "C" pj_status_t pjmedia_stream_info_from_sdp(pjmedia_stream_info* si, pj_pool_t* pool, pjmedia_endpt* endpt,
                                                    const pjmedia_sdp_session* local,
                                                    const pjmedia_sdp_session* remote, unsigned idx)
{
    if (!si || !pool || !endpt || !local || !remote) return PJ_EINVAL;
    if (idx >= local->media_count || idx >= remote->media_count) return PJ_EINVAL;
    const pjmedia_sdp_media* lm = local->media[idx];
    const pjmedia_sdp_media* rm = remote->media[idx];
    pjmedia_codec_mgr* mgr = pjmedia_endpt_get_codec_mgr(endpt);
    std::memset(si, 0, sizeof(*si));
    si->tx_event_pt = si->rx_event_pt = si->rx_cn_pt = -1;
    si->jb_init = si->jb_min_pre = si->jb_max_pre = si->jb_max = -1;

    if (pj_stricmp2(&lm->desc.media, "audio") != 0 || pj_stricmp2(&rm->desc.media, "audio") != 0)
        return PJMEDIA_EINVALIMEDIATYPE;
    si->type = PJMEDIA_TYPE_AUDIO;
    pjmedia_tp_proto lp, rp;
    pj_status_t st = Proto(lm->desc.transport, lp);
    if (st == PJ_SUCCESS) st = Proto(rm->desc.transport, rp);
    if (st != PJ_SUCCESS) return st;
    si->proto = lp;

    // Addresses: c= of the media line over the session's; RTCP from a=rtcp, else port + 1.
    st = ConnAddr(remote, rm, rm->desc.port, si->rem_addr);
    if (st != PJ_SUCCESS) return st;
    if (ConnAddr(local, lm, lm->desc.port, si->local_addr) != PJ_SUCCESS) std::memset(&si->local_addr, 0, sizeof(si->local_addr));
    si->rtcp_mux = pjmedia_sdp_media_has_rtcp_mux(lm) && pjmedia_sdp_media_has_rtcp_mux(rm);
    if (const pjmedia_sdp_attr* a = pjmedia_sdp_media_find_attr2(rm, "rtcp", nullptr)) {
        pjmedia_sdp_rtcp_attr r;
        st = pjmedia_sdp_attr_get_rtcp(a, &r);
        if (st != PJ_SUCCESS) return st;
        si->rem_rtcp = si->rem_addr;
        if (r.addr.slen > 0) {
            const int af = pj_stricmp2(&r.addr_type, "IP6") == 0 ? PJ_AF_INET6 : PJ_AF_INET;
            if (pj_sockaddr_init(af, &si->rem_rtcp, &r.addr, static_cast<pj_uint16_t>(r.port)) != PJ_SUCCESS)
                return PJMEDIA_EINVALIDIP;
        } else {
            pj_sockaddr_set_port(&si->rem_rtcp, static_cast<pj_uint16_t>(r.port));
        }
    } else if (si->rtcp_mux) {
        si->rem_rtcp = si->rem_addr;
    } else {
        si->rem_rtcp = si->rem_addr;
        pj_sockaddr_set_port(&si->rem_rtcp, static_cast<pj_uint16_t>(rm->desc.port + 1));
    }

    // Direction: the local media line's, narrowed by the peer's (RFC 3264 6.1).
    // A peer that only sends or is inactive takes nothing from us; one that only
    // receives or is inactive sends nothing, and what comes anyway is not played.
    // An unspecified address is the old form of hold (RFC 3264 8.4): send
    // nothing. Port 0 on either side: no stream.
    unsigned dir = pjmedia_sdp_media_get_dir(local, lm);
    const pjmedia_dir peerDir = pjmedia_sdp_media_get_dir(remote, rm);
    if (!(peerDir & PJMEDIA_DIR_DECODING) || !pj_sockaddr_has_addr(&si->rem_addr)) dir &= ~unsigned(PJMEDIA_DIR_ENCODING);
    if (!(peerDir & PJMEDIA_DIR_ENCODING)) dir &= ~unsigned(PJMEDIA_DIR_DECODING);
    si->dir = static_cast<pjmedia_dir>(dir);
    if (rm->desc.port == 0) si->dir = PJMEDIA_DIR_NONE;

    // Receive codec: the first local format that is not telephone-event.
    Format rx;
    bool found = false;
    for (unsigned i = 0; i < lm->desc.fmt_count && !found; ++i) {
        Format f;
        st = Describe(lm, lm->desc.fmt[i], mgr, f);
        if (st != PJ_SUCCESS) return st;
        if (f.name.empty() || IsEvent(f)) continue;
        rx = f;
        found = true;
    }
    if (!found) return PJMEDIA_ENOTCOMPATIBLE;

    // Send type: the remote format of the same encoding, clock rate and channels.
    Format tx;
    found = false;
    for (unsigned i = 0; i < rm->desc.fmt_count && !found; ++i) {
        Format f;
        if (Describe(rm, rm->desc.fmt[i], mgr, f) != PJ_SUCCESS || f.name.empty()) continue;
        if (SameEncoding(f, rx) && (rx.pt >= PJMEDIA_RTP_PT_DYNAMIC || f.pt == rx.pt || f.pt >= PJMEDIA_RTP_PT_DYNAMIC)) {
            tx = f;
            found = true;
        }
    }
    if (!found) return PJMEDIA_ENOTCOMPATIBLE;

    // The codec: G.722 is "G722/8000" in SDP for 16 kHz audio (RFC 3551).
    const unsigned codecClock = strcasecmp(rx.name.c_str(), "G722") == 0 && rx.clock == 8000 ? 16000 : rx.clock;
    char id[96];
    std::snprintf(id, sizeof(id), "%s/%u/%u", rx.name.c_str(), codecClock, rx.channels);
    pj_str_t sid = pj_str(id);
    const pjmedia_codec_info* infos[1];
    unsigned n = 1;
    if (pjmedia_codec_mgr_find_codecs_by_id(mgr, &sid, &n, infos, nullptr) != PJ_SUCCESS || n == 0)
        return PJMEDIA_CODEC_EUNSUP;
    si->fmt = *infos[0];
    pj_strdup(pool, &si->fmt.encoding_name, &infos[0]->encoding_name);
    si->fmt.pt = rx.pt;
    si->rx_pt = rx.pt;
    si->tx_pt = tx.pt;
    si->rtp_clock = rx.clock;

    si->param = static_cast<pjmedia_codec_param*>(pj_pool_zalloc(pool, sizeof(pjmedia_codec_param)));
    if (!si->param) return PJ_ENOMEM;
    st = pjmedia_codec_mgr_get_default_param(mgr, infos[0], si->param);
    if (st != PJ_SUCCESS) return st;
    // Defaults may point at the factory's texts; the information keeps copies.
    for (unsigned i = 0; i < si->param->setting.dec_fmtp.cnt; ++i) {
        pj_strdup(pool, &si->param->setting.dec_fmtp.param[i].name, &si->param->setting.dec_fmtp.param[i].name);
        pj_strdup(pool, &si->param->setting.dec_fmtp.param[i].val, &si->param->setting.dec_fmtp.param[i].val);
    }
    for (unsigned i = 0; i < si->param->setting.enc_fmtp.cnt; ++i) {
        pj_strdup(pool, &si->param->setting.enc_fmtp.param[i].name, &si->param->setting.enc_fmtp.param[i].name);
        pj_strdup(pool, &si->param->setting.enc_fmtp.param[i].val, &si->param->setting.enc_fmtp.param[i].val);
    }
    si->param->info.pt = static_cast<pj_uint8_t>(rx.pt);
    // Remote fmtp is what the remote decoder wants of our encoder; local fmtp the reverse.
    char ptText[8];
    std::snprintf(ptText, sizeof(ptText), "%u", tx.pt);
    pj_str_t txPt = pj_str(ptText);
    if (const pjmedia_sdp_attr* a = pjmedia_sdp_media_find_attr2(rm, "fmtp", &txPt)) {
        pjmedia_sdp_fmtp f;
        if (pjmedia_sdp_attr_get_fmtp(a, &f) == PJ_SUCCESS) ParseFmtp(pool, f.fmt_param, si->param->setting.enc_fmtp);
    }
    char rxText[8];
    std::snprintf(rxText, sizeof(rxText), "%u", rx.pt);
    pj_str_t rxPt = pj_str(rxText);
    if (const pjmedia_sdp_attr* a = pjmedia_sdp_media_find_attr2(lm, "fmtp", &rxPt)) {
        pjmedia_sdp_fmtp f;
        if (pjmedia_sdp_attr_get_fmtp(a, &f) == PJ_SUCCESS) ParseFmtp(pool, f.fmt_param, si->param->setting.dec_fmtp);
    }
    // The remote ptime sets the frames per packet (maxptime caps it).
    const int ptime = pjmedia_sdp_media_get_ptime(remote, rm);
    const int maxptime = pjmedia_sdp_media_get_maxptime(remote, rm);
    const unsigned frm = si->param->info.frm_ptime ? si->param->info.frm_ptime : 20;
    if (ptime > 0) {
        unsigned per = static_cast<unsigned>(ptime) / frm;
        if (maxptime > 0 && per * frm > static_cast<unsigned>(maxptime)) per = static_cast<unsigned>(maxptime) / frm;
        if (per < 1) per = 1;
        if (per > 12) per = 12;  // at most 240 ms in one packet
        si->param->setting.frm_per_pkt = static_cast<pj_uint8_t>(per);
    }

    // Telephone events: receive = the first local one; send = the remote one
    // at the codec's RTP clock, else the first remote one.
    for (unsigned i = 0; i < lm->desc.fmt_count; ++i) {
        Format f;
        if (Describe(lm, lm->desc.fmt[i], mgr, f) == PJ_SUCCESS && IsEvent(f)) {
            si->rx_event_pt = static_cast<int>(f.pt);
            break;
        }
    }
    // Comfort noise: the first local one (13 is its static type, RFC 3551).
    for (unsigned i = 0; i < lm->desc.fmt_count; ++i) {
        Format f;
        if (Describe(lm, lm->desc.fmt[i], mgr, f) == PJ_SUCCESS &&
            (strcasecmp(f.name.c_str(), "CN") == 0 || (f.name.empty() && f.pt == 13))) {
            si->rx_cn_pt = static_cast<int>(f.pt);
            break;
        }
    }
    int firstRemote = -1;
    for (unsigned i = 0; i < rm->desc.fmt_count; ++i) {
        Format f;
        if (Describe(rm, rm->desc.fmt[i], mgr, f) != PJ_SUCCESS || !IsEvent(f)) continue;
        if (firstRemote < 0) firstRemote = static_cast<int>(f.pt);
        if (f.clock == rx.clock) {
            si->tx_event_pt = static_cast<int>(f.pt);
            break;
        }
    }
    if (si->tx_event_pt < 0) si->tx_event_pt = firstRemote;

    // Our source: random SSRC, sequence and timestamp (RFC 3550 5.1).
    si->ssrc = (static_cast<pj_uint32_t>(pj_rand()) << 1) ^ static_cast<pj_uint32_t>(pj_rand());
    si->rtp_seq = static_cast<pj_uint16_t>(pj_rand());
    si->rtp_ts = (static_cast<pj_uint32_t>(pj_rand()) << 1) ^ static_cast<pj_uint32_t>(pj_rand());
    si->rtp_seq_ts_set = 3;
    return PJ_SUCCESS;
}
