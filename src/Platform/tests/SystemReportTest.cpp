// The system report from fixture trees (tests/data/sysinfo): one table per section with
// the exact texts, the failure texts of missing and unreadable files, and the report of
// the running machine.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include "ESS/ExceptionHook.h"
#include "Platform/Linux/DisplayInfo.h"
#include "Platform/Linux/HardwareInfo.h"
#include "Platform/SystemReport.h"

namespace fs = std::filesystem;

namespace {

const std::string g_tree = KT_TEST_DATA_DIR "/sysinfo";
// Stands between two objects of a section, not after the last one.
const std::wstring g_dashes(50, L'-');

// A writable copy of the fixture tree.
struct TreeCopy
{
    fs::path root;
    TreeCopy()
    {
        std::string tmpl = (fs::temp_directory_path() / "kt-sysinfo-XXXXXX").string();
        // mkdtemp writes the unique name over the X characters in place, so it needs the mutable
        // buffer of tmpl rather than a literal.
        root = ::mkdtemp(tmpl.data());
        fs::copy(g_tree, root, fs::copy_options::recursive);
    }
    // Runs as well when a failed ASSERT leaves the test early, so no copy stays behind in the
    // temporary folder.
    ~TreeCopy() { fs::remove_all(root); }
};

const std::wstring g_cpu0 =
    L"Caption: x86_64 Family 6 Model 85 Stepping 4\n"
    L"CurrentClockSpeed: 2100\n"
    L"Description: x86_64 Family 6 Model 85 Stepping 4\n"
    L"DeviceID: CPU0\n"
    L"Family: 6\n"
    L"Manufacturer: GenuineIntel\n"
    L"MaxClockSpeed: 3700\n"
    L"Name: Intel(R) Xeon(R) Gold 6130 CPU @ 2.10GHz\n"
    L"NumberOfCores: 2\n"
    L"ProcessorId: \n"
    L"ProcessorType: \n"
    L"SerialNumber: \n"
    L"\n";

// Changes the first match and leaves the text alone if there is none. To derive the second
// processor from g_cpu0, "Speed: 2100" matches within "CurrentClockSpeed: 2100" and leaves
// MaxClockSpeed at 3700.
std::wstring Replace(std::wstring text, const std::wstring& from, const std::wstring& to)
{
    size_t pos = text.find(from);
    if (pos != std::wstring::npos) text.replace(pos, from.size(), to);
    return text;
}

// n is the number in DeviceID; it starts at 1 and runs on from the PCI controllers to the one that
// is not on PCI. Fields without a value keep their label.
std::wstring VideoObject(int n, const std::wstring& version, const std::wstring& driver, const std::wstring& pnp)
{
    return L"AdapterCompatibility: \nCaption: \nDescription: \nDeviceID: VideoController" + std::to_wstring(n) +
           L"\nDriverDate: \nDriverVersion: " + version + L"\nInfFilename: \nInfSection: \nInstalledDisplayDrivers: " +
           driver + L"\nName: \nPNPDeviceID: " + pnp + L"\nVideoModeDescription: \nVideoProcessor: \n\n";
}

std::wstring SoundObject(const std::wstring& name, const std::wstring& longName, const std::wstring& id)
{
    return L"Caption: " + name + L"\nDescription: " + longName + L"\nDeviceID: " + id + L"\nManufacturer: \nName: " +
           name + L"\nProductName: " + name + L"\nStatus: \n\n";
}

// The geometry's right and bottom edges are inclusive, so a 1920 x 1080 screen ends at 1919, 1079.
// Physical DPI is the mean of both axes: 2560 pixels on 597 mm give 108.918, 1440 on 336 mm give
// 108.857, together 108.888.
std::wstring Screen(int index, const std::wstring& geometry, const std::wstring& res, const std::wstring& size,
                    int flags, const std::wstring& name, int refresh, const std::wstring& physDpi)
{
    return L"Screen#" + std::to_wstring(index) + L":\n" + L"geometry: " + geometry + L"\nscreenResolution: " + res +
           L"\navailableGeometry: " + geometry + L"\ndpi: [96, 96]\nphysicalSizeMM: " + size +
           L"\ndepth: 32\nformat: 4\nflags: " + std::to_wstring(flags) + L"\nname: " + name +
           L"\norientation: 2\nrefreshRateHz: " + std::to_wstring(refresh) + L"\nphysicalDotsPerInch: " + physDpi +
           L"\nlogicalDotsPerInch: 96\npreferableScaleFactor: 1\npixelDensity: 1\n\n";
}

// The five texts in report order.
std::array<std::wstring, 5> Sections(const Platform::SystemReport& r)
{
    // The position in this array is the section number used by the case tables below, so the order
    // here and the numbers there must change together.
    return {r.processors, r.memory, r.videoControllers, r.soundDevices, r.displays};
}

} // namespace

