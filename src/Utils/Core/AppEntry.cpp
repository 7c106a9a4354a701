/*
 * Keeps a map from names to entry functions and runs one of them as the program's body.
 * Registration is deferred through DelayInitRegistrar, so the deferred functions must have run
 * before Run looks a name up. Run settles the name, strips what it used from the arguments, and
 * passes the rest to the item found.
 */
#include "Utils/Core/AppEntry.h"

#include <iostream>
#include <map>

#include <boost/format.hpp>

#include "ESS/Assert.h"
#include "Utils/Core/DelayInit.h"
#include "Utils/Core/ExceptionInfo.h"
#include "Utils/Core/ExeName.h"
#include "Utils/Core/StringUtils.h"

namespace Utils {

namespace {

const char* const CEntrySwitch = "/entry";
const std::string g_defaultItem = "entry_help";

class Registry
{
public:
    struct Item
    {
        AppEntryFn m_entry;
        bool m_keepConsole;
    };

    void AddItem(const std::string& name, const AppEntryFn& entry, bool keepConsole)
    {
        // On a duplicate name emplace would silently keep the first entry, so the check has to
        // come first.
        if (m_items.count(name)) ESS_HALT(L"Duplicate AppEntry item: " + LocaleStringToUnicode(name));
        m_items.emplace(name, Item{entry, keepConsole});
    }

    const Item* Find(const std::string& name) const
    {
        auto it = m_items.find(name);
        return it == m_items.end() ? nullptr : &it->second;
    }

    void PrintItems() const
    {
        std::cout << std::endl;
        std::cout << "Registered items:" << std::endl;
        for (const auto& [name, item] : m_items) std::cout << "    " << name << std::endl;
    }

    int PrintUsage() const
    {
        std::cout << (boost::format("Use: application.exe %1% <item name> [item params]") % CEntrySwitch).str()
                  << std::endl;
        PrintItems();
        return 0;
    }

private:
    std::map<std::string, Item> m_items;   // byte-wise name order
};

Registry& TheRegistry()
{
    // Created on first use, so registration doesn't depend on the order in which static objects of
    // different source files are built.
    static Registry* p = new Registry();   // lives until the process exits
    return *p;
}

DelayInitRegistrar g_helpItem(
    [] {
        TheRegistry().AddItem(g_defaultItem, [](const ArgStringList&) { return TheRegistry().PrintUsage(); },
                              true);
    },
    0);

// Linux has no console to free (a program keeps the terminal it was started from), and
// no launcher arguments to filter out: every argument reaches the item.

} // namespace

ArgStringList::ArgStringList(int argc, char** argv)
{
    for (int i = 0; i < argc; ++i) push_back(argv[i]);
}

AppEntryRegistrar::AppEntryRegistrar(const std::string& name, const AppEntryFn& entry, bool keepConsole)
{
    // The deferred function captures copies, since the objects behind the constructor's reference
    // parameters may be gone when it runs.
    DelayInitRegistrar reg([name, entry, keepConsole] { TheRegistry().AddItem(name, entry, keepConsole); }, 0);
}

int AppEntry::Run(const std::string& name, bool debugMode)
{
    const ExeName& exe = ExeName::Instance();
    ArgStringList args(exe.Argc(), exe.Argv());
    args.pop_front();   // the program path

    std::string item = name;
    // In debug mode "prog /entry foo a b" runs foo with {a, b}. With "/entry" alone the size is 1,
    // so name stands and the item sees "/entry" as an argument.
    if (debugMode && args.size() >= 2 && args[0] == CEntrySwitch)
    {
        item = args[1];
        args.pop_front();
        args.pop_front();
    }
    // Comes after the switch, so that an empty name from either source leads to the help item.
    if (item.empty()) item = g_defaultItem;

    const Registry::Item* found = TheRegistry().Find(item);
    if (!found)
    {
        std::cout << "AppEntry: can't found item " << item << std::endl;
        TheRegistry().PrintItems();
        return -1;
    }

    // The guard of every named entry: an escaped exception is fatal.
    try
    {
        return found->m_entry(args);
    }
    catch (const std::exception& e)
    {
        ESS::HaltOnUnexpected(ExceptionInfo(e), L"Utils::AppEntry::Run");
    }
    catch (...)
    {
        ExceptionInfo info;
        info.typeName = "unknown";
        ESS::HaltOnUnexpected(info, L"Utils::AppEntry::Run");
    }
}

} // namespace Utils
