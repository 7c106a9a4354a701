/*
 * Describes the fields of the HalvoxControl messages to the KtMeta library, registers which
 * messages are requests and which are responses, and makes the log text of a message. A message
 * type needs both a BuildMetaInfo body, written with the macros here, and an Add line in the list
 * for its direction. LogText passes both SDPs of a stream start through MaskSdpCrypto, which walks
 * the lines and gives each crypto line to MaskCryptoLine.
 */
#include "HalvoxControl/DataTypes.h"

#include "Utils/Core/StringUtils.h"

namespace HalvoxControl {

const KtMeta::EnumRawInfo& ClientEventType::Table()
{
    // Names and values are paired by index, so both arrays must change together: "DtmfDetected"
    // stands third and has the value 2.
    static const char* const names[] = {"DtmfPlayCompleted", "DtmfOffsPlayCompleted", "DtmfDetected"};
    static const int32_t values[] = {0, 1, 2};
    static const KtMeta::EnumRawInfo info = KtMeta::MakeEnumRawInfo(names, values);
    return info;
}

// Opens the body of BuildMetaInfo and leaves it open: the field lines that follow use its local
// info, and HVC_META_END must return it and close the function.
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
    // Also registered in RequestList, so a change to the fields of DevVolume affects both
    // directions.
    Add<DevVolume>(false);
    Add<MicLevelTracking>(true);
}

namespace {

// Lowers the characters of s only, so prefix must be given in lower case: "A=Crypto:" in s matches
// "a=crypto:".
bool StartsWithNoCase(const std::string& s, size_t pos, const char* prefix)
{
    for (size_t i = 0; prefix[i] != 0; ++i, ++pos) {
        // Text that ends inside the prefix is no match.
        if (pos >= s.size()) return false;
        // The cast is needed because std::tolower is undefined for negative values, which a plain
        // char above 127 can have.
        if (std::tolower(static_cast<unsigned char>(s[pos])) != prefix[i]) return false;
    }
    return true;
}

// "a=crypto:<tag> <suite> <key-params> [<session-params>...]": every key parameter
// "<method>:<info>" of the third token keeps its method only.
std::string MaskCryptoLine(const std::string& line)
{
    static const size_t CPrefix = 9; // "a=crypto:"
    size_t tagEnd = line.find(' ', CPrefix);
    size_t suiteEnd = tagEnd == std::string::npos ? tagEnd : line.find(' ', tagEnd + 1);
    // With fewer than three tokens the key cannot be located, so everything after the prefix is
    // hidden: "a=crypto:1 S" becomes "a=crypto:***".
    if (suiteEnd == std::string::npos) return line.substr(0, CPrefix) + "***";
    size_t keysEnd = line.find(' ', suiteEnd + 1);
    if (keysEnd == std::string::npos) keysEnd = line.size();
    const std::string keys = line.substr(suiteEnd + 1, keysEnd - suiteEnd - 1);

    std::string masked;
    size_t pos = 0;
    // Masks the parameters between semicolons one by one. For "a=crypto:1 S inline:AB;inline:CD X"
    // the keys are "inline:AB;inline:CD" and the result is "a=crypto:1 S inline:***;inline:*** X".
    for (;;) {
        const size_t end = keys.find(';', pos);
        const std::string param = keys.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        const size_t colon = param.find(':');
        // Without a colon there is no method to keep, so the whole parameter is hidden.
        masked += (colon == std::string::npos ? std::string() : param.substr(0, colon + 1)) + "***";
        // Checked after masking, so that the last parameter, which has no semicolon behind it, is
        // covered too.
        if (end == std::string::npos) break;
        masked += ';';
        pos = end + 1;
    }
    return line.substr(0, suiteEnd + 1) + masked + line.substr(keysEnd);
}

} // namespace

std::string MaskSdpCrypto(const std::string& sdp)
{
    std::string res;
    res.reserve(sdp.size());
    size_t pos = 0;
    while (pos < sdp.size()) {
        size_t eol = sdp.find('\n', pos);
        // next is where the following line starts and lineEnd is where this line's text stops. For
        // "ab\r\n" at position 0, next is 4 and lineEnd is 2.
        size_t next = eol == std::string::npos ? sdp.size() : eol + 1;
        size_t lineEnd = eol == std::string::npos ? sdp.size() : eol;
        // The lineEnd > pos test keeps an empty line from looking at the character before it.
        if (lineEnd > pos && sdp[lineEnd - 1] == '\r') --lineEnd;
        // Leading blanks are tolerated so that an indented line cannot slip through.
        size_t start = pos;
        while (start < lineEnd && (sdp[start] == ' ' || sdp[start] == '\t')) ++start;
        // The comparison cannot run on into the next line, because a line break matches no
        // character of the prefix.
        if (StartsWithNoCase(sdp, start, "a=crypto:")) {
            // Leading blanks and the line ending are copied unchanged around the masked text, so
            // only the crypto part differs from the input.
            res.append(sdp, pos, start - pos);
            res += MaskCryptoLine(sdp.substr(start, lineEnd - start));
            res.append(sdp, lineEnd, next - lineEnd);
        } else {
            res.append(sdp, pos, next - pos);
        }
        pos = next;
    }
    return res;
}

std::wstring LogText(const KtMeta::ObjectBase& msg)
{
    if (const auto* start = dynamic_cast<const StreamStartData*>(&msg)) {
        // Masks a copy, because msg itself must keep its real keys.
        StreamStartData copy(*start);
        copy.m_localSdp = MaskSdpCrypto(copy.m_localSdp);
        copy.m_remoteSdp = MaskSdpCrypto(copy.m_remoteSdp);
        return copy.ToString();
    }
    // Other message types are logged in full, so a new type that carries keys needs its own branch
    // above.
    return msg.ToString();
}

} // namespace HalvoxControl