TEST(SystemReport, FixtureTreeSections)
{
    const Platform::SystemReport r = Platform::GetSystemReport(g_tree);

    // Two packages of two logical processors each: one object per package.
    const std::wstring cpu1 = Replace(Replace(g_cpu0, L"CPU0", L"CPU1"), L"Speed: 2100", L"Speed: 1000");
    EXPECT_EQ(g_cpu0 + g_dashes + L"\n" + cpu1, r.processors);

    // 6 of 8 GB are in use, which is 75 percent. This section ends without a newline, unlike the
    // object lists.
    EXPECT_EQ(L"Memory in use (percent): 75\nTotal GB of physical memory: 8\nFree GB of physical memory: 2", r.memory);

    // Two PCI display controllers (the second without a driver), the audio device left
    // out, and a DRM card that is not on PCI.
    EXPECT_EQ(VideoObject(1, L"1.6.0", L"i915", L"PCI\\VEN_8086&DEV_3E92&SUBSYS_86941043&REV_02\\0000:00:02.0") +
                  g_dashes + L"\n" +
                  VideoObject(2, L"", L"", L"PCI\\VEN_10DE&DEV_1C8D&SUBSYS_15A11043&REV_A1\\0000:01:00.0") +
                  g_dashes + L"\n" + VideoObject(3, L"", L"simple-framebuffer", L""),
              r.videoControllers);

    // The drivers heading follows the last device directly, with no dashes line between them; the
    // driver entries are again separated by one.
    EXPECT_EQ(SoundObject(L"HDA Intel PCH", L"HDA Intel PCH at 0xa1230000 irq 131", L"PCH") + g_dashes + L"\n" +
                  SoundObject(L"USB Headset", L"Logitech USB Headset at usb-0000:00:14.0-2, full speed", L"Headset") +
                  L"--------------Media drivers info:--------------\n"
                  L"Description: HDA-Intel\nDate: \nVersion: \nName: snd_hda_intel\nProvider: \n\n"
                  L"Inf file name: snd_hda_intel\nSection name: snd_hda_intel\n"
                  L"Hardware ID: pci:v00008086d0000A348sv00001043sd00008694bc04sc03i00\n" +
                  g_dashes + L"\n" +
                  L"Description: USB-Audio\nDate: \nVersion: 2.1\nName: snd-usb-audio\nProvider: \n\n"
                  L"Inf file name: snd_usb_audio\nSection name: snd-usb-audio\n"
                  L"Hardware ID: usb:v046Dp0A44d0100dc00dsc00dp00ic01isc01ip00in00\n",
              r.soundDevices);

    // The internal panel comes second in the tree but is the primary monitor: first, flag
    // 1. Its EDID has no size, so the physical DPI is 0 (not inf or nan); the disconnected
    // connector is not listed.
    EXPECT_EQ(Screen(0, L"[0, 0 - 1919, 1079]", L"[1920, 1080]", L"[-1, -1]", 3, L"card0-eDP-1", 120, L"0") +
                  g_dashes + L"\n" +
                  Screen(1, L"[0, 0 - 2559, 1439]", L"[2560, 1440]", L"[597, 336]", 2, L"card0-HDMI-A-1", 60,
                         L"108.888"),
              r.displays);
}

