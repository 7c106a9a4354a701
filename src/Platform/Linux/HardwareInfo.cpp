/*
 * Builds report sections on processors, memory, video controllers and sound devices from the text
 * files of /proc and /sys. Each section has a Read step, which gathers records below root, and a
 * Format step, which turns them into text without touching the files again. Device lists go
 * through FormatObjects, where a property that has no source here keeps its name with an empty
 * value. A std::exception ends within its section: memory then gives an empty text, the others
 * show the failure text.
 */
#include "Platform/Linux/HardwareInfo.h"

#include <cerrno>
#include <cmath>
#include <cpuid.h>
#include <cstring>
#include <sstream>

#include "Platform/Linux/SysFiles.h"
#include "Utils/Core/StringUtils.h"

namespace Linux {

namespace {

const std::wstring g_separator(50, L'-');

#if defined(__x86_64__)
const char* const g_arch = "x86_64";
#elif defined(__i386__)
const char* const g_arch = "x86";
#elif defined(__aarch64__)
const char* const g_arch = "aarch64";
#else
const char* const g_arch = "unknown";
#endif

std::wstring W(const std::string& text) { return Utils::Utf8ToUnicode(text); }

std::string TrimCopy(const std::string& text) { return Utils::Trim(text); }

// Whole number of an integer or decimal text ("2600.000" -> "2600"), rounded; empty
// text stays empty.
std::string RoundedNumber(const std::string& text, double divisor)
{
    if (text.empty()) return {};
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // strtod leaves end at the start when it finds no number; such text gives an empty value, not
    // 0.
    if (end == text.c_str()) return {};
    // The divisor converts the unit: 3400000 kHz with divisor 1000 gives "3400", and "2599.998"
    // with divisor 1 gives "2600".
    return std::to_string(static_cast<long long>(std::llround(v / divisor)));
}

// Text of a failed section: the role of the hardware exception with its code.
std::wstring FailureText(const std::exception& e)
{
    // Tried first because the code is printed only for this type; a value of 13 ends the text in
    // "with code: 0xd".
    if (auto* s = dynamic_cast<const SysInfoError*>(&e)) {
        std::wostringstream os;
        os << s->FullText() << L" with code: 0x" << std::hex << static_cast<uint32_t>(s->Value());
        return os.str();
    }
    if (auto* x = dynamic_cast<const ESS::Exception*>(&e)) return x->FullText();
    return Utils::LocaleStringToUnicode(e.what());
}

// Runs one section and returns the failure text in place of its result when a std::exception comes
// out. failure is written only in that case, which lets the caller tell the two kinds of text
// apart.
template<class Fn>
std::wstring Section(Fn fn, std::wstring* failure = nullptr)
{
    try {
        return fn();
    } catch (const std::exception& e) {
        std::wstring text = FailureText(e);
        if (failure) *failure = text;
        return text;
    }
}

std::string ModuleVersion(const std::string& root, const std::string& driver)
{
    // A device without a driver has no module, and the path below would lose its middle part.
    if (driver.empty()) return {};
    std::string module = driver;
    // /sys/module lists modules with underscores even where the driver name has dashes, so "a-b"
    // is looked up as "a_b".
    for (char& c : module) if (c == '-') c = '_';
    return ReadSysValue(root + "/sys/module/" + module + "/version");
}

std::string Upper(std::string text)
{
    // toupper is undefined for negative values other than EOF, hence the step through unsigned
    // char.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// "0x8086" -> "8086"
std::string HexId(const std::string& text)
{
    // rfind from position 0 can match only at the very start, which makes it a prefix test.
    return Upper(text.rfind("0x", 0) == 0 ? text.substr(2) : text);
}

} // namespace

// Ends each object with a blank line and puts the dashes between two objects, not after the last.
// An empty list gives an empty text.
std::wstring FormatObjects(const std::vector<PropertyLines>& objects)
{
    std::wstring text;
    for (size_t i = 0; i < objects.size(); ++i) {
        if (i > 0) text += g_separator + L"\n";
        for (const auto& [name, value] : objects[i]) text += name + L": " + value + L"\n";
        text += L"\n";
    }
    return text;
}

// --- Processors -----------------------------------------------------------------------

std::vector<ProcessorPackage> ReadProcessors(const std::string& root)
{
    const std::string text = ReadSysFile(root + "/proc/cpuinfo");
    std::vector<ProcessorPackage> packages;
    // Physical ids already stored. Logical processors of one package share an id, so 16 blocks
    // with the ids 0 and 1 give two records, each from the first block of its package.
    std::vector<std::string> seen;
    // Blocks of "key : value" lines, one per logical processor, blank line between.
    std::istringstream in(text);
    std::string line;
    ProcessorPackage cur;
    std::string logical;
    bool any = false;
    auto flush = [&] {
        // Repeated blank lines, and the last flush after a file that ends in one, arrive here with
        // nothing gathered and must not add a package.
        if (!any) return;
        // Blocks that name no physical id are all counted as package 0 and so merge into one
        // record.
        if (cur.physicalId.empty()) cur.physicalId = "0";
        bool known = false;
        for (const auto& s : seen) known = known || s == cur.physicalId;
        if (!known) {
            seen.push_back(cur.physicalId);
            // The limit comes from the cpufreq directory of the first logical processor of the
            // package; without a processor number there is no path to read.
            if (!logical.empty())
                cur.maxKHz = ReadSysValue(root + "/sys/devices/system/cpu/cpu" + logical +
                                          "/cpufreq/cpuinfo_max_freq");
            packages.push_back(cur);
        }
        cur = {};
        logical.clear();
        any = false;
    };
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            // Only a blank line ends a block; other lines without a colon are skipped.
            if (TrimCopy(line).empty()) flush();
            continue;
        }
        std::string key = TrimCopy(line.substr(0, colon));
        std::string value = TrimCopy(line.substr(colon + 1));
        any = true;
        // Keys are compared whole, so "model" and "model name" do not get mixed up.
        if (key == "processor") logical = value;
        else if (key == "physical id") cur.physicalId = value;
        else if (key == "vendor_id") cur.vendor = value;
        else if (key == "model name") cur.modelName = value;
        else if (key == "cpu family") cur.family = value;
        else if (key == "model") cur.model = value;
        else if (key == "stepping") cur.stepping = value;
        else if (key == "cpu MHz") cur.currentMHz = value;
        else if (key == "cpu cores") cur.cores = value;
    }
    // The last block may end with the file instead of a blank line.
    flush();
    return packages;
}

