#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "Utils/Core/AppEntry.h"

namespace Linux {

// The machine's firmware identity from the SMBIOS table. Failures raise ESS::Exception
// with the texts below; nothing is retried. Any thread.

// Owns one copy of the raw table in the layout the firmware-table services hand out: an
// 8-byte header (calling-method flag, major, minor, DMI revision, 32-bit little-endian
// table length) and the structure table.
class Smbios
{
public:
    enum class RecType : uint8_t { SystemInformation = 1 };

    // Reads the running system's table (ReadRawSmbiosTable).
    Smbios();
    // Takes a raw table. A header shorter than 8 bytes, or a length claim above the bytes
    // that follow it, raises "unexpected end of data".
    explicit Smbios(std::vector<uint8_t> raw);

    // The first structure of type (its header byte), or null when the table has none; the
    // pointer lives as long as this object. Raises "invalid structure header" (length
    // below 4), "invalid structure" (the wanted type with a length below 8) and
    // "unexpected end of data".
    const uint8_t* Find(RecType type) const;
    // The strings of the string set that starts at strings (inside the table), in order,
    // up to the empty one. Raises "unexpected end of data" when the table ends inside a
    // string.
    std::vector<std::string> SplitStrings(const uint8_t* strings) const;

    const uint8_t* Table() const { return m_raw.data() + 8; }
    size_t TableSize() const { return m_tableSize; }

private:
    std::vector<uint8_t> m_raw;
    size_t m_tableSize = 0;
};

// The raw table of the system below root: the header built from
// sys/firmware/dmi/tables/smbios_entry_point and the bytes of .../DMI. Raises "get size
// failed, error #<errno>" when either cannot be opened and "get data failed" when a read
// fails or the entry point is not one of SMBIOS 2.1 or 3.0.
std::vector<uint8_t> ReadRawSmbiosTable(const std::string& root);

struct SystemInfo
{
    std::string manufacturer;
    std::string product;
    std::string version;
    std::string serial;
};

// The System Information structure (type 1) of a table. Raises "System information not
// found" and "invalid string index <n> in System information structure" besides the
// table's own errors.
SystemInfo SystemInfoFromTable(const Smbios& table);

// From the raw table; when that cannot be opened (it is readable by root only), from the
// texts of sys/class/dmi/id, whose serial stays empty when unreadable. Raises the table's
// error when neither source is readable.
SystemInfo GetSystemInfoImpl(const std::string& root = {});

// "manufacturer '<m>'; product '<p>'; ver <v>; serial <s>"
std::string FormatSystemInfo(const SystemInfo& info);

// The "SmBiosInfo" entry: one line "SMBIOS info: <text>" on the standard output, the
// text being the system information or the description of the failure; returns 0.
int SmBiosInfoEntry(const Utils::ArgStringList& args);

// Referenced by a program so that the linker keeps the entry's registration.
void LinkSmBiosEntry();

} // namespace Linux