TEST(SystemReport, MissingOrUnreadableFileGivesSectionFailureText)
{
    struct Case
    {
        const char* file;
        bool makeDir;            // replace the file by a folder: reading it fails (EISDIR)
        int section;             // 0 processors .. 4 displays
        std::wstring suffix;     // end of the failure text; empty: the empty text
        int alsoChanged = -1;    // another section that the removal changes
    };
    // Takes no tree path, so the text describes the machine running the test and cannot be written
    // into the table as a constant. It is expected at the end of both cpuinfo failures.
    const std::wstring brand = Linux::ProcessorBrandText();
    // The codes are errno values in hexadecimal: 0x2 is ENOENT for the missing file, 0x15 is 21,
    // EISDIR, for the folder in its place. A missing meminfo is expected to leave its section
    // empty instead of giving a failure text.
    const Case cases[] = {
        {"proc/cpuinfo", false, 0, L" with code: 0x2" + brand},
        {"proc/cpuinfo", true, 0, L" with code: 0x15" + brand},
        {"proc/meminfo", false, 1, L""},
        {"proc/asound/cards", true, 3, L" with code: 0x15"},
    };
    const Platform::SystemReport good = Platform::GetSystemReport(g_tree);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.makeDir ? " (folder)" : ""));
        // A new copy for each case, so that one case's damage does not carry over into the next.
        TreeCopy tree;
        fs::remove_all(tree.root / c.file);
        if (c.makeDir) fs::create_directory(tree.root / c.file);
        const Platform::SystemReport r = Platform::GetSystemReport(tree.root.string());
        const auto got = Sections(r);
        const auto want = Sections(good);
        for (int i = 0; i < 5; ++i) {
            if (i == c.alsoChanged) continue;
            // Damage to one file must stay within its section: the other sections have to equal
            // those of the intact tree.
            if (i != c.section) {
                EXPECT_EQ(want[i], got[i]) << "section " << i;
                continue;
            }
            // Handled apart because every text ends with an empty suffix, so the comparison below
            // would accept anything.
            if (c.suffix.empty()) {
                EXPECT_EQ(L"", got[i]);
                continue;
            }
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            // The system's own error wording between prefix and suffix is not compared.
            EXPECT_EQ(0u, got[i].rfind(L"Exception \n>>>\nCan't read '" + (tree.root / c.file).wstring() + L"': ", 0))
                << fs::path(got[i]).string();
            // Guards the subtraction below: with a text shorter than the suffix the unsigned
            // difference would wrap and substr would throw.
            ASSERT_GE(got[i].size(), c.suffix.size());
            EXPECT_EQ(c.suffix, got[i].substr(got[i].size() - c.suffix.size()));
        }
    }
}

// A machine without sound hardware, display or PCI bus lacks these: an ordinary answer
// (no such devices), reached without raising an exception.
TEST(SystemReport, MissingOptionalFilesAreNoDevicesWithoutException)
{
    struct CountingHook : ESS::ExceptionHook
    {
        int count = 0;
        // Counting raised exceptions shows more than the report's text does, since an exception
        // caught on the way could still end in an empty section.
        void Hook(const ESS::BaseException*) override { ++count; }
    };
    struct Case
    {
        const char* file;
        int section;
        std::wstring text;   // the section's text without the removed part
        // Removing sys/class/drm also takes away the video controller that is not on PCI, so
        // section 2 is exempt from the comparison in that case.
        int alsoChanged = -1;
    };
    const Platform::SystemReport good = Platform::GetSystemReport(g_tree);
    const Case cases[] = {
        {"proc/asound", 3, L""},
        {"sys/class/drm", 4, L"", 2},
        {"sys/bus/pci", 2, L"-"},   // "-": only the controllers that are not on PCI
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TreeCopy tree;
        fs::remove_all(tree.root / c.file);
        // Created after the tree has been prepared, so that only what happens from here on is
        // counted.
        CountingHook hook;
        const Platform::SystemReport r = Platform::GetSystemReport(tree.root.string());
        EXPECT_EQ(0, hook.count);
        const auto got = Sections(r);
        const auto want = Sections(good);
        for (int i = 0; i < 5; ++i) {
            if (i == c.alsoChanged) continue;
            if (i != c.section) {
                EXPECT_EQ(want[i], got[i]) << "section " << i;
            } else if (c.text == L"-") {
                EXPECT_EQ(std::wstring::npos, got[i].find(L"Exception")) << fs::path(got[i]).string();
                EXPECT_EQ(std::wstring::npos, got[i].find(L"PCI\\VEN_")) << fs::path(got[i]).string();
                // With the PCI controllers gone, the numbering starts at the remaining card: it is
                // VideoController3 in the full tree and 1 here.
                EXPECT_NE(std::wstring::npos, got[i].find(L"DeviceID: VideoController1")) << fs::path(got[i]).string();
            } else {
                EXPECT_EQ(c.text, got[i]) << "section " << i;
            }
        }
    }
}