std::wstring FormatProcessors(const std::vector<ProcessorPackage>& packages)
{
    std::vector<PropertyLines> objects;
    for (const auto& p : packages) {
        std::string caption;
        // Family 6, model 158 and stepping 10 give "x86_64 Family 6 Model 158 Stepping 10" on that
        // architecture; without a family the caption stays empty.
        if (!p.family.empty())
            caption = std::string(g_arch) + " Family " + p.family + " Model " + p.model +
                      " Stepping " + p.stepping;
        objects.push_back({
            {L"Caption", W(caption)},
            {L"CurrentClockSpeed", W(RoundedNumber(p.currentMHz, 1))},
            {L"Description", W(caption)},
            {L"DeviceID", W("CPU" + p.physicalId)},
            {L"Family", W(p.family)},
            {L"Manufacturer", W(p.vendor)},
            {L"MaxClockSpeed", W(RoundedNumber(p.maxKHz, 1000))},
            {L"Name", W(p.modelName)},
            {L"NumberOfCores", W(p.cores)},
            {L"ProcessorId", L""},
            {L"ProcessorType", L""},
            {L"SerialNumber", L""},
        });
    }
    return FormatObjects(objects);
}

// Asks the processor itself through CPUID and needs no file, so it still works when /proc/cpuinfo
// cannot be read.
std::wstring ProcessorBrandText()
{
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Leaf 0x80000000 returns the highest extended leaf in a. The name takes the leaves up to
    // 0x80000004, so a lower limit means there is no name.
    if (!__get_cpuid(0x80000000u, &a, &b, &c, &d) || a < 0x80000004u) return {};
    // 48 bytes of name plus a zero that ends the string even when the processor fills all 48.
    char brand[49] = {};
    for (unsigned i = 0; i < 3; ++i) {
        unsigned r[4] = {};
        __cpuid(0x80000002u + i, r[0], r[1], r[2], r[3]);
        // Each leaf yields 16 bytes, in the order eax, ebx, ecx, edx; i = 2 fills the bytes 32 to
        // 47.
        std::memcpy(brand + 16 * i, r, 16);
    }
    return Utils::Utf8ToUnicode(std::string(brand));
#else
    return {};
#endif
}

