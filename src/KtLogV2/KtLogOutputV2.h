#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ESS/Exception.h"

namespace KtLogV2 {

// Takes the finished text of each record (or a header line), without line end.
// Called by the log root under its mutex on the writing thread: must not wait for a
// thread that logs. Takes no lock of its own.
class IOutputDevice
{
public:
    virtual ~IOutputDevice() = default;
    virtual void Write(const std::wstring& text) = 0;
    // Shown after the class name in the directions dump; empty: nothing.
    virtual std::wstring Describe() { return {}; }
};

// A log file that cannot be created.
class LogFileError : public ESS::Exception
{
public:
    using ESS::Exception::Exception;
};

// Base of the log-file devices: where the file lives, how it is named and created, and
// what a failed write does.
//
// Location: a folder (relative ones lie below the program's folder and are created),
// in which a new file "log_yyMMdd_hhmmss_pid<pid>.log" is made ("(1)", "(2)"... before
// ".log" when the name is taken); or, when its last component holds a '.' and it is no
// existing folder, a file path, whose name gets "_pid<pid>" appended. Files are created exclusively, without
// following symbolic links, with mode 0600; a given file name that already exists is
// truncated only when it is a regular file of this user.
//
// The first failed write disables the device for good and reports one line to standard
// error and the debug log once the writing thread has left the log root's lock.
//
// With a size cap, the line that takes a file to the cap is its last: the next line goes
// to a new file in the same folder, named as above (a given name gets "(1)", "(2)"...),
// and onNext runs with the finished and the new file's paths once the writing thread
// has left the log root's lock (it may log; it must not throw).
class LogFileOutputBase : public IOutputDevice
{
public:
    using NextFileFn = std::function<void(const std::wstring& finished, const std::wstring& next)>;

    ~LogFileOutputBase() override;

    // Before the device is in use. 0: no cap.
    void SetSizeCap(std::uint64_t maxBytes, NextFileFn onNext);

    void Write(const std::wstring& text) final;
    // The file path; empty when none could be formed.
    std::wstring Describe() final { return m_path; }
    const std::wstring& FileName() const { return m_path; }
    bool Enabled() const { return m_enabled; }

protected:
    explicit LogFileOutputBase(const std::wstring& location);

    // One line in the device's own format; false when not every byte was written.
    virtual bool WriteText(const std::wstring& text) = 0;
    // What starts each file (a new one, or a given one reused when createdNew is false)
    // before its first line; false when it could not be written.
    virtual bool BeginFile(bool createdNew) = 0;

    // The open file, -1 when it could not be created (then FileName is empty).
    int Fd() const { return m_fd; }
    bool CreatedNew() const { return m_createdNew; }
    // The path that was tried last and why it failed, for the constructor's error.
    const std::wstring& FailedPath() const { return m_failedPath; }
    static bool WriteAll(int fd, const void* data, std::size_t size);

private:
    void Disable();
    // Opens the next file after a full one; false (the device then stops) when none.
    bool StartNextFile();

    std::wstring m_path;
    std::string m_givenName;  // the name asked for ("" for generated names)
    std::uint64_t m_maxBytes = 0;
    NextFileFn m_onNext;
    bool m_enabled = true;
    int m_fd = -1;
    bool m_createdNew = false;
    std::wstring m_failedPath;
};

// Result of a file-device factory.
struct FileOutputRes
{
    std::shared_ptr<IOutputDevice> m_device;
    std::wstring m_fileName;
};

// Plain UTF-8 text file with a byte-order mark (when new), one record per line (LF),
// each line written to the file at once. Throws LogFileError "Can't open file <path>".
FileOutputRes CreateLogFileOutput(const std::wstring& location);

// Scrambled "LOGZ" file (see LogEncFileOutputV2.h). Throws LogFileError
// "Can't open file <path>" or "Bad header size".
FileOutputRes CreateLogEncFileOutput(const std::wstring& location);

// Each text as one UTF-8 line on the standard output, flushed.
class LogCoutOutput : public IOutputDevice
{
public:
    void Write(const std::wstring& text) override;
};

// Discards everything.
class DevNull : public IOutputDevice
{
public:
    void Write(const std::wstring&) override {}
};

} // namespace KtLogV2
