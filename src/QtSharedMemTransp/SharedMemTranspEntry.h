#pragma once
#include "Utils/Core/AppEntry.h"

namespace QtSharedMemTransp {

// The debug-mode entry "SharedMemTranspTest": two processes, a server and a client with
// the same segment name, send bursts of numbered test packets of random size through the
// control protocol over the shared-memory transport, check the numbering, print the
// state lines and statistics every 15 s, and stop when the link ends, a number is wrong
// or a key is waiting on standard input (a byte on a pipe counts; end of input does not).
//   arguments: boolIsServer memName
// Output on standard output: "usage: boolIsServer memName", "state: <name>[; <reason>]",
// "Recv wrong num <n>, excpected <m>", "recv <stat>; send <stat>". Returns 0; a role
// that is not a boolean text throws BadLexicalCast.
int RunSharedMemTranspTest(const Utils::ArgStringList& args);

// The entry registers itself with Utils::AppEntry; a program that wants it calls this
// once so that the linker keeps it.
void LinkSharedMemTranspTest();

} // namespace QtSharedMemTransp