TEST(SystemReport, FormattersWorkedExamples)
{
    EXPECT_EQ(L"", Linux::FormatObjects({}));
    // Each inner list is one object of label and value pairs. An empty value still prints its
    // label, colon and space, and a blank line closes the object.
    EXPECT_EQ(L"A: 1\n\n" + g_dashes + L"\nA: \n\n", Linux::FormatObjects({{{L"A", L"1"}}, {{L"A", L""}}}));

    // Amounts are in units of 1024 bytes, so dividing by 1048576 gives GB: 17301504 becomes 16.5.
    // The percentage is cut, not rounded: 999 of 1000 in use is 99.9 and prints as 99.
    struct Mem { uint64_t total, avail; std::wstring text; };
    const Mem mems[] = {
        {8388608, 2097152, L"Memory in use (percent): 75\nTotal GB of physical memory: 8\nFree GB of physical memory: 2"},
        {17301504, 17301504, L"Memory in use (percent): 0\nTotal GB of physical memory: 16.5\nFree GB of physical memory: 16.5"},
        {1000, 1, L"Memory in use (percent): 99\nTotal GB of physical memory: 0.000953674\nFree GB of physical memory: 9.53674e-07"},
    };
    for (const auto& m : mems) EXPECT_EQ(m.text, Linux::FormatMemory({m.total, m.avail}));

    EXPECT_EQ(L"[0, 0 - 1919, 1079]", Linux::RectToString({0, 0, 1919, 1079}, false));
    // The flag puts the legend in front. On a monitor left of the origin the inclusive right edge
    // is -1920 + 1920 - 1 = -1.
    EXPECT_EQ(L"QRect [left, top - right, bottom]: [-1920, 0 - -1, 1079]",
              Linux::RectToString({-1920, 0, -1, 1079}, true));

    // DPI figures; physical DPI 0 for unknown, zero and negative sizes.
    struct Dpi { double dpi; double wMM, hMM; std::wstring tail; };
    // For the 1920 x 1080 geometry set below, 508 mm gives 1920 * 25.4 / 508 = 96, and 285.75 mm
    // gives the same for the height. The scale factor is dpi / 96, and the pixel density is that
    // factor rounded: 1.5 becomes 2, 1.25 becomes 1. One unknown side is enough to make the
    // physical DPI 0.
    const Dpi dpis[] = {
        {144, 508, 285.75, L"physicalDotsPerInch: 96\nlogicalDotsPerInch: 144\npreferableScaleFactor: 1.5\npixelDensity: 2"},
        {120, 0, 285.75, L"physicalDotsPerInch: 0\nlogicalDotsPerInch: 120\npreferableScaleFactor: 1.25\npixelDensity: 1"},
        {96, -1, -1, L"physicalDotsPerInch: 0\nlogicalDotsPerInch: 96\npreferableScaleFactor: 1\npixelDensity: 1"},
    };
    for (const auto& d : dpis) {
        Linux::ScreenData s;
        s.geometry = {0, 0, 1919, 1079};
        s.dpiX = s.dpiY = d.dpi;
        s.physicalWidthMM = d.wMM;
        s.physicalHeightMM = d.hMM;
        const std::wstring text = s.ToString();
        // The tail must fit before its start is computed, as the sizes are unsigned.
        ASSERT_GE(text.size(), d.tail.size());
        EXPECT_EQ(d.tail, text.substr(text.size() - d.tail.size()));
    }
    // A portrait monitor.
    Linux::ConnectorRecord portrait{"card0-DSI-1", "1080x1920", "", true, false};
    // A mode higher than it is wide gives 1, where the wide fixture screens have 2.
    EXPECT_EQ(1, Linux::MeasureConnector(portrait).orientation);
    // Not an EDID block.
    Linux::EdidFacts e;
    // 128 bytes is the length of an EDID base block, so it is the absent header pattern that must
    // be refused here, not the size.
    EXPECT_FALSE(Linux::ParseEdid(std::string(128, '\0'), e));
    EXPECT_FALSE(Linux::ParseEdid("\x00\xFF\xFF\xFF\xFF\xFF\xFF\x00", e));
}

TEST(SystemReport, RunningMachine)
{
    const Platform::SystemReport r = Platform::GetSystemReport();
    EXPECT_FALSE(r.processors.empty());
    EXPECT_FALSE(r.memory.empty());
    // The figures depend on the machine, so just the fixed start of the text is compared.
    EXPECT_EQ(0u, r.memory.rfind(L"Memory in use (percent): ", 0));
    // A runner without DRM connectors is headless.
    std::error_code ec;
    bool anyConnector = false;
    // With the error code overload a missing folder yields an empty range instead of throwing, and
    // the machine counts as having no connector. Connector entries carry a dash, as in
    // card0-HDMI-A-1, while a plain card0 does not.
    for (const auto& e : fs::directory_iterator("/sys/class/drm", ec))
        anyConnector = anyConnector || e.path().filename().string().find('-') != std::string::npos;
    // Checked in this direction alone: a connector may exist with nothing plugged in, so its
    // presence does not promise a display in the report.
    if (!anyConnector) {
        EXPECT_EQ(L"", r.displays);
    }
}
