/*
 * Drives one codec through its operation table as a stream would, so that tests can feed scripted
 * packets and measure the sound that comes out. Encode makes a packet, Put parses it into the
 * jitter buffer, and Play reads one entry back and hands it to decode or recover according to the
 * frame type read. The free functions supply a repeatable signal, packets made directly with
 * libopus, and a signal-to-noise figure for judging the result. Checks in the helpers are
 * non-fatal, so a failed one is reported and the test runs on.
 */
#pragma once
// One opened adapter codec with a jitter buffer, and a playback step that reads and
// decodes the way the stream's playback does (jb_get, then decode or recover).
#include <opus.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "PjOpus/tests/OpusFixture.h"

namespace PjOpusTest {

// Owns the codec and the jitter buffer but only borrows the manager, which must still exist when
// Release or the destructor runs.
class OpenOpus
{
public:
    OpenOpus(pjmedia_codec_mgr* mgr, const char* id, bool remoteFec)
        : m_mgr(mgr)
    {
        const pjmedia_codec_info* info[1];
        unsigned n = 1;
        pj_str_t s = pj_str(const_cast<char*>(id));
        EXPECT_EQ(pjmedia_codec_mgr_find_codecs_by_id(mgr, &s, &n, info, nullptr), PJ_SUCCESS);
        EXPECT_EQ(pjmedia_codec_mgr_get_default_param(mgr, info[0], &m_param), PJ_SUCCESS);
        if (remoteFec) {
            // Static because pj_str only points at the text, and m_param is read long after this
            // constructor has returned.
            static char name[] = "useinbandfec", one[] = "1";
            m_param.setting.enc_fmtp.cnt = 1;
            m_param.setting.enc_fmtp.param[0].name = pj_str(name);
            m_param.setting.enc_fmtp.param[0].val = pj_str(one);
        }
        EXPECT_EQ(pjmedia_codec_mgr_alloc_codec(mgr, info[0], &m_codec), PJ_SUCCESS);
        EXPECT_EQ(m_codec->op->init(m_codec, nullptr), PJ_SUCCESS);
        EXPECT_EQ(m_codec->op->open(m_codec, &m_param), PJ_SUCCESS);
        pj_str_t jbName = pj_str(const_cast<char*>("jb"));
        EXPECT_EQ(pjmedia_jbuf_create(nullptr, &jbName, m_param.info.max_rx_frame_size, 20, 50, &m_jb), PJ_SUCCESS);
        // A fixed prefetch of one entry stops the buffer from adapting its delay, so the outcome
        // of each read depends only on what a test has put.
        pjmedia_jbuf_set_fixed(m_jb, 1);
        m_pkt.resize(m_param.info.max_rx_frame_size);
    }
    ~OpenOpus() { Release(); }
    // Can run before the destructor, which then finds both pointers null and does nothing. The
    // codec has to be closed before it goes back to the manager. Impl() must not be used
    // afterwards.
    void Release()
    {
        if (m_codec) {
            m_codec->op->close(m_codec);
            pjmedia_codec_mgr_dealloc_codec(m_mgr, m_codec);
            m_codec = nullptr;
        }
        if (m_jb) pjmedia_jbuf_destroy(m_jb);
        m_jb = nullptr;
    }

    pjmedia_codec* Codec() { return m_codec; }
    PjOpus::Codec& Impl() { return *static_cast<PjOpus::Codec*>(m_codec->codec_data); }
    pjmedia_jbuf* Jb() { return m_jb; }
    // Samples of 20 ms over all channels: 48000 * 2 / 50 = 1920 for stereo.
    unsigned FrameSamples() const { return m_param.info.clock_rate * m_param.info.channel_cnt / 50; }

