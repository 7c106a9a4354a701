// Opus wrappers: error texts, settings dump, coding with statistics, parsing.
#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "Opus/OpusCpp.h"
#include "Opus/tests/OpusTestPackets.h"
#include "Utils/Core/StringUtils.h"
#include "TestSupport/FatalAssertion.h"

namespace {

// Err() holds wide text; converting it to UTF-8 lets the tests compare with plain literals. Call
// it on a failed result, as the tests do after asserting that.
std::string ErrText(const Opus::Result& r) { return Utils::UnicodeToUtf8(r.Err().Text()); }

TEST(OpusError, TextsPerCode)
{
    // libopus defines the codes -1 to -7, so -9 stands for a code without a name and must take the
    // fallback text with the number in it.
    const struct { int code; const char* text; } cases[] = {
        {-1, "OPUS_BAD_ARG"}, {-2, "OPUS_BUFFER_TOO_SMALL"}, {-3, "OPUS_INTERNAL_ERROR"},
        {-4, "OPUS_INVALID_PACKET"}, {-5, "OPUS_UNIMPLEMENTED"}, {-6, "OPUS_INVALID_STATE"},
        {-7, "OPUS_ALLOC_FAIL"}, {-9, "Unknown Opus error (-9)"},
    };
    for (const auto& c : cases) {
        // An empty operation must drop the whole suffix: -4 gives just "OPUS_INVALID_PACKET",
        // while "op" adds " for method 'op'" to it.
        EXPECT_EQ(Opus::Error(c.code, "").Text(), c.text);
        EXPECT_EQ(Opus::Error(c.code, "op").Text(), std::string(c.text) + " for method 'op'");
    }
    EXPECT_TRUE(Opus::ToResult(0, "x").IsOk());
    const Opus::Result r = Opus::ToResult(-4, "opus_decode");
    ASSERT_FALSE(r.IsOk());
    // rfind with position 0 compares only the beginning. After " @ " comes the place of the
    // conversion, which moves with edits to the source and is therefore not pinned.
    EXPECT_EQ(ErrText(r).rfind("UResult<Opus::Error>: OPUS_INVALID_PACKET for method 'opus_decode' @ ", 0), 0u)
        << ErrText(r);
}

TEST(OpusErrorDeath, PositiveCodeIsFatal)
{
    // Zero is the smallest code that breaks "code < 0", so it tests the boundary. The death test
    // needs exit code 3 as well as the matching assertion text.
    EXPECT_EXIT(Opus::Error(0, "x"), testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion("code < 0", "OpusCpp.cpp", "Error"));
}

Opus::EncoderParams Params(bool fec)
{
    Opus::EncoderParams p;
    p.m_sampleRate = 48000;
    p.m_chCount = 2;
    p.m_fec = fec;
    p.m_complexity = 5;
    // The two settings go together: libopus adds in-band redundancy only when the expected loss is
    // above zero, so FEC with 0 percent would produce none.
    p.m_lossPerc = fec ? 15 : 0;
    p.m_bitrate = 32000;
    return p;
}

TEST(OpusEncoder, ControlDumpAndBitrate)
{
    Opus::Encoder enc(Params(true));
    const std::string dump = enc.GetCtlDump().Val();
    // The whole dump is compared, so order and the trailing space count. VBR_CONSTRAINT and
    // MAX_BANDWIDTH have no field in EncoderParams and show libopus's defaults; 1105 is
    // OPUS_BANDWIDTH_FULLBAND.
    EXPECT_EQ(dump,
              "INBAND_FEC: 1; PACKET_LOSS_PERC: 15; COMPLEXITY: 5; DTX: 0; BITRATE: 32000; VBR: 1; "
              "VBR_CONSTRAINT: 1; MAX_BANDWIDTH: 1105; PREDICTION_DISABLED: 0; ");

    Opus::EncoderParams p = Params(false);
    p.m_bitrate.reset();
    Opus::Encoder automatic(p);
    const std::string d2 = automatic.GetCtlDump().Val();
    // Without a bitrate request libopus chooses its own value from rate and channels. That value
    // belongs to the library, so the test only checks that it isn't the 32000 of the first
    // encoder.
    EXPECT_EQ(d2.find("BITRATE: 32000;"), std::string::npos) << d2;
    EXPECT_NE(d2.find("INBAND_FEC: 0; PACKET_LOSS_PERC: 0;"), std::string::npos) << d2;
}

TEST(OpusEncoder, RefusedCreationThrows)
{
    Opus::EncoderParams p = Params(false);
    // Opus takes 8, 12, 16, 24 and 48 kHz only, so the state's initialisation itself fails and no
    // setting is tried.
    p.m_sampleRate = 44100;
    try {
        Opus::Encoder enc(p);
        FAIL() << "no exception";
    } catch (const Opus::Result::Exception& e) {
        const std::string text = Utils::UnicodeToUtf8(e.FullText());
        EXPECT_NE(text.find("Failed result\nUResult<Opus::Error>: OPUS_BAD_ARG for method 'opus_encoder_init'"),
                  std::string::npos)
            << text;
    }
    p = Params(false);
    // Complexity runs from 0 to 10. Here initialisation succeeds and a later setting is refused,
    // which is the other way the constructor can throw.
    p.m_complexity = 11;
    EXPECT_THROW(Opus::Encoder{p}, Opus::Result::Exception);
}

TEST(OpusEncoder, StatisticsAndTooSmallBuffer)
{
    Opus::Encoder enc(Params(false));
    EXPECT_EQ(enc.StatsText(), "in: -//-\nout: -//-\nratio -//-\n");

    auto pcm = OpusTest::Tone(48000, 1922);  // 20 ms of 2 channels (+1 sample pair)
    unsigned char out[1500];
    KtDsp::RawFrame<short> in(pcm.data(), 1920);
    // libopus 1.3 fits a packet into any buffer of at least one byte rather than
    // refusing it; a frame size it refuses shows the failure path the same way.
    KtDsp::RawFrame<short> odd(pcm.data(), 1922);
    // 1922 samples are 961 per channel. 960 would be 20 ms, but 961 matches no Opus frame
    // duration, so libopus refuses before coding anything.
    const auto r = enc.Encode(odd, out, sizeof(out));
    ASSERT_FALSE(r.IsOk());
    EXPECT_NE(ErrText(r).find(": OPUS_BAD_ARG for method 'opus_encode' @ "), std::string::npos) << ErrText(r);
    EXPECT_EQ(enc.StatsText(), "in: -//-\nout: -//-\nratio -//-\n");
    const auto tiny = enc.Encode(in, out, 1);
    ASSERT_TRUE(tiny.IsOk());
    EXPECT_EQ(tiny.Val(), 1u);
    // The one-byte packet above was a success and entered enc's statistics, so an encoder without
    // history is needed to expect exactly one frame.
    Opus::Encoder fresh(Params(false));

    auto ok = fresh.Encode(in, out, sizeof(out));
    ASSERT_TRUE(ok.IsOk());
    const unsigned n = ok.Val();
    const std::string s = fresh.StatsText();
    // With a single frame average, minimum and maximum coincide: 1920 three times for the samples
    // and n three times for the bytes.
    const std::string expectIn = "in: 1 frames x avg. 1920 (1920/1920) samples\nout: avg/min/max " +
                                 std::to_string(n) + "/" + std::to_string(n) + "/" + std::to_string(n) + " bytes\n";
    EXPECT_EQ(s.substr(0, expectIn.size()), expectIn) << s;
    // Searching backwards from the end of the expected part and getting that very position proves
    // that the ratio line follows directly.
    EXPECT_EQ(s.rfind("ratio ration ", expectIn.size()), expectIn.size()) << s;
}

TEST(OpusDecoder, StereoCountsConcealmentAndStatistics)
{
    Opus::Encoder enc(Params(false));
    auto pcm = OpusTest::Tone(48000, 1920);
    unsigned char pkt[1500];
    const unsigned n = enc.Encode(KtDsp::RawFrame<short>(pcm.data(), 1920), pkt, sizeof(pkt)).Val();

    Opus::Decoder dec(48000, 2);
    EXPECT_EQ(dec.StatsText(), "in: -//-\nout: -//-\nratio -//-\n");
    // 5760 samples per channel are 120 ms at 48 kHz, the longest duration one Opus packet can
    // hold.
    std::vector<short> out(5760 * 2);
    KtDsp::RawFrame<short> f(out.data(), 1920);
    ASSERT_TRUE(dec.Decode(pkt, n, f, false).IsOk());
    EXPECT_EQ(f.m_count, 1920u);

    // Concealment: a null packet; the given length still counts in.
    KtDsp::RawFrame<short> c(out.data(), 1920);
    ASSERT_TRUE(dec.Decode(nullptr, 77, c, false).IsOk());
    EXPECT_EQ(c.m_count, 1920u);
    const std::string s = dec.StatsText();
    EXPECT_EQ(s.rfind("in: avg/min/max ", 0), 0u) << s;
    // The order is avg/min/max, so 77 between two slashes is the minimum. This also needs the real
    // packet to be no shorter than 77 bytes.
    EXPECT_NE(s.find("/77/"), std::string::npos);
    // The decoder counts per channel: both the packet and the concealed frame gave 1920 samples,
    // entered as 960 each. The encoder's statistics would show 1920 for the same audio.
    EXPECT_NE(s.find("bytes\nout: 2 frames x avg. 960 (960/960) samples\nratio ration "), std::string::npos) << s;

    // A broken packet fails and leaves frame and statistics alone.
    const unsigned char bad[] = {0xFF, 0xFF, 0xFF};
    KtDsp::RawFrame<short> b(out.data(), 1920);
    // The first two bytes announce a code 3 packet with 63 frames of 20 ms, far beyond the 120 ms
    // limit, so libopus rejects it before decoding.
    const auto r = dec.Decode(bad, sizeof(bad), b, false);
    ASSERT_FALSE(r.IsOk());
    EXPECT_NE(ErrText(r).find("for method 'opus_decode'"), std::string::npos);
    EXPECT_EQ(b.m_count, 1920u);
    EXPECT_EQ(dec.StatsText(), s);
}

TEST(OpusParse, FortyEightFramesAndMalformed)
{
    // 48 frames of 2.5 ms (120 ms) in one packet.
    const auto frames = OpusTest::EncodeFrames(48, 120, 48000, false, OPUS_APPLICATION_RESTRICTED_LOWDELAY);
    const auto pkt = OpusTest::Join(frames);
    ASSERT_FALSE(pkt.empty());
    Opus::ParseResult res;
    // The vector is still empty here, but its storage is already reserved; the same address after
    // parsing proves that nothing was reallocated.
    const auto* before = res.m_parsedFrames.data();
    ASSERT_TRUE(Opus::Parse(pkt.data(), unsigned(pkt.size()), res).IsOk());
    ASSERT_EQ(res.m_parsedFrames.size(), 48u);
    EXPECT_EQ(res.m_parsedFrames.data(), before);  // reserved up front: no reallocation
    EXPECT_EQ(res.m_toc, pkt[0]);
    for (unsigned i = 0; i < 48; ++i) {
        // Each source packet holds one frame behind a one-byte TOC, so the frame is one byte
        // shorter than its packet.
        EXPECT_EQ(unsigned(res.m_parsedFrames[i].m_size), frames[i].size() - 1);
        // The frames point into pkt and are no copies, so pkt has to outlive every use of res.
        EXPECT_GE(res.m_parsedFrames[i].m_data, pkt.data());
        EXPECT_LT(res.m_parsedFrames[i].m_data, pkt.data() + pkt.size());
    }
    EXPECT_EQ(Opus::SamplesPerFrame48k(pkt.data()), 120u);

    const unsigned char bad[] = {0x03, 0x00};  // code 3 with zero frames
    const auto r = Opus::Parse(bad, sizeof(bad), res);
    ASSERT_FALSE(r.IsOk());
    EXPECT_NE(ErrText(r).find(": OPUS_INVALID_PACKET for method 'opus_packet_parse'"), std::string::npos);
    // res still holds the 48 frames of the good packet, which shows that a failed parse doesn't
    // clear a reused result.
    EXPECT_EQ(res.m_parsedFrames.size(), 48u);  // unchanged
}

} // namespace

