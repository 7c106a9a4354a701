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
    // Session timing, and the adapter's own: the first and largest pause before pieces
    // that the channel answered "try later" are tried again (doubling while the channel
    // takes nothing), and the first and largest pause before the channel is tried again
    // after a failed send.
    int m_respTimeoutMs = 8000;
    int m_pingPeriodMs = 12000;
    int m_retryFirstMs = 1;
    int m_retryMaxMs = 16;
    int m_probeFirstMs = 1000;
    int m_probeMaxMs = 60000;
};

// Bytes queued behind "try later" beyond which the channel counts as failed. A relay
// that honours SendBacklog stays far below: its mark plus one delivery of at most a
// session packet's data.
inline constexpr size_t CMaxQueuedBytes = 40u * 1024 * 1024;

// The channel as a control transport: a session connection over a low-level transport.
// Lives on env.m_thread (fatal elsewhere); every call and event runs there. Pieces that
// the channel answers "try later" are kept in order (new pieces queue behind; past
// CMaxQueuedBytes the transport fails) and sent again as soon as the channel signals
// that it can take more (OnSendReady), or else after a pause that starts at
// m_retryFirstMs and doubles up to m_retryMaxMs only while the channel takes nothing;
// SendBacklog counts them and OnSendDrained follows when none is left. After a failed send the channel is tried
// again after a pause that doubles up to m_probeMaxMs, so a new session can start
// without closing the driver. PauseReceive holds the channel's arrivals back in the
// low-level transport.
std::unique_ptr<HalvoxControl::IHvcTransp> CreateHvcAdapter(const HvcAdapterEnv& env);

} // namespace VdiCommon
