/*
 * Builds Opus input for the tests in steps that feed each other: a sine becomes 16-bit samples,
 * these become single-frame packets, and those merge into one larger packet. EncodeFrames and Join
 * create and release their libopus state within the call, so nothing is shared between calls. A
 * failed encode or a failed final write shows as an empty vector.
 */
#pragma once
// Packets made with plain libopus for the tests: tones, multi-frame packets.
#include <opus.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace OpusTest {

inline std::vector<short> Tone(unsigned rate, unsigned samples, double hz = 440.0, double amp = 8000.0,
                               unsigned start = 0)
{
    std::vector<short> v(samples);
    for (unsigned i = 0; i < samples; ++i)
        v[i] = short(amp * std::sin(2.0 * M_PI * hz * double(start + i) / double(rate)));
    return v;
}

// count packets of one frame of frameSamples each (mono, 48 kHz unless rate given).
inline std::vector<std::vector<unsigned char>> EncodeFrames(unsigned count, unsigned frameSamples,
                                                             unsigned rate = 48000, bool fec = false,
                                                             int application = OPUS_APPLICATION_VOIP)
{
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(opus_int32(rate), 1, application, &err);
    opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(fec ? 1 : 0));
    opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(fec ? 20 : 0));
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
    std::vector<std::vector<unsigned char>> out;
    for (unsigned i = 0; i < count; ++i) {
        // Starting each tone at its frame's position keeps the sine continuous: with 120 samples
        // per frame, packet 1 begins at sample 120.
        const auto pcm = Tone(rate, frameSamples, 440.0, 8000.0, i * frameSamples);
        std::vector<unsigned char> pkt(1500);
        const int n = opus_encode(enc, pcm.data(), int(frameSamples), pkt.data(), opus_int32(pkt.size()));
        // A failed encode still adds an entry, an empty one, so out[i] belongs to frame i.
        pkt.resize(n > 0 ? unsigned(n) : 0);
        out.push_back(pkt);
    }
    opus_encoder_destroy(enc);
    return out;
}

// One packet holding the frames of all packets (libopus repacketizer).
inline std::vector<unsigned char> Join(const std::vector<std::vector<unsigned char>>& pkts)
{
    OpusRepacketizer* rp = opus_repacketizer_create();
    // The repacketizer keeps pointers to the packets and doesn't copy them, so pkts must stay
    // unchanged until the output is written.
    for (const auto& p : pkts) opus_repacketizer_cat(rp, p.data(), opus_int32(p.size()));
    std::vector<unsigned char> out(20000);
    const int n = opus_repacketizer_out(rp, out.data(), opus_int32(out.size()));
    opus_repacketizer_destroy(rp);
    out.resize(n > 0 ? unsigned(n) : 0);
    return out;
}

} // namespace OpusTest
