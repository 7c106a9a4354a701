#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <sys/types.h>

#include "HalvoxControl/HvcTransport.h"
#include "Utils/Core/IBasicInterface.h"

namespace iCore { class MsgThread; }

namespace VdiCommon::PluginBridge {

// How the bridge makes its sides and starts the engine.
struct PluginBridgeProf
{
    // The server side toward the engine and the text of its port ("-1": not listening).
    std::function<std::pair<std::unique_ptr<HalvoxControl::IHvcTransp>, std::string>(
        const KtLogV2::Log& log, HalvoxControl::IHvcTranspEvents* events)>
        m_createServer;
    // Starts the engine for that port; null when it could not be started. Releasing the
    // result never stops the engine.
    std::function<std::unique_ptr<Utils::IVirtualDestroy>(const KtLogV2::Log& log, const std::string& port)>
        m_launchClient;
    // The channel side (on the bridge's thread).
    std::function<std::unique_ptr<HalvoxControl::IHvcTransp>(iCore::MsgThread& thread, const KtLogV2::Log& log,
                                                             HalvoxControl::IHvcTranspEvents* events)>
        m_createClient;
    int m_restoreDelayMs = 300000;  // the restart allowance comes back this long after the first restart
    // Whether the engine started last still runs (empty: never asked). Until the engine's
    // connection is taken the bridge asks every m_engineWatchMs: an engine that ended
    // first (crashed at its start, or its connection was refused) counts as gone.
    std::function<bool()> m_engineAlive;
    int m_engineWatchMs = 1000;

    void AssertValid() const;
};

// Starts the bridge's message thread "Bridge" and builds the bridge on it; returns once
// the bridge exists. Deleting the result ends the thread, which deletes the bridge.
std::unique_ptr<Utils::IVirtualDestroy> ExecPluginBridge(const PluginBridgeProf& prof);

// Starts the engine "CitrixHalvox/Halvox" beside the plug-in, detached (double fork, no
// zombie), in the plug-in's folder, with the VDI mode name, this process's id and the
// control address, no descriptor of this process but 0, 1 and 2, every signal handler
// at its default and no signal blocked. The engine's pid
// goes to enginePid (for the server's peer check). Null when the program is missing or
// cannot be started (logged).
// Whether the process pid runs (false once it has ended, also while it is a zombie).
// Any thread.
bool ProcessRuns(pid_t pid);

std::unique_ptr<Utils::IVirtualDestroy> LaunchEngine(const KtLogV2::Log& log, const std::string& address,
                                                     std::shared_ptr<std::atomic<pid_t>> enginePid);

} // namespace VdiCommon::PluginBridge
