#pragma once
// Test helpers: tones, their frequency and level, temporary folders, commands,
// and RTP packets in RFC 4571 stream files (what GStreamer's rtpstreampay writes).
#include <unistd.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace PjTest {

inline std::vector<int16_t> Tone(double freq, unsigned rate, size_t samples, double amp = 8000.0, size_t phase = 0)
{
    std::vector<int16_t> v(samples);
    for (size_t i = 0; i < samples; ++i)
        v[i] = static_cast<int16_t>(std::lround(amp * std::sin(2 * M_PI * freq * double(i + phase) / rate)));
    return v;
}

inline double Rms(const int16_t* p, size_t n)
{
    if (!n) return 0;
    double s = 0;
    for (size_t i = 0; i < n; ++i) s += double(p[i]) * p[i];
    return std::sqrt(s / double(n));
}

// Frequency by zero crossings with linear interpolation between samples.
inline double Frequency(const int16_t* p, size_t n, unsigned rate)
{
    double first = -1, last = -1;
    int crossings = 0;
    for (size_t i = 1; i < n; ++i) {
        if (p[i - 1] < 0 && p[i] >= 0) {
            const double t = double(i - 1) + double(-p[i - 1]) / double(p[i] - p[i - 1]);
            if (first < 0) first = t;
            else ++crossings;
            last = t;
        }
    }
    if (crossings < 2) return 0;
    return crossings * double(rate) / (last - first);
}

// The median of a measure (of a pointer and a sample count) over 50 ms windows: the
// value of most of the signal. Stretches that a real-time receiver filled with silence
// or concealment when its packets came late move a few windows, not the median; a
// wrong clock rate, codec or byte order moves every window.
template <class Measure>
double WindowMedian(const int16_t* p, size_t n, unsigned rate, Measure measure)
{
    const size_t w = rate / 20;
    std::vector<double> v;
    for (size_t i = 0; i + w <= n; i += w) v.push_back(measure(p + i, w));
    if (v.empty()) return measure(p, n);
    std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
    return v[v.size() / 2];
}

inline double DominantFrequency(const int16_t* p, size_t n, unsigned rate)
{
    return WindowMedian(p, n, rate, [rate](const int16_t* q, size_t m) { return Frequency(q, m, rate); });
}

// Share (0..1) of the power at freq, averaged over blocks of blockSec: a clean
// tone gives about 1, stale or missing samples and hard cuts lower it. Averaged
// per block, so a phase jump costs only the block it falls in.
inline double ToneShare(const int16_t* p, size_t n, unsigned rate, double freq, double blockSec = 0.1)
{
    const size_t b = size_t(rate * blockSec);
    if (b == 0 || n < b) return 0;
    const double c = 2 * std::cos(2 * M_PI * freq / rate);
    double sum = 0;
    size_t blocks = 0;
    for (size_t at = 0; at + b <= n; at += b, ++blocks) {
        double s1 = 0, s2 = 0, energy = 0;
        for (size_t i = 0; i < b; ++i) {
            const double x = p[at + i];
            const double s0 = x + c * s1 - s2;
            s2 = s1;
            s1 = s0;
            energy += x * x;
        }
        const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
        if (energy > 0) sum += std::min(1.0, 2 * power / (double(b) * energy));
    }
    return sum / double(blocks);
}

// A private folder under TMPDIR, removed at destruction.
struct TempDir {
    std::string path;
    TempDir()
    {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/pjcore.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        path = mkdtemp(buf.data()) ? buf.data() : "";
    }
    ~TempDir()
    {
        if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
    }
    std::string File(const std::string& name) const { return path + "/" + name; }
};

// Runs a shell command; true when it exits with 0.
inline bool Run(const std::string& cmd)
{
    const int r = std::system(cmd.c_str());
    return r != -1 && WIFEXITED(r) && WEXITSTATUS(r) == 0;
}

inline std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& data)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

struct RtpPacket {
    uint8_t pt = 0;
    uint16_t seq = 0;
    uint32_t ts = 0;
    std::vector<uint8_t> payload;
    bool marker = false;
};

