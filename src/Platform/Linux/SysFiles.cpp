/*
 * Reads system files and folders under three failure policies: throw, accept a missing path, or
 * return an empty result. TryReadWhole and TryListSysDir do the work and report failure through
 * errno, and the wrappers choose the policy.
 */
#include "Platform/Linux/SysFiles.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "Utils/Core/StringUtils.h"

namespace Linux {

namespace {

// Takes the error by value, so that building the message cannot disturb the number that the
// exception carries.
[[noreturn]] void ThrowReadError(const std::string& path, int e)
{
    ESS::Throw(SysInfoError(L"Can't read '" + Utils::LocaleStringToUnicode(path) + L"': " +
                                Utils::LocaleStringToUnicode(std::strerror(e)),
                            ESS_HERE, e));
}

} // namespace

std::string ReadSysFile(const std::string& path)
{
    std::string out;
    if (!TryReadWhole(path, out)) ThrowReadError(path, errno);
    return out;
}

bool ReadOptionalSysFile(const std::string& path, std::string& out)
{
    bool openFailed = false;
    if (TryReadWhole(path, out, &openFailed)) return true;
    const int e = errno;
    // Only a failed open can mean that the file is absent. An error while reading an opened file
    // throws, whatever its number.
    if (openFailed && IsMissing(e)) return false;
    ThrowReadError(path, e);
}

std::string ReadSysValue(const std::string& path)
{
    std::string out;
    if (!TryReadWhole(path, out)) return {};
    while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
    return out;
}

bool IsMissing(int error) { return error == ENOENT || error == ENOTDIR; }

bool TryListSysDir(const std::string& path, std::vector<std::string>& names)
{
    // Cleared before the open, so a failed call leaves no names from an earlier one.
    names.clear();
    DIR* d = ::opendir(path.c_str());
    if (!d) return false;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(d);
    // readdir gives no fixed order; sorting makes reports repeatable.
    std::sort(names.begin(), names.end());
    return true;
}

std::vector<std::string> ListSysDir(const std::string& path)
{
    std::vector<std::string> names;
    if (!TryListSysDir(path, names)) ThrowReadError(path, errno);
    return names;
}

std::vector<std::string> ListOptionalSysDir(const std::string& path)
{
    std::vector<std::string> names;
    // A missing folder falls through with names still empty.
    if (!TryListSysDir(path, names) && !IsMissing(errno)) ThrowReadError(path, errno);
    return names;
}

std::map<std::string, std::string> ReadUevent(const std::string& path)
{
    std::map<std::string, std::string> values;
    std::string text;
    if (!TryReadWhole(path, text)) return values;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        size_t eq = line.find('=');
        // Splits at the first '=', so "A=b=c" stores "b=c" under "A". A line without '=' is
        // skipped, and a repeated key keeps its last value.
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
        // After a last line without a newline this passes the text's size, which ends the loop.
        pos = end + 1;
    }
    return values;
}

} // namespace Linux
