/*
 * Wraps one codec instance so that a test can pass vectors instead of filling in frame structures.
 * The constructor looks the id up, takes the default parameters, then allocates, inits and opens;
 * the destructor closes and gives the codec back. The data methods use the codec without a check,
 * so Ok() must be true before they are called. On an error they return the codec's status and
 * leave their output vector empty, except DecodePacket, which keeps the audio it had already
 * appended.
 */
#pragma once
// One open codec of the endpoint's manager with byte-vector helpers.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "PjMediaCore/pjmedia.h"

namespace PjTest {

class OpenCodec
{
public:
    OpenCodec(pjmedia_endpt* endpt, const char* id, unsigned frmPerPkt = 1)
    {
        pjmedia_codec_mgr* mgr = pjmedia_endpt_get_codec_mgr(endpt);
        const pjmedia_codec_info* info[1];
        unsigned n = 1;
        pj_str_t s = pj_str(const_cast<char*>(id));
        // With room for one match, an id that fits several codecs opens the first one found.
        if (pjmedia_codec_mgr_find_codecs_by_id(mgr, &s, &n, info, nullptr) != PJ_SUCCESS) return;
        m_mgr = mgr;
        pjmedia_codec_mgr_get_default_param(mgr, info[0], &m_param);
        m_param.setting.frm_per_pkt = static_cast<pj_uint8_t>(frmPerPkt);
        if (pjmedia_codec_mgr_alloc_codec(mgr, info[0], &m_codec) != PJ_SUCCESS) return;
        m_codec->op->init(m_codec, nullptr);
        m_open = m_codec->op->open(m_codec, &m_param) == PJ_SUCCESS;
    }
    ~OpenCodec()
    {
        // Runs for an allocated codec even when its open failed. The manager is needed here, so
        // this object must go before its endpoint.
        if (m_codec) {
            m_codec->op->close(m_codec);
            pjmedia_codec_mgr_dealloc_codec(m_mgr, m_codec);
        }
    }
    bool Ok() const { return m_open; }
    pjmedia_codec* Codec() { return m_codec; }
    const pjmedia_codec_param& Param() const { return m_param; }
    unsigned FrameSamples() const
    {
        // Counts samples over all channels: 48000 Hz stereo at 20 ms gives 48000 * 2 * 20 / 1000 =
        // 1920.
        return m_param.info.clock_rate * m_param.info.channel_cnt * m_param.info.frm_ptime / 1000;
    }

    pj_status_t Encode(const int16_t* pcm, size_t samples, std::vector<uint8_t>& out)
    {
        out.assign(16384, 0);
        // Frame sizes are in bytes, hence two per 16-bit sample.
        pjmedia_frame in{PJMEDIA_FRAME_TYPE_AUDIO, const_cast<int16_t*>(pcm), samples * 2, {}, 0};
        pjmedia_frame o{PJMEDIA_FRAME_TYPE_NONE, out.data(), 0, {}, 0};
        const pj_status_t st = m_codec->op->encode(m_codec, &in, unsigned(out.size()), &o);
        out.resize(st == PJ_SUCCESS ? o.size : 0);
        return st;
    }
    pj_status_t Parse(std::vector<uint8_t>& pkt, std::vector<pjmedia_frame>& frames, unsigned cap = 64)
    {
        // The frames point into pkt, so pkt must stay alive and unchanged until they are decoded.
        frames.assign(cap, pjmedia_frame{});
        pj_timestamp ts{};
        unsigned n = cap;
        const pj_status_t st = m_codec->op->parse(m_codec, pkt.data(), pkt.size(), &ts, &n, frames.data());
        frames.resize(st == PJ_SUCCESS ? n : 0);
        return st;
    }
    // Decodes one frame into exactly outSamples of room.
    pj_status_t Decode(const pjmedia_frame& f, std::vector<int16_t>& pcm, size_t outSamples)
    {
        pcm.assign(outSamples, 0);
        pjmedia_frame o{PJMEDIA_FRAME_TYPE_NONE, pcm.data(), 0, {}, 0};
        const pj_status_t st = m_codec->op->decode(m_codec, &f, unsigned(outSamples * 2), &o);
        pcm.resize(st == PJ_SUCCESS ? o.size / 2 : 0);
        return st;
    }
    pj_status_t Recover(std::vector<int16_t>& pcm, size_t outSamples)
    {
        // The codec is told exactly this size, so a write past it leaves the heap block.
        pcm.assign(outSamples, 0);
        pjmedia_frame o{PJMEDIA_FRAME_TYPE_NONE, pcm.data(), 0, {}, 0};
        const pj_status_t st = m_codec->op->recover(m_codec, unsigned(outSamples * 2), &o);
        pcm.resize(st == PJ_SUCCESS ? o.size / 2 : 0);
        return st;
    }
    // Parses and decodes a whole packet, appending the audio.
    pj_status_t DecodePacket(std::vector<uint8_t>& pkt, std::vector<int16_t>& audio)
    {
        std::vector<pjmedia_frame> frames;
        pj_status_t st = Parse(pkt, frames);
        if (st != PJ_SUCCESS) return st;
        for (const pjmedia_frame& f : frames) {
            std::vector<int16_t> pcm;
            st = Decode(f, pcm, FrameSamples());
            if (st != PJ_SUCCESS) return st;
            audio.insert(audio.end(), pcm.begin(), pcm.end());
        }
        return PJ_SUCCESS;
    }

private:
    pjmedia_codec_mgr* m_mgr = nullptr;
    pjmedia_codec* m_codec = nullptr;
    pjmedia_codec_param m_param{};
    bool m_open = false;
};

}  // namespace PjTest
