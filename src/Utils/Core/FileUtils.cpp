/*
 * Calls Boost.Filesystem through its error_code overloads, so that failures become return values
 * instead of exceptions.
 */
#include "Utils/Core/FileUtils.h"

#include <boost/filesystem/operations.hpp>

#include "ESS/Assert.h"
#include "Utils/Core/StringUtils.h"

namespace fs = boost::filesystem;

namespace Utils {

bool Exists(const fs::path& path)
{
    boost::system::error_code ec;
    return fs::exists(path, ec) && !ec;
}

bool EnsureDirectory(const fs::path& path)
{
    if (path.empty()) return false;
    if (Exists(path)) return true;
    return CreateDirectories(path);
}

bool CreateDirectories(const fs::path& path)
{
    if (path.empty()) return false;
    boost::system::error_code ec;
    // The result of create_directories is false also when the folder was already there, so only ec
    // tells a failure.
    fs::create_directories(path, ec);
    return !ec;
}

boost::optional<std::uint64_t> GetAvailableDiskSpace(const fs::path& path)
{
    boost::system::error_code ec;
    fs::space_info info = fs::space(path, ec);
    // After a failure the fields of info hold no real figure, so ec must be checked before they
    // are read.
    if (ec) return boost::none;
    return std::uint64_t(info.available);
}

bool IsDiskSpaceLow(const fs::path& path, unsigned kilobytes)
{
    auto avail = GetAvailableDiskSpace(path);
    // Unknown space counts as enough, so a failed query raises no alarm.
    if (!avail) return false;
    // 64-bit: thresholds of 4 GiB and more must not wrap.
    return *avail < std::uint64_t(kilobytes) * 1024u;
}

bool IsRegularFile(const fs::path& path, std::wstring* error)
{
    // This case leaves *error untouched, unlike the other refusals.
    if (path.empty()) return false;
    if (!Exists(path))
    {
        if (error) *error = path.wstring() + L" does not exist.";
        return false;
    }
    boost::system::error_code ec;
    fs::file_status st = fs::status(path, ec);
    // Vanished or unreadable between the two queries: let the caller try to use it.
    if (ec) return true;
    if (fs::is_regular_file(st)) return true;
    if (error) *error = path.wstring() + L" is not a regular file.";
    return false;
}

bool RemoveFile(const fs::path& filePath, std::wstring* error)
{
    ESS_ASSERT(!filePath.empty());
    boost::system::error_code ec;
    // Removes a link itself, not its target, and also an empty folder; a missing path leaves ec
    // clear.
    fs::remove(filePath, ec);
    if (!ec) return true;
    if (error)
        *error = L"Can't delete file: " + filePath.wstring() + L" // " +
                 LocaleStringToUnicode(ec.message());
    return false;
}

} // namespace Utils
