#pragma once
#include <memory>

#include "HalvoxControl/DataTypes.h"
#include "HalvoxControl/HvcTransport.h"
#include "KtLogV2/KtLogNodeV2.h"

namespace HalvoxControl {

// The engine's side of the control link: one handler per request type, called on the
// engine thread in arrival order. The message is valid for the call only.
class IHvcClientEvents
{
public:
    virtual ~IHvcClientEvents() = default;
    // The link's state changed, or no transport could be made: read GetTranspState.
    // Always called from a message of its own, never during CreateHvcClient.
    virtual void OnStateChanged() = 0;
    virtual void OnStartStream(const StreamStartData& msg) = 0;
    virtual void OnStopStream(const StreamStopData& msg) = 0;
    virtual void OnGlobalStateChanged(const GlobalState& msg) = 0;
    virtual void OnSendDtmf(const DtmfData& msg) = 0;
    virtual void OnCreateDtmfPlayer(const DtmfPlayer& msg) = 0;
    virtual void OnSetDtmfDetector(const DtmfDetector& msg) = 0;
    virtual void OnSetAudioDevice(const SetAudioDeviceRequest& msg) = 0;
    virtual void OnSetSpkDigitalLevel(const SetSpkDigitalLevel& msg) = 0;
    virtual void OnSetMicDigitalLevel(const SetMicDigitalLevel& msg) = 0;
    virtual void OnSetDevVolume(const DevVolume& msg) = 0;
    virtual void OnMicLevelTrackingEnable(const MicLevelTrackingEnable& msg) = 0;
    virtual void OnAgcEnable(const AgcCtrl& msg) = 0;
    virtual void OnPlayFile(const TestAudioDev& msg) = 0;
    virtual void OnSpkMp3(const SpkMp3Binary& msg) = 0;
};

// The engine's handle on the control link. Engine thread only. Sends are dropped with
// an error record while the link is not connected; nothing is queued.
class IHvcClient
{
public:
    virtual ~IHvcClient() = default;
    // FatalError "Transport is null" when no transport could be made.
    virtual TranspState GetTranspState() const = 0;
    // Asks the peer to end the link (in band); nothing is sent afterwards.
    virtual void Disconnect() = 0;
    virtual void SendError(const Error& msg) = 0;
    virtual void SendClientInfo(const ClientInfo& msg) = 0;
    virtual void SendEvent(const ClientEvent& msg) = 0;
    virtual void SendAudioDeviceListUpdate(const AudioDeviceListUpdate& msg) = 0;
    virtual void SendPlatformDevLevelChaned(const DevVolume& msg) = 0;
    virtual void SendMicTracking(int level) = 0;
};

// Creates the client on the calling message thread with its transport (which starts
// connecting at once). settings may be null (no address); rawConfig reads raw
// configuration keys ("HvcRemoteServer") and may be empty. events must outlive the
// client. Received bytes that break the stream close the link (the engine sees a
// FatalError state); a bad packet is logged and skipped.
std::unique_ptr<IHvcClient> CreateHvcClient(const KtLogV2::Log& parentLog, IHvcClientEvents* events,
                                            const TranspSettings* settings, const RawConfigFn& rawConfig = {});

} // namespace HalvoxControl
