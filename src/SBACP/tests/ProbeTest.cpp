// The probe format is chosen once per process, so every test that selects one runs its
// body in a child process (a death-test fork) and checks the results from outside.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "SBACP/Probe.h"
#include "SBACP/ProbeWriters.h"
#include "TestSupport/TempDir.h"

using namespace SBACP;
using testing::ExitedWithCode;

namespace {

std::vector<std::string> g_texts; // what the print hook received, one entry per call

void Collect(const char* text) { g_texts.emplace_back(text); }

// A child collects from an empty list: the parent's own tests (run before, or in an
// earlier repetition) may have left texts in it.
void CollectInChild()
{
    g_texts.clear();
    SetPrintHook(&Collect);
}

// Child side: failed checks go to stderr and make the exit code 1.
bool g_childOk = true;
// Execution goes on after a failed check, so code that relies on the condition needs its own
// guard. A condition with commas inside braces must stand in extra parentheses, or the
// preprocessor takes it for several arguments.
#define CHILD_CHECK(cond)                                                        \
    do {                                                                         \
        if (!(cond)) {                                                           \
            std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond); \
            g_childOk = false;                                                   \
        }                                                                        \
    } while (0)

[[noreturn]] void ChildExit()
{
    std::exit(g_childOk ? 0 : 1); // exit, not _exit: the probe files are closed at exit
}

// One frame as the engine's dump writes it, slots in write order.
void WriteFrame(int frame)
{
    // Restarting the counter gives each probe the same slot in every frame. Slots stay tied to
    // their names until ResetProbes, so the calls below must keep their order from frame to frame.
    ProbeResetSlotCounter();
    const float parts[6] = {1.0f * frame, 2, 3, 4, 5, 6};
    ProbePutFloatsScaled(ProbeNextSlot(), parts, 6, 0.5f, "SpkPartEnergy");
    // The suffix after the dot is not part of the file name, and the file formats store the value
    // unconverted: frame 1 gives 0.250000 in FullBandERL.txt.
    ProbePutFloat(ProbeNextSlot(), 0.25f * frame, "FullBandERL.dB2");
    ProbePutBool(ProbeNextSlot(), frame == 1, "MicClipDetect");
    ProbePutInt32(ProbeNextSlot(), 100 + frame, "AD_Delay");
}

std::string Slurp(const std::string& path)
{
    // A file that cannot be opened yields an empty string, so a missing file shows up as a
    // mismatch with the expected content.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

template <class T> std::vector<T> Values(const std::string& bytes)
{
    // Bytes at the end that do not fill a whole T are dropped.
    std::vector<T> v(bytes.size() / sizeof(T));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
    return v;
}

void WriteFramesInChild(int format, const std::string& dir)
{
    SetProbeFormat(format);
    // The directory is put in front of the file name as it stands, hence the trailing slash.
    SetProbeWorkDir((dir + "/").c_str());
    for (int f = 0; f < 3; ++f)
        WriteFrame(f);
    ChildExit();
}

} // namespace

// An invalid number warns, in three calls of the hook, but does not use up the choice: 1 is still
// accepted after 7. Once a valid format is set, later calls change nothing and print nothing,
// whether their number is valid (2) or not (9), so the text count stays at 3.
TEST(ProbeDeathTest, FormatIsChosenOncePerProcess)
{
    EXPECT_EXIT(
        {
            CollectInChild();
            CHILD_CHECK(GetProbeFormat() == 0);
            SetProbeFormat(7);
            CHILD_CHECK(GetProbeFormat() == 0);
            CHILD_CHECK((g_texts == std::vector<std::string>{"WARNING: ", "Invalid Probe Format: probe disabled", "\n"}));
            SetProbeFormat(1);
            CHILD_CHECK(GetProbeFormat() == 1);
            SetProbeFormat(2);
            CHILD_CHECK(GetProbeFormat() == 1);
            SetProbeFormat(9);
            CHILD_CHECK(GetProbeFormat() == 1);
            CHILD_CHECK(g_texts.size() == 3u);
            ChildExit();
        },
        ExitedWithCode(0), "");
}

