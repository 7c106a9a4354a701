/*
 * Extracts the machine's identity from the firmware's SMBIOS table, or from the kernel's text
 * files when the table is not accessible. The raw reader puts an 8-byte header before the
 * structure bytes, the Smbios constructor checks the length in that header, and the lookups then
 * walk the structures within that length. Strings are not stored in a structure's fields: a field
 * holds a number into the string set behind it. Failures travel as exceptions up to the program
 * entry, which prints them as text.
 */
#include "Platform/Linux/SmBios.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

#include <fmt/format.h>

#include "ESS/Exception.h"
#include "Platform/Linux/SysFiles.h"
#include "Utils/Core/ExceptionInfo.h"
#include "Utils/Core/StringUtils.h"

namespace Linux {

namespace {

[[noreturn]] void Fail(const std::wstring& text, const ESS::CppLocation& where)
{
    ESS::ThrowException(where, text);
}

// A macro, so that ESS_HERE is expanded at the failing line and not inside Fail.
#define SMBIOS_FAIL(text) Fail(text, ESS_HERE)

// The whole file, or false with errno set.
bool ReadWhole(const std::string& path, std::vector<uint8_t>& out, bool& openFailed)
{
    std::string bytes;
    const bool ok = TryReadWhole(path, bytes, &openFailed);
    out.assign(bytes.begin(), bytes.end());
    return ok;
}

// The top byte is widened to uint32_t first, because a value of 0x80 or more shifted by 24 would
// not fit a signed int.
uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

} // namespace

Smbios::Smbios() : Smbios(ReadRawSmbiosTable({})) {}

Smbios::Smbios(std::vector<uint8_t> raw) : m_raw(std::move(raw))
{
    // Must come before the length is read from bytes 4 to 7, and it keeps the subtraction of 8
    // below from wrapping around.
    if (m_raw.size() < 8) SMBIOS_FAIL(L"unexpected end of data");
    m_tableSize = Le32(m_raw.data() + 4);
    // The claimed length is checked against the bytes actually there.
    if (m_tableSize > m_raw.size() - 8) SMBIOS_FAIL(L"unexpected end of data");
}

// Walks the structures from the start, since each one's position follows only from the end of the
// one before. A match is returned before its string set is looked at, so SplitStrings does its own
// bounds checks.
const uint8_t* Smbios::Find(RecType type) const
{
    const uint8_t* t = Table();
    size_t pos = 0;
    while (pos < m_tableSize) {
        // The four header bytes must be there before the length byte is used. A length below 4
        // would not even cover that header.
        if (m_tableSize - pos < 4) SMBIOS_FAIL(L"unexpected end of data");
        const size_t len = t[pos + 1];
        if (len < 4) SMBIOS_FAIL(L"invalid structure header");
        if (len > m_tableSize - pos) SMBIOS_FAIL(L"unexpected end of data");
        if (t[pos] == static_cast<uint8_t>(type)) {
            // More than 7 bytes guarantees that offsets 4 to 7, which SystemInfoFromTable reads,
            // lie inside the structure.
            if (len > 7) return t + pos;
            SMBIOS_FAIL(L"invalid structure");
        }
        // Skip the formatted area, then the string set up to its double zero.
        size_t p = pos + len;
        // With a structure of 27 bytes at 0 and the strings "Ab" and "C", the double zero is at 31
        // and 32, so the next structure starts at 33. A structure without strings has its two
        // zeros directly after the formatted area.
        for (;;) {
            if (p + 1 >= m_tableSize) SMBIOS_FAIL(L"unexpected end of data");
            if (t[p] == 0 && t[p + 1] == 0) break;
            ++p;
        }
        pos = p + 2;
    }
    return nullptr;
}

std::vector<std::string> Smbios::SplitStrings(const uint8_t* stringSet) const
{
    const uint8_t* t = Table();
    std::vector<std::string> strings;
    size_t p = static_cast<size_t>(stringSet - t);
    for (;;) {
        if (p >= m_tableSize) SMBIOS_FAIL(L"unexpected end of data");
        if (t[p] == 0) break;
        // The search is limited to the rest of the table, so an unterminated last string raises an
        // error instead of being read past the end.
        const void* zero = std::memchr(t + p, 0, m_tableSize - p);
        if (!zero) SMBIOS_FAIL(L"unexpected end of data");
        const size_t end = static_cast<const uint8_t*>(zero) - t;
        strings.emplace_back(reinterpret_cast<const char*>(t + p), end - p);
        p = end + 1;
    }
    return strings;
}

// The result has the layout that the Smbios constructor takes. The entry point supplies the
// version bytes and the length, while the DMI file supplies the structures.
std::vector<uint8_t> ReadRawSmbiosTable(const std::string& root)
{
    const std::string dir = root + "/sys/firmware/dmi/tables/";
    std::vector<uint8_t> entry, table;
    bool openFailed = false;
    if (!ReadWhole(dir + "smbios_entry_point", entry, openFailed) ||
        !ReadWhole(dir + "DMI", table, openFailed)) {
        // openFailed belongs to whichever read failed, as the second file is not tried after a
        // failure of the first.
        if (openFailed) SMBIOS_FAIL(Utils::Widen(fmt::format("get size failed, error #{}", errno)));
        SMBIOS_FAIL(L"get data failed");
    }
    // Bytes that an entry point does not supply stay zero: the first in both cases, and the fourth
    // for "_SM_".
    uint8_t raw[8] = {};
    uint32_t length = 0;
    // The size test comes first, so that the fixed offsets read in each branch exist.
    if (entry.size() >= 0x18 && std::memcmp(entry.data(), "_SM3_", 5) == 0) {
        raw[1] = entry[7];
        raw[2] = entry[8];
        raw[3] = entry[9];
        length = Le32(&entry[0x0C]);   // the table's maximum size
    } else if (entry.size() >= 0x1F && std::memcmp(entry.data(), "_SM_", 4) == 0) {
        raw[1] = entry[6];
        raw[2] = entry[7];
        // A 16-bit little-endian length: 0x34 followed by 0x12 gives 0x1234, or 4660 bytes.
        length = entry[0x16] | (entry[0x17] << 8);
    } else {
        SMBIOS_FAIL(L"get data failed");
    }
    // A claim above the bytes read is refused by Smbios, not trimmed here.
    raw[4] = length & 0xFF;
    raw[5] = (length >> 8) & 0xFF;
    raw[6] = (length >> 16) & 0xFF;
    raw[7] = (length >> 24) & 0xFF;
    table.insert(table.begin(), raw, raw + 8);
    return table;
}

SystemInfo SystemInfoFromTable(const Smbios& table)
{
    const uint8_t* s = table.Find(Smbios::RecType::SystemInformation);
    if (!s) SMBIOS_FAIL(L"System information not found");
    // s[1] is the structure's length, so the string set starts right behind the formatted area.
    const auto strings = table.SplitStrings(s + s[1]);
    // String numbers start at 1, so number 1 picks strings[0]. Number 0 refers to no string and is
    // refused here like one beyond the set.
    auto pick = [&](uint8_t index) -> std::string {
        if (index == 0 || index > strings.size())
            SMBIOS_FAIL(L"invalid string index " + std::to_wstring(index) + L" in System information structure");
        return strings[index - 1];
    };
    SystemInfo info;
    info.manufacturer = pick(s[4]);
    info.product = pick(s[5]);
    info.version = pick(s[6]);
    info.serial = pick(s[7]);
    return info;
}

SystemInfo GetSystemInfoImpl(const std::string& root)
{
    const std::string dir = root + "/sys/firmware/dmi/tables/DMI";
    if (::access(dir.c_str(), R_OK) == 0) return SystemInfoFromTable(Smbios(ReadRawSmbiosTable(root)));
    // Kept because the reads below overwrite errno, and the error raised should give the table's
    // reason.
    const int tableErrno = errno;
    // The table is readable by root only; the kernel's texts are not.
    const std::string id = root + "/sys/class/dmi/id/";
    SystemInfo info;
    try {
        // The vendor text decides whether this source counts as readable, hence the throwing
        // reader. The other three become empty when they cannot be read.
        info.manufacturer = ReadSysFile(id + "sys_vendor");
    } catch (const SysInfoError&) {
        SMBIOS_FAIL(Utils::Widen(fmt::format("get size failed, error #{}", tableErrno)));
    }
    while (!info.manufacturer.empty() && info.manufacturer.back() == '\n') info.manufacturer.pop_back();
    info.product = ReadSysValue(id + "product_name");
    info.version = ReadSysValue(id + "product_version");
    info.serial = ReadSysValue(id + "product_serial");
    return info;
}

std::string FormatSystemInfo(const SystemInfo& info)
{
    return fmt::format("manufacturer '{}'; product '{}'; ver {}; serial {}", info.manufacturer, info.product,
                       info.version, info.serial);
}

// A failure replaces the text and leaves the exit value at 0, so callers can tell the two apart
// only by the output.
int SmBiosInfoEntry(const Utils::ArgStringList&)
{
    std::string text;
    try {
        text = FormatSystemInfo(GetSystemInfoImpl());
    } catch (const std::exception& e) {
        text = Utils::UnicodeToLocaleString(Utils::ExceptionInfo(e).ToString());
    }
    std::cout << "SMBIOS info: " << text << std::endl;
    return 0;
}

namespace {
// Constructed during static initialisation, which registers the entry before main looks anything
// up.
const Utils::AppEntryRegistrar g_smBiosEntry("SmBiosInfo", &SmBiosInfoEntry, true);
}

// Empty on purpose: a reference to it makes the linker take this object file from a static
// library, and the registrar comes with it.
void LinkSmBiosEntry() {}

} // namespace Linux