std::wstring GetProcessorsInfo(const std::string& root)
{
    std::wstring failure;
    std::wstring text = Section([&] { return FormatProcessors(ReadProcessors(root)); }, &failure);
    // A failure text alone would not tell which processor this is, so the CPUID name follows it.
    if (!failure.empty()) text += ProcessorBrandText();
    return text;
}

// --- Memory ---------------------------------------------------------------------------

MemoryStatus ReadMemory(const std::string& root)
{
    const std::string path = root + "/proc/meminfo";
    const std::string text = ReadSysFile(path);
    MemoryStatus status;
    // Presence is kept apart from the value: 0 available is a valid reading, a missing line is
    // not.
    bool total = false, available = false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        unsigned long long kib = 0;
        // A blank in the format matches the whole run of blanks that aligns the numbers in the
        // file.
        if (std::sscanf(line.c_str(), "MemTotal: %llu kB", &kib) == 1) {
            status.totalKiB = kib;
            total = true;
        } else if (std::sscanf(line.c_str(), "MemAvailable: %llu kB", &kib) == 1) {
            status.availableKiB = kib;
            available = true;
        }
    }
    // A zero total is refused too, so a returned status always has a total to divide by.
    if (!total || !available || status.totalKiB == 0)
        ESS::Throw(SysInfoError(L"No MemTotal or MemAvailable in '" + W(path) + L"'", ESS_HERE, ENODATA));
    return status;
}

std::wstring FormatMemory(const MemoryStatus& s)
{
    // The numbers are unsigned: an available amount above the total would make the subtraction
    // below wrap to a huge value.
    const uint64_t avail = std::min(s.availableKiB, s.totalKiB);
    // Integer division rounds down: of 16000000 KiB with 4100000 available, 11900000 are in use,
    // 74.375 percent, shown as 74.
    const uint64_t load = s.totalKiB ? (s.totalKiB - avail) * 100 / s.totalKiB : 0;
    std::wostringstream os;
    // KiB divided by 1024 twice, so 8388608 KiB prints as 8.
    os << L"Memory in use (percent): " << load
       << L"\nTotal GB of physical memory: " << static_cast<double>(s.totalKiB) / (1024.0 * 1024.0)
       << L"\nFree GB of physical memory: " << static_cast<double>(avail) / (1024.0 * 1024.0);
    return os.str();
}

std::wstring GetMemoryInfo(const std::string& root)
{
    // Unreadable memory status: the empty text.
    try {
        return FormatMemory(ReadMemory(root));
    } catch (const std::exception&) {
        return {};
    }
}

// --- Video controllers ----------------------------------------------------------------

