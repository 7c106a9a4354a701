#pragma once
#include <deque>
#include <string>

#include <boost/function.hpp>

namespace Utils {

// The arguments an item gets, in command-line order (without the program path).
class ArgStringList : public std::deque<std::string>
{
public:
    ArgStringList() = default;
    ArgStringList(int argc, char** argv);
};

using AppEntryFn = boost::function<int(const ArgStringList&)>;

// Registry of the program's named items ("app" and test/tool entries). Items are
// registered through AppEntryRegistrar objects, deferred to DelayInitHost::DoInit;
// Run is called once by the start-up on the main thread. No lock.
class AppEntry
{
public:
    // Runs item name; in debug mode a first argument "/entry" followed by a name picks
    // that item instead (an empty name gives "entry_help"). An unknown name prints
    // "AppEntry: can't found item <name>" and the item list and gives -1. An exception
    // that escapes the item halts the process.
    static int Run(const std::string& name, bool debugMode);
};

// Defined at namespace scope, one per item. A name registered twice is fatal during
// DoInit ("Duplicate AppEntry item: <name>"). keepConsole has no effect on Linux,
// where a program keeps the terminal it was started from.
class AppEntryRegistrar
{
public:
    AppEntryRegistrar(const std::string& name, const AppEntryFn& entry, bool keepConsole);
};

} // namespace Utils
