#pragma once
#include <string>

namespace Linux {

// Opens the controlling terminal ("/dev/tty") on every closed standard stream. False when
// the process has no terminal.
bool AttachToConsole();

// One byte waiting on fd, or -1 (nothing waiting, end of input, error); never blocks.
// A terminal is read without line buffering or echo for this one read, like a key press.
int ReadKeyFrom(int fd);

// Host name; empty when it cannot be read.
std::wstring GetComputerName();

// The account name of the effective user, or "KTUser" when it has none. There is no
// domain-qualified form here: plainOnly gives the same name.
std::wstring GetUserName(bool plainOnly);

} // namespace Linux
