#pragma once
#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

namespace Utils {

// File-system helpers that never throw: failures come back as the result and, where
// asked, as a wide error text. Stateless; any thread.

// Any file-system object; false when absent or its status cannot be read.
bool Exists(const boost::filesystem::path& path);
// False for an empty path; true when the path exists (any type), else CreateDirectories.
bool EnsureDirectory(const boost::filesystem::path& path);
// False for an empty path; true when the folder and its parents exist afterwards.
bool CreateDirectories(const boost::filesystem::path& path);
// Bytes available to the caller on the volume of path; empty when unreadable.
boost::optional<std::uint64_t> GetAvailableDiskSpace(const boost::filesystem::path& path);
// True when fewer than kilobytes * 1024 bytes are available; false when unreadable.
bool IsDiskSpaceLow(const boost::filesystem::path& path, unsigned kilobytes);
// False for an empty path, a missing path ("<path> does not exist.") or another type
// ("<path> is not a regular file.").
bool IsRegularFile(const boost::filesystem::path& path, std::wstring* error);
// A missing file counts as removed. Fatal for an empty path.
bool RemoveFile(const boost::filesystem::path& path, std::wstring* error);

} // namespace Utils
