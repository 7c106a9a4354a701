/*
 * Synthesises WAV files holding dual-tone digits and checks what ReadDtmf and the command entry
 * ReadDtmfFromFile make of them. Tones turns a digit string into samples, MakeWave encodes one or
 * two such sample rows into a file, and RunEntry calls the entry while capturing its output. The
 * files lie in the temporary folder and their names are reused between cases, so each case deletes
 * its file before the next one writes. The checks are EXPECT macros, which go on after a failure,
 * so the deletion is still reached.
 */
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "KtDsp/DtmfDetector.h"
#include "KtDsp/DtmfGenerator.h"
#include "Utils/Core/G711.h"
#include "ToneAnalysis.h"
#include "Utils/tests/WaveBuilder.h"

using namespace KtDsp;
using WaveTest::WaveBuilder;

namespace {

// The process id keeps test processes running at the same time apart. Within one process the same
// name gives the same path.
std::string TempPath(const std::string& name)
{
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp ? tmp : "/tmp") + "/readdtmf_" + std::to_string(::getpid()) + "_" + name;
}

// Digits at rate: 40 ms tones at -20 dBm0 per tone, 40 ms gaps.
std::vector<int16_t> Tones(const std::string& digits, bool special, double rate)
{
    std::vector<int16_t> s;
    const DtmfFreqSet& set = DtmfFreqs(special);
    // Samples in 40 ms: 320 at 8000 Hz, 1920 at 48000 Hz.
    const int n = int(rate * 0.04);
    for (char c : digits)
    {
        // The keypad string is read row by row, four keys to a row, so index 5 means row 1, column
        // 1. Digits must come from the keypad: a failed find would turn into index -1.
        const int idx = int(std::string(c_dtmfKeypad).find(c));
        // About 2283 per tone, so the sum of both stays under 4567 and AppendTone never clips it.
        const double peak = KtDspTest::PeakForDbm0(-20);
        KtDspTest::AppendTone(s, set.rows[idx / 4], set.cols[idx % 4], peak, peak, n, rate);
        KtDspTest::AppendSilence(s, n);
    }
    return s;
}

// format 1 (16-bit), 6 or 7 (8-bit codes); channel 0 carries ch0, channel 1 (if any) ch1.
std::string MakeWave(const std::string& name, unsigned format, unsigned rate, const std::vector<int16_t>& ch0,
                     const std::vector<int16_t>* ch1 = nullptr)
{
    const unsigned channels = ch1 ? 2 : 1;
    const unsigned bits = format == 1 ? 16 : 8;
    WaveBuilder data;
    for (size_t i = 0; i < ch0.size(); ++i)
    {
        for (unsigned ch = 0; ch < channels; ++ch)
        {
            // Channel 0 sets the length: a shorter ch1 is padded with zeros and a longer one is
            // cut. With one channel ch is always 0, so a null ch1 is never read.
            const int16_t v = ch == 0 ? ch0[i] : (i < ch1->size() ? (*ch1)[i] : 0);
            if (format == 1) data.U16(uint16_t(v));
            else data.bytes.push_back(format == 6 ? Utils::LinearToAlaw(v) : Utils::LinearToUlaw(v));
        }
    }
    WaveBuilder w;
    w.Chunk("fmt ", WaveBuilder::Fmt(format, channels, rate, bits));
    w.Chunk("data", data.bytes);
    const std::string path = TempPath(name);
    WaveBuilder::Save(path, WaveBuilder::Riff(w.bytes));
    return path;
}

// Runs the entry with standard input at its end; returns the result and the output.
std::pair<int, std::string> RunEntry(const Utils::ArgStringList& args)
{
    // An entry that reads standard input meets the end of file at once instead of blocking the
    // test run. The redirection stays in force for the rest of the process.
    FILE* in = std::freopen("/dev/null", "r", stdin);
    EXPECT_NE(in, nullptr);
    testing::internal::CaptureStdout();
    const int rc = ReadDtmfFromFile(args);
    return {rc, testing::internal::GetCapturedStdout()};
}

Utils::ArgStringList Args(std::initializer_list<std::string> a)
{
    Utils::ArgStringList l;
    for (const auto& s : a) l.push_back(s);
    return l;
}

} // namespace