// The FEC flag read from the packet agrees with what libopus does with it: a decode
// with FEC recovers audio (differs from concealment) exactly where the flag is set.
TEST(OpusFecData, FlagMatchesWhatLibopusRecovers)
{
    EXPECT_FALSE(Opus::HasFecData(nullptr, 0));
    const unsigned char celt[] = {0xF8, 0xFF, 0xFE};  // config 31: CELT only
    EXPECT_FALSE(Opus::HasFecData(celt, sizeof(celt)));
    // The TOC alone is a packet with an empty frame: there is no payload to look for a flag in,
    // and the answer must still be false.
    EXPECT_FALSE(Opus::HasFecData(celt, 1));
    // These are 20, 40 and 60 ms, or 1, 2 and 3 SILK frames per channel. One voice activity bit
    // per SILK frame precedes the LBRR flag, so the flag sits at another bit for each size.
    for (const unsigned frame : {960u, 1920u, 2880u}) {
        SCOPED_TRACE(frame);
        // Low-rate wideband voice: SILK, whose frames of 40 and 60 ms stay whole.
        int err = 0;
        OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_VOIP, &err);
        opus_encoder_ctl(enc, OPUS_SET_BITRATE(24000));
        // One bandwidth and both channels coded throughout: the side channel's flag too.
        opus_encoder_ctl(enc, OPUS_SET_BANDWIDTH(OPUS_BANDWIDTH_WIDEBAND));
        opus_encoder_ctl(enc, OPUS_SET_FORCE_CHANNELS(2));
        opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
        opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(20));
        OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
        // A libopus decoder state is one flat block that may be copied with memcpy. Saving it lets
        // several decodes of a packet start from the same history.
        std::vector<char> saved(size_t(opus_decoder_get_size(2)));
        unsigned with = 0, without = 0;
        for (unsigned i = 0; i < 30; ++i) {
            // Stereo with an envelope that falls silent now and then.
            std::vector<short> pcm(2 * frame);
            for (unsigned k = 0; k < frame; ++k) {
                // Time runs on across frames, so the tones have no jump at frame borders. The
                // envelope's period is 667 ms, its second half silent.
                const double t = double(i * frame + k) / 48000;
                const double env = std::max(0.0, std::sin(2 * M_PI * 1.5 * t));
                pcm[2 * k] = short(9000 * env * std::sin(2 * M_PI * 300 * t));
                pcm[2 * k + 1] = short(7000 * env * std::sin(2 * M_PI * 450 * t));
            }
            std::vector<unsigned char> pkt(1500);
            pkt.resize(size_t(std::max(0, opus_encode(enc, pcm.data(), int(frame), pkt.data(), 1500))));
            // The TOC's upper five bits are the configuration: 0 to 11 are SILK only, 12 to 15
            // hybrid, 16 to 31 CELT.
            ASSERT_LT(pkt[0] >> 3, 12) << "not SILK";
            std::vector<short> fec(2 * frame), plc(2 * frame), out(2 * frame);
            // FEC decode and concealment both start from the saved state, so only the packet's
            // redundancy can make them differ. The normal decode comes last because its state must
            // carry over to the next packet.
            std::memcpy(saved.data(), dec, saved.size());
            EXPECT_EQ(opus_decode(dec, pkt.data(), opus_int32(pkt.size()), fec.data(), int(frame), 1), int(frame));
            std::memcpy(dec, saved.data(), saved.size());
            EXPECT_EQ(opus_decode(dec, nullptr, 0, plc.data(), int(frame), 0), int(frame));
            std::memcpy(dec, saved.data(), saved.size());
            EXPECT_EQ(opus_decode(dec, pkt.data(), opus_int32(pkt.size()), out.data(), int(frame), 0), int(frame));
            const bool flag = Opus::HasFecData(pkt.data(), unsigned(pkt.size()));
            // Where nothing is recovered the two differ only by the rounding of a
            // concealment run another way (a few steps); recovered audio is the voice.
            double diff = 0;
            // The first factor is a double, so the product is too; two 16-bit samples can differ
            // by 65535, whose square doesn't fit an int.
            for (size_t k = 0; k < out.size(); ++k) diff += double(fec[k] - plc[k]) * (fec[k] - plc[k]);
            const double rms = std::sqrt(diff / double(out.size()));
            if (flag) EXPECT_GT(rms, 10.0) << "packet " << i;
            else EXPECT_LT(rms, 10.0) << "packet " << i;
            (flag ? with : without) += 1;
        }
        // Both outcomes must really occur, or the comparison above would prove only one direction.
        EXPECT_GT(with, 5u);
        EXPECT_GT(without, 1u);
        opus_decoder_destroy(dec);
        opus_encoder_destroy(enc);
    }
}