// Packets of an RFC 4571 file (2-byte length, then the RTP packet); the test's
// own minimal RTP reader (fixed header, CSRCs, extension, padding).
inline std::vector<RtpPacket> ReadRtpStream(const std::vector<uint8_t>& s)
{
    std::vector<RtpPacket> out;
    size_t off = 0;
    while (off + 2 <= s.size()) {
        const size_t len = size_t(s[off]) << 8 | s[off + 1];
        off += 2;
        if (off + len > s.size() || len < 12) break;
        const uint8_t* p = &s[off];
        size_t hdr = 12 + 4 * (p[0] & 0x0F);
        if ((p[0] & 0x10) && hdr + 4 <= len) hdr += 4 + 4 * (size_t(p[hdr + 2]) << 8 | p[hdr + 3]);
        size_t end = len;
        if ((p[0] & 0x20) && len > 0) end -= p[len - 1];
        if (hdr <= end) {
            RtpPacket r;
            r.pt = p[1] & 0x7F;
            r.seq = uint16_t(p[2] << 8 | p[3]);
            r.ts = uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
            r.payload.assign(p + hdr, p + end);
            out.push_back(std::move(r));
        }
        off += len;
    }
    return out;
}

// gst-launch's text for a mono 16-bit sine source at a quarter of full scale.
inline std::string GstSine(int freq, unsigned rate, unsigned buffers, unsigned samplesPerBuffer)
{
    return "audiotestsrc wave=sine freq=" + std::to_string(freq) + " volume=0.25 num-buffers=" +
           std::to_string(buffers) + " samplesperbuffer=" + std::to_string(samplesPerBuffer) +
           " ! audio/x-raw,format=S16LE,channels=1,rate=" + std::to_string(rate);
}

// The RTP packets a GStreamer peer sends: pipeline runs from the source through
// the payloader; the packets pass through an RFC 4571 file. Empty (and the
// command printed) when the pipeline fails.
inline std::vector<RtpPacket> GstRtpPackets(const std::string& pipeline)
{
    TempDir dir;
    const std::string file = dir.File("in.rtps");
    const std::string cmd = "timeout 60 gst-launch-1.0 -q " + pipeline + " ! rtpstreampay ! filesink location=" + file;
    if (!Run(cmd)) {
        std::fprintf(stderr, "failed: %s\n", cmd.c_str());
        return {};
    }
    return ReadRtpStream(ReadFile(file));
}

inline void AppendRtp(std::vector<uint8_t>& s, uint8_t pt, uint16_t seq, uint32_t ts, const uint8_t* payload,
                      size_t n, bool marker)
{
    const size_t len = 12 + n;
    s.push_back(uint8_t(len >> 8));
    s.push_back(uint8_t(len));
    const uint8_t hdr[12] = {0x80, uint8_t((marker ? 0x80 : 0) | pt), uint8_t(seq >> 8), uint8_t(seq), uint8_t(ts >> 24),
                             uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts), 0x12, 0x34, 0x56, 0x78};
    s.insert(s.end(), hdr, hdr + 12);
    s.insert(s.end(), payload, payload + n);
}

// 16-bit PCM samples of a WAV file (the "data" chunk); empty when not found.
inline std::vector<int16_t> ReadWavPcm(const std::string& path, unsigned* rate = nullptr)
{
    const std::vector<uint8_t> f = ReadFile(path);
    std::vector<int16_t> pcm;
    size_t off = 12;
    while (off + 8 <= f.size()) {
        const uint32_t len = uint32_t(f[off + 4]) | uint32_t(f[off + 5]) << 8 | uint32_t(f[off + 6]) << 16 |
                             uint32_t(f[off + 7]) << 24;
        if (std::string(f.begin() + long(off), f.begin() + long(off) + 4) == "fmt " && off + 16 <= f.size() && rate)
            *rate = uint32_t(f[off + 12]) | uint32_t(f[off + 13]) << 8 | uint32_t(f[off + 14]) << 16;
        if (std::string(f.begin() + long(off), f.begin() + long(off) + 4) == "data") {
            const size_t n = std::min<size_t>(len, f.size() - off - 8) / 2;
            pcm.resize(n);
            for (size_t i = 0; i < n; ++i) pcm[i] = int16_t(f[off + 8 + 2 * i] | f[off + 9 + 2 * i] << 8);
            break;
        }
        off += 8 + len + (len & 1);
    }
    return pcm;
}

}  // namespace PjTest