std::vector<VideoController> ReadVideoControllers(const std::string& root)
{
    std::vector<VideoController> list;
    const std::string pciDir = root + "/sys/bus/pci/devices";
    // No PCI bus (some virtual and embedded machines): no PCI controllers.
    for (const auto& slot : ListOptionalSysDir(pciDir)) {
        const std::string dev = pciDir + "/" + slot;
        // The text looks like "0x030000"; comparing four characters takes every subclass of the
        // base class, 3D controllers (0x0302) as well as VGA ones.
        const std::string cls = ReadSysValue(dev + "/class");
        // Base class 0x03: display controller.
        if (cls.size() < 4 || cls.compare(0, 4, "0x03") != 0) continue;
        VideoController v;
        v.slot = slot;
        // Six characters hold exactly "0x8086"; a line end after them is cut off before HexId
        // drops the prefix.
        v.vendorId = HexId(ReadSysFile(dev + "/vendor").substr(0, 6));
        v.deviceId = HexId(ReadSysFile(dev + "/device").substr(0, 6));
        std::string sv = HexId(ReadSysValue(dev + "/subsystem_vendor"));
        std::string sd = HexId(ReadSysValue(dev + "/subsystem_device"));
        // Set only when both halves are there, so the formatter finds either a full
        // "vendor:device" pair or no colon.
        if (!sv.empty() && !sd.empty()) v.subsystemId = sv + ":" + sd;
        v.revision = ReadSysValue(dev + "/revision");
        // With no driver bound there is no DRIVER entry; the lookup then gives an empty name, and
        // ModuleVersion an empty version.
        v.driver = ReadUevent(dev + "/uevent")["DRIVER"];
        v.driverVersion = ModuleVersion(root, v.driver);
        list.push_back(v);
    }
    // DRM cards that are not PCI devices (platform and virtual display controllers).
    const std::string drmDir = root + "/sys/class/drm";
    std::vector<std::string> drm;
    TryListSysDir(drmDir, drm);   // no DRM on this machine: no such cards
    for (const auto& name : drm) {
        // Takes "card" followed by digits alone: card0 passes, while the connector card0-eDP-1 and
        // the render node renderD128 do not.
        if (name.size() <= 4 || name.compare(0, 4, "card") != 0 ||
            name.find_first_not_of("0123456789", 4) != std::string::npos)
            continue;
        auto ue = ReadUevent(drmDir + "/" + name + "/device/uevent");
        // This card hangs on a PCI device, which the loop above deals with; it would be listed
        // twice.
        if (ue.count("PCI_SLOT_NAME")) continue;
        VideoController v;
        // The formatter leaves the PNPDeviceID empty for such a card, as it has no PCI ids.
        v.pci = false;
        v.slot = name;
        v.driver = ue["DRIVER"];
        v.driverVersion = ModuleVersion(root, v.driver);
        list.push_back(v);
    }
    return list;
}

std::wstring FormatVideoControllers(const std::vector<VideoController>& controllers)
{
    std::vector<PropertyLines> objects;
    int n = 0;
    for (const auto& v : controllers) {
        std::string pnp;
        if (v.pci) {
            std::string subsys;
            // The halves change places: "1028:0962" becomes "&SUBSYS_09621028".
            size_t colon = v.subsystemId.find(':');
            if (colon != std::string::npos)   // device before vendor, as PnP ids write it
                subsys = "&SUBSYS_" + v.subsystemId.substr(colon + 1) + v.subsystemId.substr(0, colon);
            // A revision of "0x0c" becomes "&REV_0C"; without one the part is left out.
            std::string rev = v.revision.empty() ? "" : "&REV_" + HexId(v.revision);
            pnp = "PCI\\VEN_" + v.vendorId + "&DEV_" + v.deviceId + subsys + rev + "\\" + v.slot;
        }
        objects.push_back({
            {L"AdapterCompatibility", L""},
            {L"Caption", L""},
            {L"Description", L""},
            {L"DeviceID", W("VideoController" + std::to_string(++n))},
            {L"DriverDate", L""},
            {L"DriverVersion", W(v.driverVersion)},
            {L"InfFilename", L""},
            {L"InfSection", L""},
            {L"InstalledDisplayDrivers", W(v.driver)},
            {L"Name", L""},
            {L"PNPDeviceID", W(pnp)},
            {L"VideoModeDescription", L""},
            {L"VideoProcessor", L""},
        });
    }
    return FormatObjects(objects);
}

std::wstring GetVideoControllersInfo(const std::string& root)
{
    return Section([&] { return FormatVideoControllers(ReadVideoControllers(root)); });
}

// --- Sound devices --------------------------------------------------------------------

