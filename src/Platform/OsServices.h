#pragma once
#include <string>

namespace Platform {

// Small operating-system services. Console operations are called from start-up and
// configuration code on one thread; the others from any thread.

// Makes sure the standard streams are usable: any of them that is closed is opened on the
// process's terminal. No-op when a terminal is attached already.
void EnsureConsole();
// Stops using the terminal: standard streams that are terminals are moved to /dev/null.
void DetachConsole();
// The next key waiting on the terminal (standard input), or -1 when none; never blocks.
int ReadKey();

// Opens an existing file in the desktop's viewer for it (xdg-open, started directly with
// the path as its one argument, never through a shell). The viewer is not waited for.
// False with *error set when the file does not exist, arguments were given (xdg-open
// takes none), or the opener cannot be started; the reason also goes to the debug log
// file as "ShellExecuteExW completed with error: <reason>".
bool ShellOpen(const std::wstring& path, const std::wstring& arguments, std::wstring* error);

// No windows here: the message goes to standard error as "<caption>: <text>".
void ShowMessageBox(const char* text, const char* caption);

void Sleep(unsigned milliseconds);

// Translation of a source text (UTF-8) in the context "Platform"; n fills "%n" (-1: none).
std::wstring Tr(const char* text, const char* disambiguation = nullptr, int n = -1);

} // namespace Platform
