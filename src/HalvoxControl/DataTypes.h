#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "HvProtocol/HvCommand.h"
#include "KtMeta/KtMetaEnum.h"
#include "KtMeta/KtMetaInfo.h"
#include "KtMeta/KtMetaObject.h"
#include "Utils/Core/ByteArray.h"

// The vocabulary of the control protocol between the softphone and the engine. Every
// message is a reflected struct whose fields travel positionally in declaration
// order: adding, removing or reordering a field changes the protocol.
namespace HalvoxControl {

// Kinds of ClientEvent; values equal their indexes.
class ClientEventType : public KtMeta::SmartEnumT<ClientEventType>
{
public:
    enum Value : int32_t { DtmfPlayCompleted = 0, DtmfOffsPlayCompleted = 1, DtmfDetected = 2 };
    using SmartEnumT::SmartEnumT;
    static const KtMeta::EnumRawInfo& Table();
};


// ---------------------------------------------------------------- parts

struct AudioDevice : KtMeta::Object
{
    std::wstring m_pjName;  // the engine's audio-library name
    std::wstring m_uiName;  // the system's display name
    AudioDevice() { Clear(); }
    boost::shared_ptr<KtMeta::Info> BuildMetaInfo() override;
};

struct AudioDeviceList : KtMeta::Object
{
    std::vector<AudioDevice> m_devices;
    bool m_input;       // microphones when true, speakers when false
    int32_t m_default;  // index of the system default in m_devices, -1 for none
    AudioDeviceList() { Clear(); }
    // Every field cleared, and no default device (-1), as a new list.
    void Clear()
    {
        KtMeta::Object::Clear();
        m_default = -1;
    }
    boost::shared_ptr<KtMeta::Info> BuildMetaInfo() override;
};

// ---------------------------------------------------------------- requests

struct StreamStartData : KtMeta::Object
{
    std::string m_name;
    std::string m_localSdp;
    std::string m_remoteSdp;
    StreamStartData() { Clear(); }
    boost::shared_ptr<KtMeta::Info> BuildMetaInfo() override;
};

struct StreamStopData : KtMeta::Object
{
    std::string m_name;
    StreamStopData() { Clear(); }
    boost::shared_ptr<KtMeta::Info> BuildMetaInfo() override;
};

struct GlobalState : KtMeta::Object
{
    bool m_muted;
    bool m_micTrackiinkEnabled;  // spelled as the protocol has it
    GlobalState() { Clear(); }
    boost::shared_ptr<KtMeta::Info> BuildMetaInfo() override;
};

struct DtmfData : KtMeta::Object
{
    std::string m_streamName;
    std::string m_digits;
    DtmfData() { Clear(); }
    boost::shared_ptr<KtMeta::Info> BuildMetaInfo() override;
};

struct DtmfPlayer : KtMeta::Object
{
    std::string m_name;
    std::string m_dtmf;
    bool m_withOffset;  // selects DtmfOffsPlayCompleted as the completion event
    DtmfPlayer() { Clear(); }
    boost::shared_ptr<KtMeta::Info> BuildMetaInfo() override;
};

struct DtmfDetector : KtMeta::Object
{
    std::string m_name;
    bool m_start;
    DtmfDetector() { Clear(); }
    boost::shared_ptr<KtMeta::Info> BuildMetaInfo() override;
};

struct SetAudioDeviceRequest : KtMeta::Object
{
    AudioDevice m_microphone;
    AudioDevice m_speaker;
    SetAudioDeviceRequest() { Clear(); }
    boost::shared_ptr<KtMeta::Info> BuildMetaInfo() override;
};

struct SetSpkDigitalLevel : KtMeta::Object
{
    int32_t m_level;
    SetSpkDigitalLevel() { Clear(); }
    boost::shared_ptr<KtMeta::Info> BuildMetaInfo() override;
};

struct SetMicDigitalLevel : KtMeta::Object
{
    int32_t m_level;
    SetMicDigitalLevel() { Clear(); }
    boost::shared_ptr<KtMeta::Info> BuildMetaInfo() override;
};

// A request (set a device's system volume) and an answer (report it).
struct DevVolume : KtMeta::Object
{
    int32_t m_deviceType;  // 1: speaker
    std::wstring m_deviceName;
    float m_deviceVolume;
    DevVolume() { Clear(); }
    boost::shared_ptr<KtMeta::Info> BuildMetaInfo() override;
};

struct MicLevelTrackingEnable : KtMeta::Object
{
    bool m_enable;
    MicLevelTrackingEnable() { Clear(); }
    boost::shared_ptr<KtMeta::Info> BuildMetaInfo() override;
};

struct AgcCtrl : KtMeta::Object
{
    bool m_enable;
    AgcCtrl() { Clear(); }
    boost::shared_ptr<KtMeta::Info> BuildMetaInfo() override;
};

struct TestAudioDev : KtMeta::Object
{
    bool _;  // unused; the message has to carry a field
    TestAudioDev() { Clear(); }
    boost::shared_ptr<KtMeta::Info> BuildMetaInfo() override;
};

struct SpkMp3Binary : KtMeta::Object
{
    Utils::ByteArray m_data;
    SpkMp3Binary() { Clear(); }
    boost::shared_ptr<KtMeta::Info> BuildMetaInfo() override;
};

// ---------------------------------------------------------------- answers and reports

struct Error : KtMeta::Object
{
    std::wstring m_err;
    Error() { Clear(); }
    boost::shared_ptr<KtMeta::Info> BuildMetaInfo() override;
};

struct ClientInfo : KtMeta::Object
{
    std::wstring m_jsonInfo;
    bool m_ringtonExists;  // spelled as the protocol has it
    ClientInfo() { Clear(); }
    boost::shared_ptr<KtMeta::Info> BuildMetaInfo() override;
};

struct ClientEvent : KtMeta::Object
{
    std::string m_sender;
    ClientEventType m_type;
    std::vector<std::string> m_data;  // the digits of DtmfDetected; empty otherwise
    ClientEvent() { Clear(); }
    boost::shared_ptr<KtMeta::Info> BuildMetaInfo() override;
};

struct AudioDeviceListUpdate : KtMeta::Object
{
    AudioDeviceList m_speakers;
    AudioDeviceList m_microphones;
    AudioDeviceListUpdate() { Clear(); }
    void Clear()
    {
        KtMeta::Object::Clear();
        m_speakers.m_default = -1;
        m_microphones.m_default = -1;
    }
    boost::shared_ptr<KtMeta::Info> BuildMetaInfo() override;
};

struct MicLevelTracking : KtMeta::Object
{
    int32_t m_level;
    MicLevelTracking() { Clear(); }
    boost::shared_ptr<KtMeta::Info> BuildMetaInfo() override;
};


// ---------------------------------------------------------------- command lists

// Requests of the softphone, indexes 0 .. 13; none silent.
class RequestList : public HvProtocol::CommandList
{
public:
    RequestList();
};

// Answers and reports of the engine, indexes 0 .. 5; MicLevelTracking is silent.
class RespList : public HvProtocol::CommandList
{
public:
    RespList();
};

// The SDP with the key parameters of every "a=crypto" line masked, so that it can be
// logged: "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:***". A crypto line that cannot
// be parsed is masked after its tag.
std::string MaskSdpCrypto(const std::string& sdp);

// The log text of a message, with the SDPs of a StreamStartData masked.
std::wstring LogText(const KtMeta::ObjectBase& msg);

} // namespace HalvoxControl
