#pragma once
#include <map>
#include <string>
#include <vector>

#include "ESS/Exception.h"
#include "Platform/Base/ReadWhole.h"

namespace Linux {

// A system information file (/proc, /sys) that could not be read. Value() is the errno
// of the failing call; the message names the path and the reason.
class SysInfoError : public ESS::BaseExceptionT<int>
{
public:
    using ESS::BaseExceptionT<int>::BaseExceptionT;
};

// The whole file. Throws SysInfoError "Can't read '<path>': <reason>" when it cannot be
// opened or read. Any thread.
std::string ReadSysFile(const std::string& path);

// Like ReadSysFile, but a file that is not there (IsMissing) gives false, without a throw.
bool ReadOptionalSysFile(const std::string& path, std::string& out);

// The file's text without trailing white space, or empty when it cannot be read: for the
// optional facts of a record (a missing value stays empty).
std::string ReadSysValue(const std::string& path);

// Names of the entries of a folder, sorted. Throws SysInfoError when the folder cannot be
// listed.
std::vector<std::string> ListSysDir(const std::string& path);

// Whether a failed open of a system file means that it is not there (ENOENT, ENOTDIR):
// on a machine without that hardware or driver, an ordinary answer and no failure.
bool IsMissing(int error);

// Sorted entry names like ListSysDir; false with errno set, without a throw, when the
// folder cannot be opened.
bool TryListSysDir(const std::string& path, std::vector<std::string>& names);

// Like ListSysDir, but a folder that is not there has no entries: for the optional parts
// of the system (DRM, ALSA, a PCI bus). Other failures still throw.
std::vector<std::string> ListOptionalSysDir(const std::string& path);

// "KEY=value" lines of a sysfs "uevent" file; empty when the file cannot be read.
std::map<std::string, std::string> ReadUevent(const std::string& path);

} // namespace Linux
