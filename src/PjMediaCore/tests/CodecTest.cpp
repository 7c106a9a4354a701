// Every codec: a tone through encode, parse and decode keeps its frequency and
// level; concealment gives audio; malformed payloads give an error, never a
// read or write out of bounds; G.711 equals Python's audioop for every value.
#include <cmath>
#include <random>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AudioCheck.h"
#include "CodecHarness.h"
#include "CoreFixture.h"
#include "Utils/Core/G711.h"

namespace {

using PjTest::OpenCodec;

using Codecs = PjTest::CodecFixture;

// One codec and the tone it must carry. The rows also drive the concealment and random payload
// tests, so a new row is tested there too.
struct ToneCase {
    const char* id;
    unsigned rate;
    unsigned channels;
    double freq;
    // Checked as a distance, so a gain beyond it fails as well as a loss.
    double maxLevelLossDb;
};

const ToneCase kToneCases[] = {
    {"PCMU", 8000, 1, 1000, 0.5},          {"PCMA", 8000, 1, 1000, 0.5},
    {"GSM", 8000, 1, 1000, 3.0},           {"G722", 16000, 1, 1000, 1.0},
    {"speex/8000", 8000, 1, 1000, 3.0},    {"speex/16000", 16000, 1, 1000, 3.0},
    {"speex/32000", 32000, 1, 1000, 3.0},  {"L16/8000/1", 8000, 1, 1000, 0.01},
    {"L16/44100/1", 44100, 1, 1000, 0.01}, {"L16/48000/2", 48000, 2, 1000, 0.01},
};

TEST_F(Codecs, ToneSurvivesEncodeParseDecodeWithOneAndThreeFramesPerPacket)
{
    for (const ToneCase& c : kToneCases) {
        for (unsigned perPkt : {1u, 3u}) {
            SCOPED_TRACE(std::string(c.id) + " x" + std::to_string(perPkt));
            // Opened with the default of one frame per packet in both rounds; the three frames of
            // the second round come from the longer input to a single Encode call.
            OpenCodec codec(m_endpt, c.id);
            ASSERT_TRUE(codec.Ok());
            const unsigned frame = codec.FrameSamples();
            // 20 ms frames are 50 a second: speex/16000 gives 320 samples, L16/48000/2 gives 1920
            // over both channels.
            ASSERT_EQ(frame, c.rate * c.channels / 50);
            const std::vector<int16_t> mono = PjTest::Tone(c.freq, c.rate, c.rate);  // 1 s
            std::vector<int16_t> in(mono.size() * c.channels);
            // Copies each mono sample into every channel: for stereo, in[0] and in[1] are both
            // mono[0].
            for (size_t i = 0; i < in.size(); ++i) in[i] = mono[i / c.channels];
            std::vector<int16_t> out;
            // Takes whole packets only. One second is 50 frames, so at three per packet 16 packets
            // carry 48 frames and the last two are left out.
            for (size_t off = 0; off + frame * perPkt <= in.size(); off += frame * perPkt) {
                std::vector<uint8_t> pkt;
                ASSERT_EQ(codec.Encode(&in[off], frame * perPkt, pkt), PJ_SUCCESS);
                std::vector<pjmedia_frame> frames;
                ASSERT_EQ(codec.Parse(pkt, frames), PJ_SUCCESS);
                ASSERT_EQ(frames.size(), perPkt);
                for (const pjmedia_frame& f : frames) {
                    std::vector<int16_t> pcm;
                    ASSERT_EQ(codec.Decode(f, pcm, frame), PJ_SUCCESS);
                    ASSERT_EQ(pcm.size(), frame);
                    out.insert(out.end(), pcm.begin(), pcm.end());
                }
            }
            // Left channel after the codec's start-up.
            std::vector<int16_t> left;
            // Skips the first 200 ms. The start is a multiple of the channel count, so the steps
            // stay on the left channel: 2 * 48000 / 5 = 19200, then 19202.
            for (size_t i = c.channels * c.rate / 5; i < out.size(); i += c.channels) left.push_back(out[i]);
            // Even with 48 frames, 960 ms less the 200 skipped leaves 760 ms, so a shorter result
            // means lost audio.
            ASSERT_GT(left.size(), c.rate / 2);
            EXPECT_NEAR(PjTest::Frequency(left.data(), left.size(), c.rate), c.freq, c.freq * 0.01);
            const double inDb = 20 * std::log10(PjTest::Rms(mono.data(), mono.size()));
            const double outDb = 20 * std::log10(PjTest::Rms(left.data(), left.size()));
            EXPECT_NEAR(outDb, inDb, c.maxLevelLossDb);
        }
    }
}

TEST_F(Codecs, ConcealmentContinuesTheTone)
{
    for (const ToneCase& c : kToneCases) {
        if (c.channels != 1) continue;
        SCOPED_TRACE(c.id);
        OpenCodec codec(m_endpt, c.id);
        ASSERT_TRUE(codec.Ok());
        const unsigned frame = codec.FrameSamples();
        const std::vector<int16_t> in = PjTest::Tone(c.freq, c.rate, frame * 10);
        // Ten good frames give the decoder 200 ms of tone to continue from; their decoded audio
        // itself is dropped.
        for (unsigned i = 0; i < 10; ++i) {
            std::vector<uint8_t> pkt;
            std::vector<int16_t> out;
            ASSERT_EQ(codec.Encode(&in[i * frame], frame, pkt), PJ_SUCCESS);
            ASSERT_EQ(codec.DecodePacket(pkt, out), PJ_SUCCESS);
        }
        std::vector<int16_t> lost;
        ASSERT_EQ(codec.Recover(lost, frame), PJ_SUCCESS);
        ASSERT_EQ(lost.size(), frame);
        EXPECT_GT(PjTest::Rms(lost.data(), lost.size()), 1000.0);  // audio, not silence
        // A smaller output is filled to its size, never past it.
        ASSERT_EQ(codec.Recover(lost, frame / 2), PJ_SUCCESS);
        EXPECT_EQ(lost.size(), frame / 2);
    }
}

// A stream encodes on the device thread while it parses on the receive thread
// and decodes on the playback side; other streams do the same at the same time.
// Each direction of each open codec must give exactly what it gives alone.
TEST_F(Codecs, SpeexDirectionsAndInstancesRunOnThreadsOfTheirOwn)
{
    for (const char* id : {"speex/8000", "speex/16000"}) {
        SCOPED_TRACE(id);
        // The reference: one codec, one thread.
        OpenCodec ref(m_endpt, id);
        ASSERT_TRUE(ref.Ok());
        const unsigned frame = ref.FrameSamples();
        // 50 frames of 20 ms make a second, so this is the clock rate again: 160 * 50 = 8000.
        const unsigned rate = frame * 50;
        const std::vector<int16_t> tone = PjTest::Tone(1000, rate, rate);
        std::vector<std::vector<uint8_t>> refPkts;
        std::vector<int16_t> refPcm;
        for (size_t off = 0; off + frame <= tone.size(); off += frame) {
            refPkts.emplace_back();
            ASSERT_EQ(ref.Encode(&tone[off], frame, refPkts.back()), PJ_SUCCESS);
            ASSERT_EQ(ref.DecodePacket(refPkts.back(), refPcm), PJ_SUCCESS);
        }
        // What two threads share for one codec. The encoding thread writes pkts and encOk, the
        // decoding thread pcm and decOk, so the fields need no lock; they are read after the join.
        struct Run {
            std::unique_ptr<OpenCodec> codec;
            std::vector<std::vector<uint8_t>> pkts;
            std::vector<int16_t> pcm;
            bool encOk = true, decOk = true;
        };
        // Sized once and not resized later, because the threads hold references to its elements.
        std::vector<Run> runs(2);
        for (Run& r : runs) {
            r.codec = std::make_unique<OpenCodec>(m_endpt, id);
            // Has to come before the first thread starts: a failed ASSERT returns from the test,
            // and destroying a running std::thread ends the process.
            ASSERT_TRUE(r.codec->Ok());
        }
        std::vector<std::thread> threads;
        for (Run& r : runs) {
            threads.emplace_back([&r, &tone, frame] {
                for (size_t off = 0; off + frame <= tone.size(); off += frame) {
                    r.pkts.emplace_back();
                    // After the first failure the encoder is not called again, and the flag
                    // carries the result to the main thread.
                    r.encOk = r.encOk && r.codec->Encode(&tone[off], frame, r.pkts.back()) == PJ_SUCCESS;
                }
            });
            threads.emplace_back([&r, &refPkts] {
                // Decodes the reference packets, not this run's own, so it need not wait for the
                // encoder. Each packet is copied because DecodePacket takes it as writable and
                // both decoding threads read the same list.
                for (std::vector<uint8_t> pkt : refPkts) r.decOk = r.decOk && r.codec->DecodePacket(pkt, r.pcm) == PJ_SUCCESS;
            });
        }
        for (std::thread& t : threads) t.join();
        for (const Run& r : runs) {
            EXPECT_TRUE(r.encOk && r.decOk);
            EXPECT_TRUE(r.pkts == refPkts);
            EXPECT_TRUE(r.pcm == refPcm);
        }
    }
}

TEST_F(Codecs, MalformedPayloadsGiveAnErrorStatus)
{
    // The sizes sit at the edges of a frame. Three 160-byte PCMU frames do not fit room for two. A
    // GSM frame is 33 bytes and starts with the nibble 0xD, so 32 and 34 fail to parse, while 33
    // zero bytes parse and then fail to decode. Three zero Speex bytes hold four 5-bit frames, one
    // more than the cap of 3.
    const struct {
        const char* id;
        std::vector<uint8_t> payload;
        // The number of frames Parse may return.
        unsigned cap;
        size_t outSamples;  // room for one decoded frame
        pj_status_t parse;  // expected parse result
        pj_status_t decode; // expected result of decoding the first frame (when parsed)
    } cases[] = {
        {"PCMU", std::vector<uint8_t>(480, 0xFF), 2, 160, PJMEDIA_CODEC_ETOOMANYFRAMES, 0},
        {"PCMU", std::vector<uint8_t>(170, 0xFF), 4, 160, PJ_SUCCESS, PJ_SUCCESS},
        {"PCMU", std::vector<uint8_t>(160, 0xFF), 4, 100, PJ_SUCCESS, PJMEDIA_CODEC_EFRMTOOSHORT},
        {"GSM", std::vector<uint8_t>(32, 0xD0), 4, 160, PJMEDIA_CODEC_EFRMINLEN, 0},
        {"GSM", std::vector<uint8_t>(34, 0xD0), 4, 160, PJMEDIA_CODEC_EFRMINLEN, 0},
        {"GSM", std::vector<uint8_t>(33, 0x00), 4, 160, PJ_SUCCESS, PJMEDIA_CODEC_EBADBITSTREAM},
        {"GSM", std::vector<uint8_t>(33, 0xD0), 4, 159, PJ_SUCCESS, PJMEDIA_CODEC_EFRMTOOSHORT},
        {"L16/8000/1", std::vector<uint8_t>(321, 0), 4, 160, PJMEDIA_CODEC_EFRMINLEN, 0},
        {"L16/8000/2", std::vector<uint8_t>(642, 0), 4, 320, PJMEDIA_CODEC_EFRMINLEN, 0},
        {"L16/8000/1", std::vector<uint8_t>(320, 0), 4, 100, PJ_SUCCESS, PJMEDIA_CODEC_EFRMTOOSHORT},
        {"G722", std::vector<uint8_t>(160, 0x55), 4, 319, PJ_SUCCESS, PJMEDIA_CODEC_EFRMTOOSHORT},
        {"speex/8000", {0x00}, 4, 160, PJ_SUCCESS, PJ_SUCCESS},  // one 5-bit silence frame
        {"speex/8000", {0x00, 0x00, 0x00}, 3, 160, PJMEDIA_CODEC_ETOOMANYFRAMES, 0},
        {"speex/8000", {0x88}, 4, 160, PJMEDIA_CODEC_EBADBITSTREAM, 0},  // a mode that does not exist
        {"speex/8000", {0x7F, 0xFF}, 4, 160, PJMEDIA_CODEC_EBADBITSTREAM, 0},  // only a terminator
        {"speex/8000", std::vector<uint8_t>(38, 0x3C), 1, 160, PJMEDIA_CODEC_EBADBITSTREAM, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " size " + std::to_string(c.payload.size()));
        OpenCodec codec(m_endpt, c.id);
        ASSERT_TRUE(codec.Ok());
        std::vector<uint8_t> pkt = c.payload;
        std::vector<pjmedia_frame> frames;
        ASSERT_EQ(codec.Parse(pkt, frames, c.cap), c.parse);
        // Without frames there is nothing to decode, so the decode column of such rows is not
        // used.
        if (c.parse != PJ_SUCCESS) continue;
        ASSERT_FALSE(frames.empty());
        std::vector<int16_t> pcm;
        EXPECT_EQ(codec.Decode(frames[0], pcm, c.outSamples), c.decode);
    }
    // Null and empty inputs.
    OpenCodec codec(m_endpt, "PCMU");
    pjmedia_codec* cd = codec.Codec();
    pjmedia_frame frames[2];
    unsigned n = 2;
    pj_timestamp ts{};
    EXPECT_EQ(cd->op->parse(cd, nullptr, 10, &ts, &n, frames), PJ_EINVAL);
    // Parse takes the room from n and writes the count back, so it is set anew before each call.
    n = 2;
    uint8_t b = 0;
    // An empty payload is not an error when the pointer is valid: it succeeds with no frames.
    EXPECT_EQ(cd->op->parse(cd, &b, 0, &ts, &n, frames), PJ_SUCCESS);
    EXPECT_EQ(n, 0u);
    int16_t out[160];
    pjmedia_frame empty{PJMEDIA_FRAME_TYPE_AUDIO, &b, 0, {}, 0};
    pjmedia_frame o{PJMEDIA_FRAME_TYPE_NONE, out, 0, {}, 0};
    EXPECT_EQ(cd->op->decode(cd, &empty, sizeof(out), &o), PJMEDIA_CODEC_EFRMINLEN);
    // Three bytes are one and a half 16-bit samples, which the encoder must refuse.
    pjmedia_frame odd{PJMEDIA_FRAME_TYPE_AUDIO, out, 3, {}, 0};
    uint8_t enc[160];
    pjmedia_frame eo{PJMEDIA_FRAME_TYPE_NONE, enc, 0, {}, 0};
    EXPECT_EQ(cd->op->encode(cd, &odd, sizeof(enc), &eo), PJMEDIA_CODEC_EPCMFRMINLEN);
}

// Random bytes of every length through parse and decode with exactly sized
// buffers: errors are fine, reads and writes out of bounds are not (ASan).
TEST_F(Codecs, RandomPayloadsStayInBounds)
{
    // A fixed seed makes a failing payload come back on the next run.
    std::mt19937 rng(1234);
    for (const ToneCase& c : kToneCases) {
        SCOPED_TRACE(c.id);
        OpenCodec codec(m_endpt, c.id);
        ASSERT_TRUE(codec.Ok());
        for (int i = 0; i < 300; ++i) {
            // Lengths from 0 to 399 bytes, with room for 1 to 8 frames below.
            std::vector<uint8_t> pkt(rng() % 400);
            for (auto& x : pkt) x = uint8_t(rng());
            // Heap copy of exactly the payload so that ASan sees every overread.
            std::vector<pjmedia_frame> frames;
            if (codec.Parse(pkt, frames, 1 + rng() % 8) != PJ_SUCCESS) continue;
            for (const pjmedia_frame& f : frames) {
                // Parse gives pointers into the packet, not copies, so both ends of each frame
                // must lie within it.
                ASSERT_GE(static_cast<uint8_t*>(f.buf), pkt.data());
                ASSERT_LE(static_cast<uint8_t*>(f.buf) + f.size, pkt.data() + pkt.size());
                std::vector<int16_t> pcm;
                // The status is left unchecked since random bytes may well fail; pcm is then empty
                // and the size check still holds.
                codec.Decode(f, pcm, codec.FrameSamples());
                ASSERT_LE(pcm.size(), codec.FrameSamples());
            }
        }
    }
}

// G.711 against Python's audioop (an implementation we did not write), every value both ways.
TEST(G711, EqualsPythonAudioopForEveryValue)
{
    PjTest::TempDir dir;
    const std::string script = dir.File("g711.py");
    std::vector<uint8_t> py;
    // Encodes every 16-bit value in ascending order and decodes every code, one output file for
    // each direction and law.
    const std::string text =
        "import audioop, sys, struct\n"
        "lin = b''.join(struct.pack('<h', v) for v in range(-32768, 32768))\n"
        "d = sys.argv[1]\n"
        "open(d + '/u', 'wb').write(audioop.lin2ulaw(lin, 2))\n"
        "open(d + '/a', 'wb').write(audioop.lin2alaw(lin, 2))\n"
        "codes = bytes(range(256))\n"
        "open(d + '/ud', 'wb').write(audioop.ulaw2lin(codes, 2))\n"
        "open(d + '/ad', 'wb').write(audioop.alaw2lin(codes, 2))\n";
    PjTest::WriteFile(script, std::vector<uint8_t>(text.begin(), text.end()));
    // KT_PYTHON must be a string literal, as it is joined to the next one at compile time. audioop
    // is deprecated in newer Pythons, and the option silences that warning; the interpreter must
    // still have the module.
    ASSERT_TRUE(PjTest::Run(KT_PYTHON " -W ignore " + script + " " + dir.path));
    const auto u = PjTest::ReadFile(dir.File("u"));
    const auto a = PjTest::ReadFile(dir.File("a"));
    const auto ud = PjTest::ReadFile(dir.File("ud"));
    const auto ad = PjTest::ReadFile(dir.File("ad"));
    // One byte for each of the 65536 inputs, and below two for each of the 256 codes. A short file
    // must stop here, before the loops index into it.
    ASSERT_EQ(u.size(), 65536u);
    ASSERT_EQ(a.size(), 65536u);
    ASSERT_EQ(ud.size(), 512u);
    ASSERT_EQ(ad.size(), 512u);
    int uBad = 0, aBad = 0;
    // Counts mismatches, so a wrong table gives one failure and not thousands.
    for (int v = -32768; v < 32768; ++v) {
        // The files start at the lowest value, so v = -32768 is at index 0 and v = 0 at 32768.
        uBad += Utils::LinearToUlaw(int16_t(v)) != u[size_t(v + 32768)];
        aBad += Utils::LinearToAlaw(int16_t(v)) != a[size_t(v + 32768)];
    }
    EXPECT_EQ(uBad, 0);
    EXPECT_EQ(aBad, 0);
    for (int code = 0; code < 256; ++code) {
        // Joins two bytes, low one first, as a little-endian host writes them: u-law code 0 is
        // 0x84 then 0x82, which makes 0x8284, or -32124.
        EXPECT_EQ(Utils::UlawToLinear(uint8_t(code)), int16_t(ud[2 * code] | ud[2 * code + 1] << 8)) << code;
        EXPECT_EQ(Utils::AlawToLinear(uint8_t(code)), int16_t(ad[2 * code] | ad[2 * code + 1] << 8)) << code;
    }
}

}  // namespace
