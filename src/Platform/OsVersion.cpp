/*
 * Builds one operating system record from os-release text and uname data. Both constructors read a
 * file, parse it into a key-value map and pass that to Fill, which derives the names, version
 * numbers and architecture. GetOsVersion keeps one reader for the whole process, so later changes
 * to the files go unseen.
 */
#include "Platform/OsVersion.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <sys/utsname.h>

#include "Platform/Linux/SysFiles.h"
#include "Utils/Core/StringUtils.h"

namespace Platform {

namespace {

bool ReadFile(const std::string& path, std::string& text)
{
    return Linux::TryReadWhole(path, text);  // close-on-exec, unlike a stream
}

OsVersionReader::Uname ThisUname()
{
    // If uname fails both strings stay empty, and Architecture then gives 0.
    OsVersionReader::Uname u;
    utsname n{};
    if (::uname(&n) == 0) {
        u.machine = n.machine;
        u.release = n.release;
    }
    return u;
}

int Architecture(const std::string& m)
{
    if (m == "x86_64" || m == "amd64") return 1;
    if (m == "aarch64" || m == "arm64") return 3;
    // Tested after arm64, which has the same prefix; armv7l, for one, ends up here.
    if (m.rfind("arm", 0) == 0) return 2;
    if (m == "i386" || m == "i486" || m == "i586" || m == "i686" || m == "x86") return 5;
    return 0;
}

std::string Field(const std::map<std::string, std::string>& f, const char* key)
{
    auto it = f.find(key);
    return it == f.end() ? std::string() : it->second;
}

} // namespace

std::map<std::string, std::string> OsVersionReader::ParseOsRelease(const std::string& text)
{
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t b = line.find_first_not_of(" \t\r");
        if (b == std::string::npos || line[b] == '#') continue;
        size_t eq = line.find('=', b);
        if (eq == std::string::npos || eq == b) continue;
        std::string key = line.substr(b, eq - b);
        bool keyOk = true;
        // A blank before the equals sign becomes part of the key and fails this test, so NAME =x
        // is skipped.
        for (char c : key) keyOk = keyOk && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
        if (!keyOk) continue;
        std::string raw = line.substr(eq + 1);
        while (!raw.empty() && (raw.back() == '\r' || raw.back() == ' ' || raw.back() == '\t')) raw.pop_back();
        std::string value;
        bool ok = true;
        if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
            // Shell-style quoting: in double quotes \ escapes " \ $ `.
            char q = raw[0];
            size_t i = 1;
            bool closed = false;
            for (; i < raw.size(); ++i) {
                char c = raw[i];
                if (c == q) { closed = true; ++i; break; }
                if (q == '"' && c == '\\' && i + 1 < raw.size() &&
                    std::string("\"\\$`").find(raw[i + 1]) != std::string::npos)
                    c = raw[++i];
                value += c;
            }
            // The closing quote must be the last character: "a b" gives a b, while "a" b or a
            // missing quote drops the line.
            ok = closed && i == raw.size();
        } else {
            value = raw;
        }
        // A repeated key keeps its last valid value.
        if (ok) out[key] = value;
    }
    return out;
}

OsVersionReader::OsVersionReader()
{
    std::string text;
    // The second path is tried only when the first cannot be read, not when it lacks keys.
    if (!ReadFile("/etc/os-release", text)) ReadFile("/usr/lib/os-release", text);
    Fill(ParseOsRelease(text), ThisUname());
}

OsVersionReader::OsVersionReader(const std::string& osReleasePath, const Uname& uname)
{
    std::string text;
    ReadFile(osReleasePath, text);
    Fill(ParseOsRelease(text), uname);
}

void OsVersionReader::Fill(const std::map<std::string, std::string>& f, const Uname& uname)
{
    m_ver = Ver();
    m_ver.processorArchitecture = Architecture(uname.machine);
    m_ver.kernel = Utils::LocaleStringToUnicode(uname.release);

    std::string name = Field(f, "PRETTY_NAME");
    // Without PRETTY_NAME, NAME=Debian and VERSION=12 give Debian 12; VERSION alone is not used.
    if (name.empty()) {
        name = Field(f, "NAME");
        std::string v = Field(f, "VERSION");
        if (!name.empty() && !v.empty()) name += " " + v;
    }
    if (name.empty()) name = "Linux";
    std::string id = Field(f, "ID");
    std::string versionId = Field(f, "VERSION_ID");
    std::string shortName = id.empty() ? std::string("Linux") : id;
    if (!id.empty() && !versionId.empty()) shortName += "-" + versionId;

    // Leading numeric parts of VERSION_ID; the first part that is not a number ends it.
    int* parts[] = {&m_ver.major, &m_ver.minor, &m_ver.build};
    const char* p = versionId.data();
    const char* end = p + versionId.size();
    for (int* part : parts) {
        if (p >= end) break;
        auto [next, ec] = std::from_chars(p, end, *part);
        // Text such as rolling has no leading digits, so all three numbers stay 0.
        if (ec != std::errc()) { *part = 0; break; }
        if (next < end && *next != '.') break;
        // For 22.04, 22 stops at the dot, then 04 gives 4 and reaches the end, which puts p one
        // past end; hence the >= in the check above, and build stays 0. 12-beta stores 12 and
        // stops at the dash.
        p = next + 1;
    }

    // Can be true only in a build with 4-byte pointers, so a 64-bit build never gets the suffixes
    // below.
    m_ver.is64 = sizeof(void*) == 4 && (uname.machine == "x86_64" || uname.machine == "aarch64");
    if (m_ver.is64) {
        name += " (64 bits)";
        shortName += shortName.size() >= 4 ? "64" : "-64";
    }
    m_ver.name = Utils::LocaleStringToUnicode(name);
    m_ver.shortName = Utils::LocaleStringToUnicode(shortName);
    m_ver.releaseId = Utils::LocaleStringToUnicode(Field(f, "VERSION_CODENAME"));
}

std::wstring OsVersionReader::VersionText(const Ver& ver)
{
    return std::to_wstring(ver.major) + L"." + std::to_wstring(ver.minor);
}

OsVersionReader::Ver GetOsVersion()
{
    static const OsVersionReader s_reader;
    return s_reader.Get();
}

} // namespace Platform
