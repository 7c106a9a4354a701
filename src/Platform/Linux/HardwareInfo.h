#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace Linux {

// The hardware sections of the system report. Each section is a reader (system files
// below root, "" for the running system, to a record) and a formatter (record to text),
// so that fixture trees drive the tests. Readers throw SysInfoError when a file that the
// section needs cannot be read; the Get*Info sections never throw and write the failure
// into their text instead. Any thread; nothing is shared between calls.

// Property lines of one reported object, in output order; a fact without a source has an
// empty value but keeps its line.
using PropertyLines = std::vector<std::pair<std::wstring, std::wstring>>;

// "<name>: <value>\n" per property and an empty line after each object; a line of 50
// dashes between two objects. No objects: the empty text.
std::wstring FormatObjects(const std::vector<PropertyLines>& objects);

// One physical processor package of /proc/cpuinfo (its first logical processor's lines).
struct ProcessorPackage
{
    std::string physicalId;   // "physical id"; "0" when the kernel gives none
    std::string vendor;       // "vendor_id"
    std::string modelName;    // "model name"
    std::string family;       // "cpu family"
    std::string model;        // "model"
    std::string stepping;     // "stepping"
    std::string currentMHz;   // "cpu MHz"
    std::string cores;        // "cpu cores"
    std::string maxKHz;       // cpufreq/cpuinfo_max_freq of its first logical processor
};

std::vector<ProcessorPackage> ReadProcessors(const std::string& root);
std::wstring FormatProcessors(const std::vector<ProcessorPackage>& packages);
// The brand text of CPUID functions 0x80000002..4 up to its first zero byte, or empty
// when the processor has none.
std::wstring ProcessorBrandText();

struct MemoryStatus
{
    uint64_t totalKiB = 0;       // MemTotal
    uint64_t availableKiB = 0;   // MemAvailable
};

// Throws SysInfoError also when /proc/meminfo lacks either line (errno ENODATA).
MemoryStatus ReadMemory(const std::string& root);
// "Memory in use (percent): <load>\nTotal GB of physical memory: <GiB>\nFree GB of
// physical memory: <GiB>", the load in whole percent rounded down.
std::wstring FormatMemory(const MemoryStatus& status);

// A display controller: a PCI device of class 0x03, or a DRM card without PCI.
struct VideoController
{
    bool pci = true;
    std::string slot;            // PCI slot ("0000:00:02.0") or the DRM card name
    std::string vendorId;        // four hexadecimal digits, PCI only
    std::string deviceId;
    std::string subsystemId;     // "1043:8694", PCI only
    std::string revision;        // "0x02", PCI only
    std::string driver;          // bound kernel driver, empty when none
    std::string driverVersion;   // the driver module's "version", empty when none
};

std::vector<VideoController> ReadVideoControllers(const std::string& root);
std::wstring FormatVideoControllers(const std::vector<VideoController>& controllers);

// One line pair of /proc/asound/cards and the kernel driver bound to the card.
struct SoundCard
{
    int index = 0;
    std::string id;              // the name in brackets
    std::string driverText;      // the card's driver name ("HDA-Intel")
    std::string shortName;       // after " - " on the first line
    std::string longName;        // the second line
    std::string kernelDriver;    // DRIVER of the card's device, empty when unknown
    std::string moduleVersion;   // the driver module's "version"
    std::string modalias;        // MODALIAS of the card's device
};

std::vector<SoundCard> ReadSoundCards(const std::string& root);
std::wstring FormatSoundDevices(const std::vector<SoundCard>& cards);
// Driver summaries of the cards with a known kernel driver, 50 dashes between two.
std::wstring FormatMediaDrivers(const std::vector<SoundCard>& cards);

// The sections of the report.
std::wstring GetProcessorsInfo(const std::string& root = {});
std::wstring GetMemoryInfo(const std::string& root = {});
std::wstring GetVideoControllersInfo(const std::string& root = {});
std::wstring GetSoundDevicesInfo(const std::string& root = {});

} // namespace Linux