std::vector<SoundCard> ReadSoundCards(const std::string& root)
{
    // Without ALSA (no sound hardware, a headless machine) the file is not there: no cards.
    std::string text;
    std::vector<SoundCard> cards;
    if (!ReadOptionalSysFile(root + "/proc/asound/cards", text)) return cards;
    std::istringstream in(text);
    std::string line;
    // " 0 [PCH            ]: HDA-Intel - HDA Intel PCH" then the long name, indented.
    while (std::getline(in, line)) {
        SoundCard card;
        int index = -1, used = 0;
        // %n stores how many characters were read but does not count as a conversion, so the
        // result is 1 even when the bracket is missing; used, still 0 then, shows that. For " 0
        // [PCH" it is 4, the start of the id.
        if (std::sscanf(line.c_str(), " %d [%n", &index, &used) != 1 || used == 0) continue;
        size_t close = line.find("]:", used);
        if (close == std::string::npos) continue;
        card.index = index;
        card.id = TrimCopy(line.substr(used, close - used));
        std::string rest = TrimCopy(line.substr(close + 2));
        // The blanks belong to the separator: "HDA-Intel - HDA Intel PCH" splits into "HDA-Intel"
        // and "HDA Intel PCH", and the dash inside the first name does not count. Without a
        // separator the whole rest becomes driverText.
        size_t dash = rest.find(" - ");
        card.driverText = TrimCopy(rest.substr(0, dash));
        if (dash != std::string::npos) card.shortName = TrimCopy(rest.substr(dash + 3));
        // Also consumes the second line of the card, so the loop goes on with the first line of
        // the next one.
        if (std::getline(in, line)) card.longName = TrimCopy(line);
        const std::string dev = root + "/sys/class/sound/card" + std::to_string(index) + "/device";
        auto ue = ReadUevent(dev + "/uevent");
        card.kernelDriver = ue["DRIVER"];
        card.modalias = ue["MODALIAS"];
        card.moduleVersion = ModuleVersion(root, card.kernelDriver);
        cards.push_back(card);
    }
    return cards;
}

std::wstring FormatSoundDevices(const std::vector<SoundCard>& cards)
{
    std::vector<PropertyLines> objects;
    for (const auto& c : cards) {
        objects.push_back({
            {L"Caption", W(c.shortName)},
            {L"Description", W(c.longName)},
            {L"DeviceID", W(c.id)},
            {L"Manufacturer", L""},
            {L"Name", W(c.shortName)},
            {L"ProductName", W(c.shortName)},
            {L"Status", L""},
        });
    }
    return FormatObjects(objects);
}

std::wstring FormatMediaDrivers(const std::vector<SoundCard>& cards)
{
    std::wstring text;
    for (const auto& c : cards) {
        if (c.kernelDriver.empty()) continue;
        // Tests the text and not a loop index, because cards without a kernel driver are skipped
        // and the first one printed need not be the first in the list.
        if (!text.empty()) text += g_separator + L"\n";
        text += L"Description: " + W(c.driverText) + L"\n";
        text += L"Date: \n";
        text += L"Version: " + W(c.moduleVersion) + L"\n";
        text += L"Name: " + W(c.kernelDriver) + L"\n";
        text += L"Provider: \n";
        text += L"\n";
        if (!c.modalias.empty()) {
            std::string module = c.kernelDriver;
            // Same change as in ModuleVersion, as this line names the module; the section name
            // below keeps the dashes of the driver.
            for (char& ch : module) if (ch == '-') ch = '_';
            text += L"Inf file name: " + W(module) + L"\n";
            text += L"Section name: " + W(c.kernelDriver) + L"\n";
            text += L"Hardware ID: " + W(c.modalias) + L"\n";
        }
    }
    return text;
}

std::wstring GetSoundDevicesInfo(const std::string& root)
{
    return Section([&] {
        // One reading serves both texts, so they describe the same cards.
        auto cards = ReadSoundCards(root);
        std::wstring text = FormatSoundDevices(cards);
        std::wstring drivers = FormatMediaDrivers(cards);
        // The heading appears only when at least one card has a kernel driver.
        if (!drivers.empty()) text += L"--------------Media drivers info:--------------\n" + drivers;
        return text;
    });
}

} // namespace Linux
