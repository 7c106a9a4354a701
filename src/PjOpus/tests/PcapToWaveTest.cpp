// "PcapToWave": packet text files to a 16 kHz mono wave file, and the inputs it refuses.
#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "Opus/tests/OpusTestPackets.h"
#include "PjOpus/PcapToWave.h"

namespace {

class PcapToWaveTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base ? base : "/tmp") + "/pcap2wavXXXXXX";
        // mkdtemp replaces the X's in place, so it needs the string's own writable buffer; m_dir
        // takes the name only once the directory exists.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }

    // Each call overwrites the same capture.txt. The temporary stream closes at the end of its
    // statement, so the text is in the file before the name is returned.
    std::string Write(const std::string& text)
    {
        const std::string name = m_dir + "/capture.txt";
        std::ofstream(name) << text;
        return name;
    }
    // Clears the output first, so m_out holds the text of the latest run alone.
    int Run(const Utils::ArgStringList& args) { m_out.str(""); return PjOpus::PcapToWave(args, m_out); }
    int RunFile(const std::string& text)
    {
        Utils::ArgStringList a;
        a.push_back(Write(text));
        return Run(a);
    }
    // One packet as brace-enclosed hex text: a 12-byte RTP header (version 2, payload type 111,
    // sequence 1, timestamp 0), then the payload. Every packet gets the same header, and a comma
    // stays before the closing brace. An empty payload leaves the bare header.
    static std::string Rtp(const std::vector<unsigned char>& payload, bool upper = false)
    {
        std::string s = "{ ";
        std::vector<unsigned char> pkt = {0x80, 0x6F, 0x00, 0x01, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78};
        pkt.insert(pkt.end(), payload.begin(), payload.end());
        // "0x80, " takes six characters and the null, so 8 bytes are enough.
        char b[8];
        for (unsigned char c : pkt) {
            std::snprintf(b, sizeof(b), upper ? "0x%02X, " : "0x%02x, ", c);
            s += b;
        }
        return s + "}";
    }
    static long FileSize(const std::string& name)
    {
        // Opening at the end makes tellg the file's size; -1 means that it could not be opened,
        // which the tests read as no file.
        std::ifstream f(name, std::ios::binary | std::ios::ate);
        return f ? long(f.tellg()) : -1;
    }

    std::string m_dir;
    std::ostringstream m_out;
};

TEST_F(PcapToWaveTest, ThreePacketsToWave)
{
    const auto frames = OpusTest::EncodeFrames(3, 320, 16000);
    // The packets differ in form on purpose: a C declaration around the first, upper-case hex in
    // the second, junk before the third. Text outside the braces must not matter.
    const std::string name = Write("unsigned char p1[] = " + Rtp(frames[0]) + ";\n" + Rtp(frames[1], true) +
                                   " junk " + Rtp(frames[2]) + "\n");
    Utils::ArgStringList a;
    a.push_back(name);
    ASSERT_EQ(Run(a), 0) << m_out.str();
    // 56 bytes come before the samples, as the empty recording below shows; three frames of 320
    // 16-bit samples add 1920, so 1976 in all.
    EXPECT_EQ(FileSize(name + ".wav"), 56 + 3 * 320 * 2);
    const std::string out = m_out.str();
    // rfind from position 0 can match only at the very start, so this checks the prefix.
    EXPECT_EQ(out.rfind("Stats:\nPayload: avg = ", 0), 0u) << out;
    EXPECT_NE(out.find("count = 3 \nSamples: avg = 320 min = 320 max = 320 count = 3 \n"), std::string::npos) << out;

    // No braces at all: an empty wave file and empty statistics (recordings are
    // created exclusively: the first one's file goes first).
    ASSERT_EQ(std::remove((name + ".wav").c_str()), 0);
    ASSERT_EQ(RunFile("no packets here"), 0);
    EXPECT_EQ(FileSize(m_dir + "/capture.txt.wav"), 56);
    EXPECT_EQ(m_out.str(), "Stats:\nPayload: (empty)\nSamples: (empty)\n");
}

TEST_F(PcapToWaveTest, UsageAndRefusedInputs)
{
    // A wrong number of arguments gives -1 and the usage line; a file that is missing or refused
    // gives 1.
    EXPECT_EQ(Run({}), -1);
    EXPECT_EQ(m_out.str(), "Usage: Softphone.exe /entry PcapToWave <file_name>\n");
    Utils::ArgStringList two;
    two.push_back("a");
    two.push_back("b");
    EXPECT_EQ(Run(two), -1);
    Utils::ArgStringList missing;
    missing.push_back(m_dir + "/none.txt");
    EXPECT_EQ(Run(missing), 1);
    EXPECT_NE(m_out.str().find("cannot open"), std::string::npos);

    const auto f20 = OpusTest::EncodeFrames(2, 320, 16000);
    const std::string good = Rtp(f20[0]);
    // Each message is a part of the expected output. Where the text starts with the valid packet,
    // the fault lies after it, hence "packet 2" for the empty group. In the "not Opus" case, 0x03
    // announces a frame count in the next byte, and a count of 0 is invalid.
    const struct { const char* what; std::string text; const char* message; } cases[] = {
        {"open brace without close", good + " { 0x80", "braces do not pair near packet 2"},
        {"close before open", "} " + good, "braces do not pair"},
        {"nested", "{ " + good + " }", "braces do not pair in packet 1"},
        {"stray close at the end", good + " }", "without its '{'"},
        {"one hex digit", "{ 0x8 }", "not 0x followed by two hexadecimal digits"},
        {"not hex", "{ 0xZZ }", "not 0x followed by two"},
        {"three digits", "{ 0x801 }", "not 0x followed by two"},
        {"empty group", good + " { , }", "packet 2 is empty"},
        {"short packet", "{ 0x80, 0x6F, 0x00 }", "shorter than an RTP header"},
        {"no payload", Rtp({}), "empty payload"},
        {"not Opus", Rtp({0x03, 0x00}), "OPUS_INVALID_PACKET"},
        {"two frames", Rtp(OpusTest::Join(f20)), "holds 2 Opus frames"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes any file left by an earlier case, so that the size check below speaks for this
        // case alone.
        std::remove((m_dir + "/capture.txt.wav").c_str());
        EXPECT_EQ(RunFile(c.text), 1);
        EXPECT_NE(m_out.str().find(c.message), std::string::npos) << m_out.str();
        EXPECT_EQ(FileSize(m_dir + "/capture.txt.wav"), -1);  // nothing half-written
    }
}

} // namespace
