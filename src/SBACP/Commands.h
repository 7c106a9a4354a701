#pragma once
#include <string>
#include <vector>

namespace SBACP {

class C_SBACPCore;

// Handler of a console command: the arguments after the command name.
using CommandHandler = void (*)(int argc, const char* const* argv, C_SBACPCore& core);

struct C_CommandEntry
{
    const char* name = "";
    int maxArgs = 0;
    const char* help = "";
    CommandHandler handler = nullptr;
};

// The table of named console commands of one engine. Names and help texts are constant
// texts held by reference. Warnings go through the print hook.
class C_CommandTable
{
public:
    // Allocates the entries and registers "help" and "#" (no handlers).
    void InitCommands(int capacity);
    // Index of the first entry named exactly name (case-sensitive); -1 if none.
    int FindCommand(const char* name) const;
    // Appends an entry; a known name ("Command '%s' redefinition") or a full table
    // ("Max number of command exceeded") is a warning and adds nothing.
    void AddCommand(const char* name, int maxArgs, const char* help, CommandHandler handler);
    int Count() const { return m_count; }
    int Capacity() const { return static_cast<int>(m_entries.size()); }
    const C_CommandEntry& Entry(int i) const { return m_entries[i]; }
    // Runs the named command's handler with argc arguments (at most its maximum);
    // false when the name is unknown or has no handler.
    bool Run(C_SBACPCore& core, const char* name, int argc, const char* const* argv) const;

private:
    std::vector<C_CommandEntry> m_entries;
    int m_count = 0;
};

// Registers the engine's 27 commands after "help" and "#".
void RegisterEngineCommands(C_CommandTable& table);

} // namespace SBACP