TEST(ProbeDeathTest, NothingIsWrittenWithoutAFormat)
{
    // Created in the parent before the fork, so that the parent can look into the directory after
    // the child has ended. The child leaves through std::exit, which does not run destructors of
    // local objects, so its copy of dir is not destroyed there.
    TestSupport::TempDir dir(TestSupport::TempDir::AsTmpDir);
    EXPECT_EXIT(
        {
            CollectInChild();
            SetProbeWorkDir((dir.Path().string() + "/").c_str());
            WriteFrame(0);
            int counter = 0;
            ProbeFinishConsoleFrame(counter, 0);
            CHILD_CHECK(counter == 0);
            CHILD_CHECK(g_texts.empty());
            ChildExit();
        },
        ExitedWithCode(0), "");
    EXPECT_TRUE(boost::filesystem::is_empty(dir.Path()));
}

TEST(ProbeDeathTest, AsciiFiles)
{
    TestSupport::TempDir dir(TestSupport::TempDir::AsTmpDir);
    EXPECT_EXIT(WriteFramesInChild(ProbeFormatAscii, dir.Path().string()), ExitedWithCode(0), "");
    // An array takes one line per value, with nothing to mark the frames. The first value of each
    // frame is the frame number times the scale of 0.5, the other five repeat.
    EXPECT_EQ("0.000000\n1.000000\n1.500000\n2.000000\n2.500000\n3.000000\n"
              "0.500000\n1.000000\n1.500000\n2.000000\n2.500000\n3.000000\n"
              "1.000000\n1.000000\n1.500000\n2.000000\n2.500000\n3.000000\n",
              Slurp(dir / "SpkPartEnergy.txt"));
    EXPECT_EQ("0.000000\n0.250000\n0.500000\n", Slurp(dir / "FullBandERL.txt"));
    EXPECT_EQ("0\n1\n0\n", Slurp(dir / "MicClipDetect.txt"));
    EXPECT_EQ("100\n101\n102\n", Slurp(dir / "AD_Delay.txt"));
}

TEST(ProbeDeathTest, BinaryFilesOnePerProbe)
{
    TestSupport::TempDir dir(TestSupport::TempDir::AsTmpDir);
    EXPECT_EXIT(WriteFramesInChild(ProbeFormatBinary, dir.Path().string()), ExitedWithCode(0), "");
    const auto parts = Values<float>(Slurp(dir / "SpkPartEnergy.flt"));
    ASSERT_EQ(18u, parts.size());
    // Index 6 is the first value of frame 1, 1 * 0.5, and index 17 the last value of frame 2, 6 *
    // 0.5.
    EXPECT_EQ(0.5f, parts[6]);
    EXPECT_EQ(3.0f, parts[17]);
    EXPECT_EQ((std::vector<float>{0.0f, 0.25f, 0.5f}), Values<float>(Slurp(dir / "FullBandERL.flt")));
    // The length is given because the text starts with a zero byte, which would otherwise end the
    // string at once.
    EXPECT_EQ(std::string("\0\1\0", 3), Slurp(dir / "MicClipDetect.chr"));
    EXPECT_EQ((std::vector<int32_t>{100, 101, 102}), Values<int32_t>(Slurp(dir / "AD_Delay.int")));
}