TEST(ReadDtmf, FormatsRatesAndChannels)
{
    struct Case { const char* what; unsigned format; unsigned rate; bool stereo; };
    const Case cases[] = {
        {"pcm 8k", 1, 8000, false},   {"pcm 16k", 1, 16000, false}, {"pcm 48k", 1, 48000, false},
        {"alaw 8k", 6, 8000, false},  {"ulaw 8k", 7, 8000, false},  {"pcm 8k stereo", 1, 8000, true},
        {"ulaw 16k stereo", 7, 16000, true},
    };
    for (const Case& c : cases)
    {
        const std::vector<int16_t> special = Tones("15#", true, c.rate);
        // Shares no digit with "15#", so anything leaking from the second channel would show in
        // the result. Both strings have three digits, hence equal length and no padding.
        const std::vector<int16_t> other = Tones("9*D", true, c.rate);  // the second channel is not analysed
        const std::string path = MakeWave("f.wav", c.format, c.rate, special, c.stereo ? &other : nullptr);
        EXPECT_EQ(ReadDtmf(path, true), "15#") << c.what;
        // The same file read with the other frequency set must give nothing; the standard file
        // below checks the opposite direction.
        EXPECT_EQ(ReadDtmf(path, false), "") << c.what;
        std::remove(path.c_str());
    }
    const std::string standard = MakeWave("s.wav", 1, 8000, Tones("15#", false, 8000));
    EXPECT_EQ(ReadDtmf(standard, false), "15#");
    EXPECT_EQ(ReadDtmf(standard, true), "");
    std::remove(standard.c_str());
}

TEST(ReadDtmfFromFile, PrintsSpecialDigits)
{
    const std::string path = MakeWave("e.wav", 1, 8000, Tones("15#", true, 8000));
    const auto r = RunEntry(Args({path}));
    EXPECT_EQ(r.first, 0);
    EXPECT_EQ(r.second, "Special dtmf signals detected: 15#");
    std::remove(path.c_str());
    // The file is already gone here, so getting the usage text rather than an open error shows
    // that the argument count is judged first.
    for (const auto& args : {Args({}), Args({path, path})})
    {
        const auto u = RunEntry(args);
        EXPECT_EQ(u.first, -1);
        EXPECT_EQ(u.second, "Wrong cmd. Expected: ReadDtmfFromFile filename\n");
    }
}

// Files the analysis cannot handle: a message and a non-zero result, never a crash.
TEST(ReadDtmfFromFile, RefusesWhatItCannotHandle)
{
    const std::vector<uint8_t> samples(400, 0);
    struct Case { const char* what; std::vector<uint8_t> fmt; const char* message; };
    // Each entry departs from a plain 16-bit mono 8000 Hz format in the field it names; format 3
    // also changes the width to 32. That way the message can be tied to its cause.
    const Case cases[] = {
        {"rate below 8000", WaveBuilder::Fmt(1, 1, 7999, 16), "below 8000 Hz"},
        {"format 3", WaveBuilder::Fmt(3, 1, 8000, 32), "format 3"},
        {"format 0", WaveBuilder::Fmt(0, 1, 8000, 16), "BadFormat: format 0"},
        {"no channels", WaveBuilder::Fmt(1, 0, 8000, 16), "no channels"},
        {"width 12", WaveBuilder::Fmt(1, 1, 8000, 12), "12 bits"},
        {"width 0", WaveBuilder::Fmt(1, 1, 8000, 0), "0 bits"},
        {"width 40", WaveBuilder::Fmt(1, 1, 8000, 40), "40 bits"},
    };
    for (const Case& c : cases)
    {
        WaveBuilder w;
        w.Chunk("fmt ", c.fmt);
        w.Chunk("data", samples);
        const std::string path = TempPath("bad.wav");
        WaveBuilder::Save(path, WaveBuilder::Riff(w.bytes));
        const auto r = RunEntry(Args({path}));
        EXPECT_EQ(r.first, 1) << c.what;
        EXPECT_NE(r.second.find(c.message), std::string::npos) << c.what << ": " << r.second;
        std::remove(path.c_str());
    }
    const std::string broken = TempPath("broken.wav");
    // The RIFF size field claims the largest 32-bit value while the file has only 15 bytes and
    // stops inside the first chunk's name.
    WaveBuilder::Save(broken, {'R', 'I', 'F', 'F', 0xFF, 0xFF, 0xFF, 0xFF, 'W', 'A', 'V', 'E', 'f', 'm', 't'});
    auto r = RunEntry(Args({broken}));
    EXPECT_EQ(r.first, 1);
    EXPECT_NE(r.second.find("BadFormat"), std::string::npos) << r.second;
    std::remove(broken.c_str());
    // This path is never created, so the failure comes from opening and not from parsing.
    r = RunEntry(Args({TempPath("absent.wav")}));
    EXPECT_EQ(r.first, 1);
    EXPECT_NE(r.second.find("OpenError"), std::string::npos) << r.second;
}
