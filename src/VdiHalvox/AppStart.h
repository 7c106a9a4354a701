#pragma once

namespace VdiHalvox {

// The program's body: the shared start-up, the entry "app" (another one through
// "/entry <name>" in debug mode), "main() completed" in the debug log. Returns the
// entry's result: 0 after a normal engine run, -1 for rejected arguments or an unknown
// entry name.
int AppMain(int argc, char* argv[]);

} // namespace VdiHalvox
