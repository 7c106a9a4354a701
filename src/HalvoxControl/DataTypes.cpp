#include "HalvoxControl/DataTypes.h"

#include "Utils/Core/StringUtils.h"

namespace HalvoxControl {

const KtMeta::EnumRawInfo& ClientEventType::Table()
{
    static const char* const names[] = {"DtmfPlayCompleted", "DtmfOffsPlayCompleted", "DtmfDetected"};
    static const int32_t values[] = {0, 1, 2};
    static const KtMeta::EnumRawInfo info = KtMeta::MakeEnumRawInfo(names, values);
    return info;
}

#define HVC_META_BEGIN(Type)                                 \
    boost::shared_ptr<KtMeta::Info> Type::BuildMetaInfo()    \
    {                                                        \
        auto info = boost::make_shared<KtMeta::Info>(this);
#define HVC_META_END \
        return info; \
    }

HVC_META_BEGIN(AudioDevice)
    KT_META_FIELD(info, m_pjName);
    KT_META_FIELD(info, m_uiName);
HVC_META_END

HVC_META_BEGIN(AudioDeviceList)
    KT_META_FIELD(info, m_devices);
    KT_META_FIELD(info, m_input);
    KT_META_FIELD(info, m_default);
HVC_META_END

HVC_META_BEGIN(StreamStartData)
    KT_META_FIELD(info, m_name);
    KT_META_FIELD(info, m_localSdp);
    KT_META_FIELD(info, m_remoteSdp);
HVC_META_END

HVC_META_BEGIN(StreamStopData)
    KT_META_FIELD(info, m_name);
HVC_META_END

HVC_META_BEGIN(GlobalState)
    KT_META_FIELD(info, m_muted);
    KT_META_FIELD(info, m_micTrackiinkEnabled);
HVC_META_END

HVC_META_BEGIN(DtmfData)
    KT_META_FIELD(info, m_streamName);
    KT_META_FIELD(info, m_digits);
HVC_META_END

HVC_META_BEGIN(DtmfPlayer)
    KT_META_FIELD(info, m_name);
    KT_META_FIELD(info, m_dtmf);
    KT_META_FIELD(info, m_withOffset);
HVC_META_END

HVC_META_BEGIN(DtmfDetector)
    KT_META_FIELD(info, m_name);
    KT_META_FIELD(info, m_start);
HVC_META_END

HVC_META_BEGIN(SetAudioDeviceRequest)
    KT_META_FIELD(info, m_microphone);
    KT_META_FIELD(info, m_speaker);
HVC_META_END

HVC_META_BEGIN(SetSpkDigitalLevel)
    KT_META_FIELD(info, m_level);
HVC_META_END

HVC_META_BEGIN(SetMicDigitalLevel)
    KT_META_FIELD(info, m_level);
HVC_META_END

HVC_META_BEGIN(DevVolume)
    KT_META_FIELD(info, m_deviceType);
    KT_META_FIELD(info, m_deviceName);
    KT_META_FIELD(info, m_deviceVolume);
HVC_META_END

HVC_META_BEGIN(MicLevelTrackingEnable)
    KT_META_FIELD(info, m_enable);
HVC_META_END

HVC_META_BEGIN(AgcCtrl)
    KT_META_FIELD(info, m_enable);
HVC_META_END

HVC_META_BEGIN(TestAudioDev)
    KT_META_FIELD(info, _);
HVC_META_END

HVC_META_BEGIN(SpkMp3Binary)
    KT_META_FIELD(info, m_data);
HVC_META_END

HVC_META_BEGIN(Error)
    KT_META_FIELD(info, m_err);
HVC_META_END

HVC_META_BEGIN(ClientInfo)
    KT_META_FIELD(info, m_jsonInfo);
    KT_META_FIELD(info, m_ringtonExists);
HVC_META_END

HVC_META_BEGIN(ClientEvent)
    KT_META_FIELD(info, m_sender);
    KT_META_FIELD(info, m_type);
    KT_META_FIELD(info, m_data);
HVC_META_END

HVC_META_BEGIN(AudioDeviceListUpdate)
    KT_META_FIELD(info, m_speakers);
    KT_META_FIELD(info, m_microphones);
HVC_META_END

HVC_META_BEGIN(MicLevelTracking)
    KT_META_FIELD(info, m_level);
HVC_META_END

#undef HVC_META_BEGIN
#undef HVC_META_END

RequestList::RequestList() : CommandList(true)
{
    // Stream-start requests carry SDPs whose crypto lines hold SRTP keys.
    Add<StreamStartData>(false, true);
    Add<StreamStopData>(false);
    Add<GlobalState>(false);
    Add<DtmfData>(false);
    Add<DtmfPlayer>(false);
    Add<DtmfDetector>(false);
    Add<SetAudioDeviceRequest>(false);
    Add<SetSpkDigitalLevel>(false);
    Add<SetMicDigitalLevel>(false);
    Add<DevVolume>(false);
    Add<MicLevelTrackingEnable>(false);
    Add<AgcCtrl>(false);
    Add<TestAudioDev>(false);
    Add<SpkMp3Binary>(false);
}

RespList::RespList() : CommandList(false)
{
    Add<Error>(false);
    Add<ClientInfo>(false);
    Add<ClientEvent>(false);
    Add<AudioDeviceListUpdate>(false);
    Add<DevVolume>(false);
    Add<MicLevelTracking>(true);
}

std::wstring LogText(const KtMeta::ObjectBase& msg)
{
    if (const auto* start = dynamic_cast<const StreamStartData*>(&msg)) {
        StreamStartData copy(*start);
        copy.m_localSdp = MaskSdpCrypto(copy.m_localSdp);
        copy.m_remoteSdp = MaskSdpCrypto(copy.m_remoteSdp);
        return copy.ToString();
    }
    return msg.ToString();
}

} // namespace HalvoxControl
