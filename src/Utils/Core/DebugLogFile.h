#pragma once
#include <functional>
#include <string>

#include <boost/filesystem/path.hpp>

namespace Utils {

// The process's last-resort log. Until a redirect is set (the logging subsystem sends
// the lines into its own tree), lines go to "debug_log_<program stem>.txt" in the
// temporary folder: created with mode 0600 without following symbolic links, and
// refused when it belongs to another user. Never throws; any thread (one mutex, not
// recursive: a redirect must not write to the debug log).
class DebugLogFile
{
public:
    using Redirect = std::function<void(const std::wstring&)>;

    // Fatal for an empty fn ("fn"); replaces an earlier redirect.
    static void SetRedirect(const Redirect& fn);
    // One line; withTime prefixes the local time (not passed to a redirect).
    static void Write(const std::wstring& text, bool withTime);
    static void Write(const std::string& text, bool withTime);
    // The same for a narrow text of the program (UTF-8, as every narrow text here).
    static void WriteNarrow(const std::string& text, bool withTime) { Write(text, withTime); }

    // "debug_log_<stem>.txt" in the temporary folder.
    static boost::filesystem::path DefaultPath();
    // Creates the writer on path; false on any failure. Fatal when one exists already.
    static bool InitFile(const boost::filesystem::path& path);
};

} // namespace Utils
