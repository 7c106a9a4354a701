#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <sys/types.h>

#include "HalvoxControl/HvcTransport.h"
#include "Platform/Linux/Handles.h"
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
    // Test seam (empty in the product): when set, the allowance comes back at the first
    // expiry of that delay at which this is true, so that a test decides when.
    std::function<bool()> m_restoreGate;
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

// The engine started last, held by a process descriptor taken at its launch (its pid
// alone could be another process's by now). Shared by the launcher, the server's peer
// check and the liveness watch; any thread.
class EngineSlot
{
public:
    void Set(std::shared_ptr<const Linux::ProcessHandle> process)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_process = std::move(process);
    }
    // Null while no engine has been started.
    std::shared_ptr<const Linux::ProcessHandle> Get() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_process;
    }

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<const Linux::ProcessHandle> m_process;  // guarded by m_mutex
};

// Starts the engine "CitrixHalvox/Halvox" beside the plug-in, detached (double fork, no
// zombie), in the plug-in's folder, with the VDI mode name, this process's id and the
// control address, no descriptor of this process but 0, 1 and 2, every signal handler
// at its default and no signal blocked. vdiMode is the VDI mode name the engine gets
// (the plug-in's setup). The engine, held by a process descriptor taken before its
// parent could reap it, goes to engine (for the server's peer check and the liveness
// watch). Null when the program is missing or cannot be started (logged).
std::unique_ptr<Utils::IVirtualDestroy> LaunchEngine(const KtLogV2::Log& log, const std::string& vdiMode,
                                                     const std::string& address, std::shared_ptr<EngineSlot> engine);

} // namespace VdiCommon::PluginBridge