TEST(ProbeDeathTest, PackedIndexAndValuesBackToBack)
{
    TestSupport::TempDir dir(TestSupport::TempDir::AsTmpDir);
    EXPECT_EXIT(WriteFramesInChild(ProbeFormatPacked, dir.Path().string()), ExitedWithCode(0), "");
    // The index lists each probe once, in slot order with its number of values, however many
    // frames follow. A reader needs it to take the data file apart, since that holds the bare
    // values.
    EXPECT_EQ("SpkPartEnergy.flt 6\nFullBandERL.flt 1\nMicClipDetect.chr 1\nAD_Delay.int 1\n",
              Slurp(dir / "ProbePacked.txt"));
    const std::string data = Slurp(dir / "ProbePacked.bin");
    // 24 + 4 + 1 + 4 = 33 bytes a frame without padding, 99 for three. The bool lies at offset 28
    // and the integer at 29, which is unaligned and therefore read with memcpy.
    const size_t frameBytes = 6 * 4 + 4 + 1 + 4;
    ASSERT_EQ(3 * frameBytes, data.size());
    for (int f = 0; f < 3; ++f) {
        const char* p = data.data() + f * frameBytes;
        float v[7];
        std::memcpy(v, p, sizeof(v));
        EXPECT_EQ(0.5f * f, v[0]);
        EXPECT_EQ(3.0f, v[5]);
        EXPECT_EQ(0.25f * f, v[6]);
        EXPECT_EQ(f == 1 ? 1 : 0, p[28]);
        int32_t d;
        std::memcpy(&d, p + 29, 4);
        EXPECT_EQ(100 + f, d);
    }
}

void ConsoleChild()
    {
        CollectInChild();
        SetProbeFormat(ProbeFormatConsole);
        int counter = 0;
        // The printed triple is minimum, mean and maximum. The mean is taken before the conversion
        // to dB: (0.1 + 1 + 0.01) / 3 = 0.37, and 20 * log10(0.37) = -8.6, whereas the mean of
        // -20, 0 and -40 dB would be -20.
        const float micPeak[3] = {0.1f, 1.0f, 0.01f};
        for (int f = 0; f < 6; ++f) {
            ProbeResetSlotCounter();
            ProbePutFloat(ProbeNextSlot(), micPeak[f % 3], "MicPeakLevel.dB1");
            ProbePutFloat(ProbeNextSlot(), 0.5f, "SpkPeakLevel.dB1");
            ProbePutInt32(ProbeNextSlot(), f, "MicDelayLineDepth");
            ProbePutInt32(ProbeNextSlot(), 2, "SpkDelayLineDepth");
            // With a period of 3 the first two calls only count; the third prints and sets the
            // counter back to 0. The statistics start afresh as well, so the second block shows
            // [3.0 4.0 5.0] for frames 3 to 5.
            ProbeFinishConsoleFrame(counter, 3);
            if (f == 2 || f == 5)
                CHILD_CHECK(counter == 0);
            if (f == 1) {
                CHILD_CHECK(counter == 2);
                CHILD_CHECK(g_texts.empty());
            }
        }
        const std::vector<std::string> want = {
            "MicPeakLevel [dB] = [-40.0 -8.6 0.0]\n", "SpkPeakLevel [dB] = [-6.0 -6.0 -6.0]\n",
            "MicDelayLineDepth = [0.0 1.0 2.0]\n", "SpkDelayLineDepth = [2.0 2.0 2.0]\n", "\n",
            "MicPeakLevel [dB] = [-40.0 -8.6 0.0]\n", "SpkPeakLevel [dB] = [-6.0 -6.0 -6.0]\n",
            "MicDelayLineDepth = [3.0 4.0 5.0]\n", "SpkDelayLineDepth = [2.0 2.0 2.0]\n", "\n"};
        CHILD_CHECK(g_texts == want);
        for (auto& t : g_texts)
            std::fprintf(stderr, "%s", t.c_str());

        // A boolean true in 1 of 4 frames; names rebind after ResetProbes; long names
        // are cut to 31 characters.
        g_texts.clear();
        // Slots 0 and 1 still belong to the peak level probes and must be released before other
        // names can take them.
        ResetProbes();
        CHILD_CHECK(ProbeSlotCount() == 0);
        for (int f = 0; f < 4; ++f) {
            ProbeResetSlotCounter();
            ProbePutBool(ProbeNextSlot(), f == 2, "SpeechDetect");
            ProbePutFloat(ProbeNextSlot(), 1.0f, "AVeryLongProbeNameThatGoesOnAndOnForever");
            ProbeFinishConsoleFrame(counter, 4);
        }
        // A bool counts as 0 or 100, so the mean is the percentage of true frames: 1 of 4 gives
        // 25.0.
        CHILD_CHECK((g_texts == std::vector<std::string>{"SpeechDetect = [0.0 25.0 100.0]\n",
                                                          "AVeryLongProbeNameThatGoesOnAnd = [1.0 1.0 1.0]\n",
                                                          "\n"}));
        for (auto& t : g_texts)
            std::fprintf(stderr, "%s", t.c_str());
        ChildExit();
    }

