// Encode plus decode of one 20 ms frame: every codec through our codec
// interface, next to the same Debian library called directly; our G.711 next
// to spandsp's G.711.
#include <benchmark/benchmark.h>
#include <spandsp.h>
#include <speex/speex.h>
extern "C" {
#include <gsm/gsm.h>
}

#include <cmath>
#include <cstring>
#include <vector>

#include "PjMediaCore/pjmedia.h"

namespace {

// A 1 kHz sine with peak 8000. The phase is computed in doubles from the left, so the division by
// rate does not truncate: at 8000 Hz one period is 8 samples and sample 2 is the peak.
std::vector<int16_t> Tone(unsigned samples, unsigned rate)
{
    std::vector<int16_t> v(samples);
    for (unsigned i = 0; i < samples; ++i) v[i] = int16_t(8000 * std::sin(2 * M_PI * 1000.0 * i / rate));
    return v;
}

struct Core {
    pj_caching_pool cp;
    pjmedia_endpt* endpt = nullptr;
    // The steps depend on each other: the pool factory needs the library initialised, the endpoint
    // takes its memory from that factory, and the codecs are registered in the endpoint.
    Core()
    {
        pj_init();
        pj_caching_pool_init(&cp, nullptr, 0);
        pjmedia_endpt_create(&cp.factory, nullptr, 0, &endpt);
        pjmedia_codec_register_audio_codecs(endpt, nullptr);
    }
};
Core& TheCore()
{
    // Built on the first call and shared by later ones; Ours calls it ahead of its timed loop, so
    // the set-up is not measured.
    static Core c;
    return c;
}

// Ours: encode, parse, decode one 20 ms frame.
void Ours(benchmark::State& state, const char* id)
{
    pjmedia_codec_mgr* mgr = pjmedia_endpt_get_codec_mgr(TheCore().endpt);
    const pjmedia_codec_info* info[1];
    // Goes in as the room in info and comes back as the number found, so at most one codec is
    // taken.
    unsigned n = 1;
    pj_str_t s = pj_str(const_cast<char*>(id));
    pjmedia_codec_mgr_find_codecs_by_id(mgr, &s, &n, info, nullptr);
    pjmedia_codec_param p;
    pjmedia_codec_mgr_get_default_param(mgr, info[0], &p);
    pjmedia_codec* c = nullptr;
    pjmedia_codec_mgr_alloc_codec(mgr, info[0], &c);
    c->op->init(c, nullptr);
    if (c->op->open(c, &p) != PJ_SUCCESS) {
        state.SkipWithError("open failed");
        return;
    }
    // 20 ms is a fiftieth of a second: 8000 Hz mono gives 160 samples, 32000 Hz mono gives 640.
    const unsigned samples = p.info.clock_rate * p.info.channel_cnt / 50;
    std::vector<int16_t> pcm = Tone(samples, p.info.clock_rate), out(samples);
    std::vector<uint8_t> enc(4096);
    for (auto _ : state) {
        // Frame sizes are in bytes, two for each 16-bit sample.
        pjmedia_frame in{PJMEDIA_FRAME_TYPE_AUDIO, pcm.data(), samples * 2, {}, 0};
        pjmedia_frame e{PJMEDIA_FRAME_TYPE_NONE, enc.data(), 0, {}, 0};
        // The room for output is passed apart from the frame; encode sets e.size, which tells
        // parse how many bytes to split.
        c->op->encode(c, &in, unsigned(enc.size()), &e);
        pjmedia_frame frames[4];
        unsigned cnt = 4;
        pj_timestamp ts{};
        c->op->parse(c, enc.data(), e.size, &ts, &cnt, frames);
        pjmedia_frame o{PJMEDIA_FRAME_TYPE_NONE, out.data(), 0, {}, 0};
        c->op->decode(c, &frames[0], samples * 2, &o);
        benchmark::DoNotOptimize(out.data());
    }
    // The codec has to be closed before it goes back to the manager that allocated it.
    c->op->close(c);
    pjmedia_codec_mgr_dealloc_codec(mgr, c);
}

void BM_Ours_PCMU(benchmark::State& s) { Ours(s, "PCMU"); }
void BM_Ours_PCMA(benchmark::State& s) { Ours(s, "PCMA"); }
void BM_Ours_GSM(benchmark::State& s) { Ours(s, "GSM"); }
void BM_Ours_G722(benchmark::State& s) { Ours(s, "G722"); }
// Speex is benchmarked at three rates under one name, so the id carries the rate to choose between
// them.
void BM_Ours_SpeexNB(benchmark::State& s) { Ours(s, "speex/8000"); }
void BM_Ours_SpeexWB(benchmark::State& s) { Ours(s, "speex/16000"); }
void BM_Ours_SpeexUWB(benchmark::State& s) { Ours(s, "speex/32000"); }
void BM_Ours_L16_16k(benchmark::State& s) { Ours(s, "L16/16000/1"); }
BENCHMARK(BM_Ours_PCMU);
BENCHMARK(BM_Ours_PCMA);
BENCHMARK(BM_Ours_GSM);
BENCHMARK(BM_Ours_G722);
BENCHMARK(BM_Ours_SpeexNB);
BENCHMARK(BM_Ours_SpeexWB);
BENCHMARK(BM_Ours_SpeexUWB);
BENCHMARK(BM_Ours_L16_16k);

// References: the libraries called directly.
void G711Direct(benchmark::State& state, int mode)
{
    std::vector<int16_t> pcm = Tone(160, 8000), out(160);
    // G.711 stores one byte per sample, so 160 samples need 160 bytes.
    uint8_t enc[160];
    g711_state_t* e = g711_init(nullptr, mode);
    g711_state_t* d = g711_init(nullptr, mode);
    for (auto _ : state) {
        g711_encode(e, enc, pcm.data(), 160);
        g711_decode(d, out.data(), enc, 160);
        benchmark::DoNotOptimize(out.data());
    }
    g711_free(e);
    g711_free(d);
}
void BM_Spandsp_PCMU(benchmark::State& s) { G711Direct(s, G711_ULAW); }
void BM_Spandsp_PCMA(benchmark::State& s) { G711Direct(s, G711_ALAW); }
BENCHMARK(BM_Spandsp_PCMU);
BENCHMARK(BM_Spandsp_PCMA);

void BM_Direct_GSM(benchmark::State& state)
{
    std::vector<int16_t> pcm = Tone(160, 8000), out(160);
    // A full-rate GSM frame packs 160 samples into 33 bytes.
    gsm_byte enc[33];
    gsm e = gsm_create(), d = gsm_create();
    for (auto _ : state) {
        gsm_encode(e, pcm.data(), enc);
        gsm_decode(d, enc, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    gsm_destroy(e);
    gsm_destroy(d);
}
BENCHMARK(BM_Direct_GSM);

void BM_Direct_G722(benchmark::State& state)
{
    std::vector<int16_t> pcm = Tone(320, 16000), out(320);
    // At 64000 bit/s, 20 ms take 64000 / 50 / 8 = 160 bytes, half a byte per input sample.
    uint8_t enc[160];
    g722_encode_state_t* e = g722_encode_init(nullptr, 64000, 0);
    g722_decode_state_t* d = g722_decode_init(nullptr, 64000, 0);
    for (auto _ : state) {
        g722_encode(e, enc, pcm.data(), 320);
        g722_decode(d, out.data(), enc, 160);
        benchmark::DoNotOptimize(out.data());
    }
    g722_encode_free(e);
    g722_decode_free(d);
}
BENCHMARK(BM_Direct_G722);

void SpeexDirect(benchmark::State& state, int modeId, unsigned samples)
{
    // The rate follows from the 20 ms frame: 160 * 50 = 8000, 640 * 50 = 32000.
    std::vector<int16_t> pcm = Tone(samples, samples * 50), out(samples);
    void* e = speex_encoder_init(speex_lib_get_mode(modeId));
    void* d = speex_decoder_init(speex_lib_get_mode(modeId));
    int q = 8, cx = 2;
    speex_encoder_ctl(e, SPEEX_SET_QUALITY, &q);
    speex_encoder_ctl(e, SPEEX_SET_COMPLEXITY, &cx);
    SpeexBits eb, db;
    speex_bits_init(&eb);
    speex_bits_init(&db);
    char buf[512];
    for (auto _ : state) {
        // The encoder appends to eb, so without the reset each frame would be written after the
        // ones before it.
        speex_bits_reset(&eb);
        speex_encode_int(e, pcm.data(), &eb);
        const int n = speex_bits_write(&eb, buf, sizeof(buf));
        speex_bits_read_from(&db, buf, n);
        speex_decode_int(d, &db, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    speex_bits_destroy(&eb);
    speex_bits_destroy(&db);
    speex_encoder_destroy(e);
    speex_decoder_destroy(d);
}
void BM_Direct_SpeexNB(benchmark::State& s) { SpeexDirect(s, SPEEX_MODEID_NB, 160); }
void BM_Direct_SpeexWB(benchmark::State& s) { SpeexDirect(s, SPEEX_MODEID_WB, 320); }
void BM_Direct_SpeexUWB(benchmark::State& s) { SpeexDirect(s, SPEEX_MODEID_UWB, 640); }
BENCHMARK(BM_Direct_SpeexNB);
BENCHMARK(BM_Direct_SpeexWB);
BENCHMARK(BM_Direct_SpeexUWB);

// L16 has no library: a plain byte swap both ways is the reference.
void BM_Direct_L16_16k(benchmark::State& state)
{
    std::vector<int16_t> pcm = Tone(320, 16000), out(320);
    uint8_t enc[640];
    for (auto _ : state) {
        for (unsigned i = 0; i < 320; ++i) {
            // High byte first, as L16 goes on the wire. The cast to uint16_t makes the shift work
            // on the plain bit pattern: -2 is 0xFFFE and becomes FF, FE.
            enc[2 * i] = uint8_t(uint16_t(pcm[i]) >> 8);
            enc[2 * i + 1] = uint8_t(pcm[i]);
        }
        // The two bytes join into 0xFFFE again, and the cast to int16_t restores -2.
        for (unsigned i = 0; i < 320; ++i) out[i] = int16_t(enc[2 * i] << 8 | enc[2 * i + 1]);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Direct_L16_16k);

}  // namespace
