#pragma once
#include <map>
#include <string>

namespace Platform {

// The one description of the operating system that every report prints: from
// os-release (the distribution) and uname (kernel and machine).
class OsVersionReader
{
public:
    struct Ver
    {
        int osType = 2;                 // 0 Windows, 1 macOS, 2 Linux
        int processorArchitecture = 0;  // 0 unknown, 1 amd64, 2 arm, 3 arm64, 4 x64, 5 x86
        int major = 0, minor = 0, build = 0;  // from VERSION_ID ("22.04" gives 22, 4, 0)
        int platformId = 0;
        bool is64 = false;              // a 32-bit build on a 64-bit kernel
        std::wstring name;              // PRETTY_NAME, e.g. "Debian GNU/Linux 12 (bookworm)"
        std::wstring shortName;         // ID "-" VERSION_ID, e.g. "debian-12"
        std::wstring ubr;               // no counterpart: empty
        std::wstring releaseId;         // VERSION_CODENAME, e.g. "bookworm"
        std::wstring kernel;            // kernel release (uname -r)
    };

    struct Uname
    {
        std::string machine;  // e.g. "x86_64"
        std::string release;  // e.g. "6.1.0-18-amd64"
    };

    // This machine: "/etc/os-release", else "/usr/lib/os-release", and uname().
    OsVersionReader();
    // A given os-release file and uname record. A missing or unreadable file leaves the
    // distribution fields at "Linux" / 0.
    OsVersionReader(const std::string& osReleasePath, const Uname& uname);

    const Ver& Get() const { return m_ver; }

    // Keys and unquoted values of an os-release text; malformed lines are skipped.
    static std::map<std::string, std::string> ParseOsRelease(const std::string& text);

    // major "." minor
    static std::wstring VersionText(const Ver& ver);

private:
    void Fill(const std::map<std::string, std::string>& fields, const Uname& uname);
    Ver m_ver;
};

// The process-wide record, read by the first call; any thread gets a copy.
OsVersionReader::Ver GetOsVersion();

} // namespace Platform