TEST(ProbeDeathTest, ConsoleStatisticsAndPeriod)
{
    EXPECT_EXIT(ConsoleChild(), ExitedWithCode(0), "");
}

TEST(ProbeDeathTest, UnopenableFileGoesThroughTheHookThenTheFatalPath)
{
    // The tag marks each call of the hook, so the first pattern below also checks that prefix,
    // message and newline arrive separately. The unary plus turns the lambda into a plain function
    // pointer.
    static const auto toStderr = [](const char* t) { std::fprintf(stderr, "[hook]%s", t); };
    EXPECT_EXIT(
        {
            SetPrintHook(+toStderr);
            SetProbeFormat(ProbeFormatBinary);
            SetProbeWorkDir("/nonexistent-sbacp-dir/");
            ProbePutFloat(ProbeNextSlot(), 1.0f, "FullBandERL.dB2");
        },
        ExitedWithCode(3),
        "\\[hook\\]FATAL ERROR: \\[hook\\]Can't open Output file /nonexistent-sbacp-dir/FullBandERL.flt\\[hook\\]\n");
    // The packed format fails on its index file instead of a file named after the probe. Neither
    // child calls ChildExit: the fatal path itself has to end the process with code 3.
    EXPECT_EXIT(
        {
            SetPrintHook(+toStderr);
            SetProbeFormat(ProbeFormatPacked);
            SetProbeWorkDir("/nonexistent-sbacp-dir/");
            ProbePutFloat(ProbeNextSlot(), 1.0f, "FullBandERL.dB2");
        },
        ExitedWithCode(3), "Can't open /nonexistent-sbacp-dir/ProbePacked.txt");
}

TEST(PrintHook, ReceivesEveryTextCutToItsBound)
{
    g_texts.clear();
    const PrintHookFn old = SetPrintHook(&Collect);
    PrintMessage("value %d of %s", 3, "x");
    PrintWarning("low %s", "level");
    const std::string longText(400, 'a');
    PrintMessage("%s|", longText.c_str());
    // Restored before the first ASSERT, since a failing ASSERT leaves the function and Collect
    // would stay installed for later tests.
    SetPrintHook(old);
    ASSERT_EQ(5u, g_texts.size());
    EXPECT_EQ("value 3 of x", g_texts[0]);
    EXPECT_EQ("WARNING: ", g_texts[1]);
    EXPECT_EQ("low level", g_texts[2]);
    EXPECT_EQ("\n", g_texts[3]);
    EXPECT_EQ(std::string(kMaxText, 'a'), g_texts[4]);
}

TEST(ProbeNames, CutToTheirBounds)
{
    using ProbeDetail::BaseName;
    std::string suffix;
    EXPECT_EQ("FullBandERL", BaseName("FullBandERL.dB2", &suffix));
    EXPECT_EQ("dB2", suffix);
    // The split is at the last dot. The suffix string is reused on purpose of the next check:
    // "NoDot" must clear the "c" left here.
    EXPECT_EQ("a.b", BaseName("a.b.c", &suffix));
    EXPECT_EQ("NoDot", BaseName("NoDot", &suffix));
    EXPECT_EQ("", suffix);
    EXPECT_EQ(std::string(31, 'n'), BaseName(std::string(50, 'n').c_str()));
    // The cut comes first: a "." beyond the 31st character is not seen.
    EXPECT_EQ(std::string(31, 'n'), BaseName((std::string(40, 'n') + ".dB1").c_str(), &suffix));
    EXPECT_EQ("", suffix);
}

