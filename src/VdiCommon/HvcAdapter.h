#pragma once
#include <functional>
#include <memory>

#include "HalvoxControl/HvcTransport.h"
#include "VdiCommon/VdiCommon.h"

namespace VdiCommon {

struct HvcAdapterEnv
{
    iCore::MsgThread* m_thread = nullptr;
    const KtLogV2::Log* m_log = nullptr;
    bool m_server = false;                               // session role: server (true) or client
    HalvoxControl::IHvcTranspEvents* m_events = nullptr; // not owned
    LlCreateFn m_createFn;
    // Session timing, and the adapter's own: the retry period of pieces the channel
    // answered "try later", and the first and largest pause before the channel is tried
    // again after a failed send.
    int m_respTimeoutMs = 8000;
    int m_pingPeriodMs = 12000;
    int m_retryMs = 10;
    int m_probeFirstMs = 1000;
    int m_probeMaxMs = 60000;
};

// Bytes queued behind "try later" beyond which the channel counts as failed.
inline constexpr size_t CMaxQueuedBytes = 4u * 1024 * 1024;

// The channel as a control transport: a session connection over a low-level transport.
// Lives on env.m_thread (fatal elsewhere); every call and event runs there. Pieces that
// the channel answers "try later" are kept in order and sent again on a short timer
// (new pieces queue behind; past CMaxQueuedBytes the transport fails); after a failed
// send the channel is tried again after a pause that doubles up to m_probeMaxMs, so a
// new session can start without closing the driver.
std::unique_ptr<HalvoxControl::IHvcTransp> CreateHvcAdapter(const HvcAdapterEnv& env);

} // namespace VdiCommon
