#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "HalvoxControl/HvcTransport.h"
#include "KtNet/HostAddr.h"
#include "LustraAppSetup/AppSetup.h"
#include "Utils/Core/AppEntry.h"

namespace iCore { class ThreadRunnerFunc; }

namespace VdiHalvox {

inline constexpr const char* c_usageText = "entry arg: vdiMode ppid [host:port]";
inline constexpr const char* c_wrongModeText = "wrong arg: vdiMode";

// The engine's command line, checked: vdiMode ("Citrix" or "VMware", exact), the parent
// process id (decimal, signed 64-bit) and the control address ("host:port", port
// 0..65535; a text without ':' means no address).
struct EngineArgs
{
    LustraAppSetup::VdiMode mode;
    std::int64_t ppid = 0;
    std::optional<KtNet::HostAddr> control;
};

// The arguments or the console text that rejects them (c_usageText, c_wrongModeText).
// "NonActive" is refused like an unknown mode: it has no application set-up, and
// without one neither the crash hook nor the engine can read a configuration. Never
// throws.
struct ParseResult
{
    std::optional<EngineArgs> args;
    std::string error;
};
ParseResult ParseEngineArgs(const Utils::ArgStringList& args);

// The engine entry: checks the arguments (a rejection prints its console text and gives
// -1, before any configuration or log set-up), sets up the application in the VDI
// module mode from "config.ini" beside the program, logging and the crash hook, runs
// the engine thread "Halvox" until the engine ends it, logs "Exit!" and gives 0.
// debugEntry: run as the debug entry "Halvox" rather than as "app"; no difference.
// Main thread, once per process.
int RunEngine(const Utils::ArgStringList& args, bool debugEntry);
int AppEntryMain(const Utils::ArgStringList& args);

// Owns the engine run: the application set-up (VDI modes) and the engine thread.
// Destroying it waits, without limit, until the engine has ended its thread.
class ExecutorBase
{
public:
    explicit ExecutorBase(const LustraAppSetup::VdiMode& mode);
    virtual ~ExecutorBase();
    ExecutorBase(const ExecutorBase&) = delete;
    ExecutorBase& operator=(const ExecutorBase&) = delete;

    bool IsVdi() const { return m_isVdi; }

protected:
    // Starts the engine thread and returns once the engine object exists on it.
    void Start(const HalvoxControl::TranspSettings& settings, std::int64_t ppid);

private:
    class EntryInit;
    std::unique_ptr<EntryInit> m_init;
    bool m_isVdi;
    std::unique_ptr<iCore::ThreadRunnerFunc> m_runner;
};

// Keeps the entries "app" and "Halvox" of this library in a program that links it.
void LinkEngineEntries();

} // namespace VdiHalvox
