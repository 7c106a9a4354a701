/*
 * Assembles wave files in memory: Fmt makes the body of a format chunk, Chunk puts an id and a
 * size before a body, Riff wraps the finished chunks and Save writes the result to disk.
 */
#pragma once
// Test helper: wave files built byte by byte, so that tests can also break them.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace WaveTest {

struct WaveBuilder
{
    std::vector<uint8_t> bytes;

    void Raw(const std::string& s) { bytes.insert(bytes.end(), s.begin(), s.end()); }
    // Low byte first, as RIFF requires on any host; bits above the lower 16 are dropped.
    void U16(unsigned v) { bytes.push_back(uint8_t(v)); bytes.push_back(uint8_t(v >> 8)); }
    void U32(uint32_t v) { U16(v & 0xFFFF); U16(v >> 16); }
    // A negative declared size means the real one; another value goes into the size field as it
    // is, so the header can disagree with the body.
    void Chunk(const std::string& id, const std::vector<uint8_t>& body, int64_t declared = -1)
    {
        Raw(id);
        U32(uint32_t(declared < 0 ? body.size() : uint64_t(declared)));
        bytes.insert(bytes.end(), body.begin(), body.end());
    }
    static std::vector<uint8_t> Fmt(unsigned format, unsigned channels, unsigned rate, unsigned bits,
                                    unsigned extra = 0)
    {
        WaveBuilder b;
        b.U16(format);
        b.U16(channels);
        b.U32(rate);
        // Bytes per second, then bytes per frame: 44100 Hz, 2 channels and 16 bits give 176400 and
        // 4.
        b.U32(rate * channels * bits / 8);
        b.U16(channels * bits / 8);
        b.U16(bits);
        for (unsigned i = 0; i < extra; ++i) b.bytes.push_back(0);
        return b.bytes;
    }
    // RIFF header around the chunks already in body.
    static std::vector<uint8_t> Riff(const std::vector<uint8_t>& body)
    {
        WaveBuilder b;
        b.Raw("RIFF");
        // The size counts the four bytes of "WAVE" but not the "RIFF" id or the size field itself.
        b.U32(uint32_t(body.size() + 4));
        b.Raw("WAVE");
        b.bytes.insert(b.bytes.end(), body.begin(), body.end());
        return b.bytes;
    }
    static void Save(const std::string& path, const std::vector<uint8_t>& data)
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    }
};

} // namespace WaveTest