#include "SBACP/SBACP.h"
#include "SBACP/SBACPCore.h"


namespace {

void RunEngineFrames(C_SBACP& e, int frames)
{
    // One frame is 160 samples. The probes are dumped once per turn, between the receive and send
    // sides, so the number of frames is also the number of dumps.
    std::vector<float> far(160, 100.0f), spk(160), mic(160, 50.0f), send(160);
    const float* mics[1] = {mic.data()};
    for (int f = 0; f < frames; ++f) {
        e.ProcessRx(far.data(), spk.data());
        e.DumpProbes();
        e.ProcessTx(mics, send.data());
    }
}

void EngineConsoleChild()
{
    CollectInChild();
    C_SBACP e;
    const char* args[1] = {"con"};
    e.Core().Commands().Run(e.Core(), "probe", 1, args);
    e.SetProbeMode(5);
    RunEngineFrames(e, 4);
    // The counter must be 0 before mode 1 starts; a leftover count would end the first period
    // early and change the number of texts expected below.
    CHILD_CHECK(e.Core().ProbeFrameCounter() == 0);
    g_texts.clear();
    e.SetProbeMode(1);
    // The period is in milliseconds and a frame lasts 10, so three frames give exactly one block:
    // four probe lines and the closing newline.
    e.SetProbePeriod(30); // 3 frames
    RunEngineFrames(e, 3);
    CHILD_CHECK(g_texts.size() == 5u);
    // CHILD_CHECK does not stop the child, so this guard keeps the indexing in range when the
    // count is wrong.
    if (g_texts.size() == 5u) {
        CHILD_CHECK(g_texts[0].rfind("MicPeakLevel [dB] = [", 0) == 0);
        CHILD_CHECK(g_texts[1].rfind("SpkPeakLevel [dB] = [", 0) == 0);
        CHILD_CHECK(g_texts[2].rfind("MicDelayLineDepth = [", 0) == 0);
        CHILD_CHECK(g_texts[3].rfind("SpkDelayLineDepth = [", 0) == 0);
        CHILD_CHECK(g_texts[4] == "\n");
    }
    // "probe txt" after "probe con": the line is printed, the console format stays.
    g_texts.clear();
    const char* txt[1] = {"txt"};
    e.Core().Commands().Run(e.Core(), "probe", 1, txt);
    CHILD_CHECK((g_texts == std::vector<std::string>{"Probe Format = ASCII\n"}));
    CHILD_CHECK(GetProbeFormat() == ProbeFormatConsole);
    ChildExit();
}

void EnginePackedChild(const std::string& dir)
{
    // Chosen before the engine exists, so the format is already fixed for the process when its
    // first probe is written.
    SetProbeFormat(ProbeFormatPacked);
    SetProbeWorkDir((dir + "/").c_str());
    C_SBACP e;
    RunEngineFrames(e, 3);
    CHILD_CHECK(ProbeSlotCount() <= kProbeSlots);
    ChildExit();
}

} // namespace

TEST(ProbeDeathTest, EngineConsoleDump)
{
    EXPECT_EXIT(EngineConsoleChild(), ExitedWithCode(0), "");
}

TEST(ProbeDeathTest, EnginePackedDump)
{
    TestSupport::TempDir dir(TestSupport::TempDir::AsTmpDir);
    EXPECT_EXIT(EnginePackedChild(dir.Path().string()), ExitedWithCode(0), "");
    const std::string index = Slurp(dir / "ProbePacked.txt");
    // rfind with position 0 can match only at the very start, so a result of 0 means the index
    // begins with this line. The two probes checked next may stand anywhere.
    EXPECT_EQ(0u, index.rfind("SpkPartEnergy.flt 6\n", 0)) << index.substr(0, 200);
    EXPECT_NE(std::string::npos, index.find("MicClipDetect.chr 1\n"));
    EXPECT_NE(std::string::npos, index.find("FullBandERL.flt 1\n"));
}
