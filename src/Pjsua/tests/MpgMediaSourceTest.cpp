// The MP3 source on files made by lame from generated tones.
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Pjsua/MpgMediaSource.h"
#include "TestSupport/ChildProcess.h"
#include "TestSupport/TempDir.h"

using Pjsua::MpgMediaSource;

namespace {

void Le(std::string& s, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
}

// A 16-bit PCM wave of a sine at freq in every channel.
std::string ToneWave(unsigned rate, unsigned channels, double seconds, double freq)
{
    const uint32_t frames = uint32_t(rate * seconds);
    std::string data;
    for (uint32_t i = 0; i < frames; ++i)
    {
        const int16_t v = int16_t(8000 * std::sin(2 * M_PI * freq * i / rate));
        for (unsigned c = 0; c < channels; ++c) Le(data, uint16_t(v), 2);
    }
    std::string w = "RIFF";
    Le(w, uint32_t(36 + data.size()), 4);
    w += "WAVEfmt ";
    Le(w, 16, 4);
    Le(w, 1, 2);
    Le(w, channels, 2);
    Le(w, rate, 4);
    Le(w, rate * channels * 2, 4);
    Le(w, channels * 2, 2);
    Le(w, 16, 2);
    w += "data";
    Le(w, uint32_t(data.size()), 4);
    return w + data;
}

// An MP3 of the tone made by lame with the given options.
std::string MakeMp3(const TestSupport::TempDir& dir, const std::string& name, unsigned rate, unsigned channels,
                    double seconds, std::vector<std::string> options)
{
    const std::string wav = dir / (name + ".wav"), mp3 = dir / name;
    TestSupport::WriteFile(wav, ToneWave(rate, channels, seconds, 1000));
    options.insert(options.begin(), "--quiet");
    options.push_back(wav);
    options.push_back(mp3);
    const TestSupport::ChildResult r = TestSupport::RunChild("/usr/bin/lame", options);
    EXPECT_EQ(r.exitCode, 0) << r.error << r.err;
    return mp3;
}

double Rms(const std::vector<short>& v, size_t from, size_t to)
{
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += double(v[i]) * v[i];
    return std::sqrt(sum / double(to - from));
}

std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

} // namespace

// Frame format and duration: mono 8000 Hz gives 160 samples per frame and 1500 ms;
// stereo 44100 Hz 1764 and 1480 ms (66150 / 1764 = 37 whole frames, x 2 channels x 20 ms).
TEST(MpgMediaSource, FormatAndDuration)
{
    TestSupport::TempDir dir;
    struct Case { const char* name; unsigned rate, channels; std::vector<std::string> opts; unsigned spf; int64_t duration; };
    const Case cases[] = {
        {"mono8k.mp3", 8000, 1, {"-m", "m", "-b", "32", "--resample", "8"}, 160, 1500},
        {"stereo44k.mp3", 44100, 2, {"-m", "s", "-b", "128", "--resample", "44.1"}, 1764, 1480},
    };
    for (const Case& c : cases)
    {
        MpgMediaSource src(W(MakeMp3(dir, c.name, c.rate, c.channels, 1.5, c.opts)));
        const PjShared::PjAudioParams p = src.AudioParams();
        EXPECT_EQ(p.m_channelCount, c.channels) << c.name;
        EXPECT_EQ(p.m_clockRate, c.rate) << c.name;
        EXPECT_EQ(p.m_bitsPerSample, 16u) << c.name;
        EXPECT_EQ(p.m_samplesPerFrame, c.spf) << c.name;
        EXPECT_EQ(src.Duration(), c.duration) << c.name;
    }
}

// The whole file is decoded as the tone; the end comes one request after the decoder's.
TEST(MpgMediaSource, DecodesToTheEnd)
{
    TestSupport::TempDir dir;
    MpgMediaSource src(W(MakeMp3(dir, "t.mp3", 8000, 1, 1.5, {"-m", "m", "-b", "32", "--resample", "8"})));
    std::vector<short> all, buf(160);
    int errors = 0;
    const auto sub = src.Errors().CreateHandle([&](const PjShared::PjMediaSourceBase::ErrorMessage&) { ++errors; });
    int requests = 0, emptyBeforeEnd = 0;
    for (;;)
    {
        ASSERT_LT(++requests, 1000);
        const auto r = src.NextFrame(KtDsp::RawFrame<short>(buf.data(), 160));
        all.insert(all.end(), buf.begin(), buf.begin() + r.m_count);
        if (r.m_ended) break;
        if (r.m_count == 0) ++emptyBeforeEnd;
    }
    EXPECT_EQ(emptyBeforeEnd, 1);  // the decoder's own end, not yet reported
    EXPECT_NEAR(double(all.size()), 12000, 1200);
    EXPECT_GT(Rms(all, 2000, 10000), 4000);
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(src.Seek(1500), 1500);
}

// Files the decoder cannot take: the exception, never a crash.
TEST(MpgMediaSource, RefusesWhatItCannotOpen)
{
    TestSupport::TempDir dir;
    const boost::filesystem::path text = dir.Write("text.mp3", std::string(4000, 'x'));
    const boost::filesystem::path empty = dir.Write("empty.mp3", "");
    struct Case { std::wstring path; const char* message; };
    const Case cases[] = {
        {dir.W() + L"/absent.mp3", "in mpg123_open"},
        {text.wstring(), ""},
        {empty.wstring(), ""},
    };
    for (const Case& c : cases)
    {
        try
        {
            MpgMediaSource src(c.path);
            ADD_FAILURE() << "opened " << std::string(c.path.begin(), c.path.end());
        }
        catch (const MpgMediaSource::Mpg123MediaStreamException& e)
        {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}