    std::vector<unsigned char> Encode(const std::vector<short>& pcm)
    {
        std::vector<unsigned char> out(1500);
        pjmedia_frame in{PJMEDIA_FRAME_TYPE_AUDIO, const_cast<short*>(pcm.data()), pcm.size() * 2, {}, 0};
        pjmedia_frame o{PJMEDIA_FRAME_TYPE_NONE, out.data(), 0, {}, 0};
        EXPECT_EQ(m_codec->op->encode(m_codec, &in, unsigned(out.size()), &o), PJ_SUCCESS);
        out.resize(o.size);
        return out;
    }
    // Parses the packet and puts its entries with consecutive sequence numbers.
    pj_status_t Put(std::vector<unsigned char> pkt, int& seq)
    {
        // n goes in as the room in frames and comes back as the number of entries made. When parse
        // fails, seq stays as it was. Every entry is stored with timestamp 0, so a test that
        // depends on stream timestamps has to put its entries itself.
        std::vector<pjmedia_frame> frames(8);
        unsigned n = unsigned(frames.size());
        pj_timestamp ts{};
        const pj_status_t st = m_codec->op->parse(m_codec, pkt.data(), pkt.size(), &ts, &n, frames.data());
        if (st != PJ_SUCCESS) return st;
        for (unsigned i = 0; i < n; ++i) {
            pj_bool_t discarded = 0;
            pjmedia_jbuf_put_frame3(m_jb, frames[i].buf, frames[i].size, frames[i].bit_info, seq++, 0, &discarded);
        }
        return st;
    }
    // One read of the jitter buffer through the codec's hook, as playback reads.
    CodecExtJbGet JbGet()
    {
        CodecExtJbGet g{m_codec, m_jb, m_pkt.data(), 0, 0, 0, 0, 0};
        PjmediaCodecExtendedOp* ext = g_pjmediaCodecExtOpHook(m_codec);
        EXPECT_NE(ext, nullptr);
        if (ext) ext->jb_get(&g);
        return g;
    }
    // One 20 ms playback frame; returns the jitter-buffer frame type read.
    int Play(std::vector<short>& out, bool plc = true)
    {
        out.assign(FrameSamples(), 0);
        PjmediaCodecExtendedOp* ext = g_pjmediaCodecExtOpHook(m_codec);
        const CodecExtJbGet g = JbGet();
        pjmedia_frame o{PJMEDIA_FRAME_TYPE_AUDIO, out.data(), out.size() * 2, {}, 0};
        pj_status_t st;
        if (g.m_frameType == PJMEDIA_JB_NORMAL_FRAME) {
            pjmedia_frame in{PJMEDIA_FRAME_TYPE_AUDIO, m_pkt.data(), g.m_size, {}, g.m_bitInfo};
            CodecExtDecode d{m_codec, &in, unsigned(out.size() * 2), &o, g.m_seq, g.m_ts, m_jb};
            st = ext->decode(&d);
        } else if (plc) {
            // Every type other than a normal frame comes here, an empty or prefetching buffer as
            // well as a lost entry.
            CodecExtRecover r{m_codec, unsigned(out.size() * 2), &o, m_jb};
            st = ext->recover(&r);
        } else {
            st = -1;
        }
        // A failed or skipped step plays as silence, whatever was already written to out.
        if (st != PJ_SUCCESS) std::fill(out.begin(), out.end(), short(0));
        return g.m_frameType;
    }

    pjmedia_codec_param m_param{};

private:
    pjmedia_codec_mgr* m_mgr;
    pjmedia_codec* m_codec = nullptr;
    pjmedia_jbuf* m_jb = nullptr;
    std::vector<unsigned char> m_pkt;
};

// A voice-like test signal: a gliding tone with a syllable envelope.
inline std::vector<short> Voice(unsigned rate, unsigned frame, unsigned samples)
{
    std::vector<short> v(samples);
    double phase = 0;
    for (unsigned i = 0; i < samples; ++i) {
        // Glide and envelope follow the time since frame 0, while the tone's phase restarts in
        // each call, so any frame can be made on its own. The envelope runs from 0.1 to 1.0 four
        // times a second; its first low is at 0.1875 s, in 20 ms frame 9.
        const double t = double(frame * samples + i) / rate;
        const double hz = 180 + 120 * std::sin(2 * M_PI * 3.1 * t) + 60 * std::sin(2 * M_PI * 7.3 * t);
        phase += 2 * M_PI * hz / rate;
        const double env = 0.55 + 0.45 * std::sin(2 * M_PI * 4.0 * t);
        // The three harmonics sum to at most 1.75, so the division keeps the peak within 9000,
        // well inside a short.
        v[i] = short(9000 * env * (std::sin(phase) + 0.5 * std::sin(2 * phase) + 0.25 * std::sin(3 * phase)) / 1.75);
    }
    return v;
}

// Packets of a low-rate wideband voice encoder (SILK: frames of 40 and 60 ms stay
// whole), mono 48 kHz, frame samples each; pcm(i) gives the audio of packet i.
template <class Pcm>
std::vector<std::vector<unsigned char>> SilkPackets(unsigned count, unsigned frame, int bitrate, int fecLossPerc, Pcm pcm)
{
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitrate));
    opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    opus_encoder_ctl(enc, OPUS_SET_MAX_BANDWIDTH(OPUS_BANDWIDTH_WIDEBAND));
    opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(fecLossPerc > 0 ? 1 : 0));
    // The encoder adds redundancy only when it expects loss, so enabling FEC alone would not be
    // enough.
    opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(fecLossPerc));
    std::vector<std::vector<unsigned char>> out;
    for (unsigned i = 0; i < count; ++i) {
        const std::vector<short> in = pcm(i);
        std::vector<unsigned char> pkt(1500);
        // An encoder error is negative and becomes an empty packet here, which keeps packet i at
        // index i.
        pkt.resize(size_t(std::max(0, opus_encode(enc, in.data(), int(frame), pkt.data(), 1500))));
        out.push_back(pkt);
    }
    opus_encoder_destroy(enc);
    return out;
}

// Takes the difference from ref as noise; x must be at least as long as ref. An all-zero x gives 0
// dB, as noise then equals signal. The added ones keep the result finite when the two are
// identical or ref is silent.
inline double SnrDb(const std::vector<short>& ref, const std::vector<short>& x)
{
    double s = 0, n = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
        s += double(ref[i]) * ref[i];
        n += double(ref[i] - x[i]) * (ref[i] - x[i]);
    }
    return 10 * std::log10((s + 1) / (n + 1));
}

} // namespace PjOpusTest
