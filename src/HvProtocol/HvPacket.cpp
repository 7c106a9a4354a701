/*
 * Turns a received header and payload into a checked, decoded message, and renders packets as text
 * for logs and errors. The constructor copies its input and lets Init validate it; Init reports a
 * failure as a reason string, which the constructor turns into a BadIncomingPacket carrying the
 * packet's own text. The member ToString and WriteToLog rest on the static ToString, which also
 * serves bytes that still start with their header.
 */
#include "HvProtocol/HvPacket.h"

#include "Platform/Base/TypeName.h"
#include "Utils/Core/StringUtils.h"

namespace HvProtocol {

const TagPacket& PacketTag()
{
    static const TagPacket tag;
    return tag;
}

Packet::Packet(int version, const StreamPackHeader& header, const Utils::ByteArray& payload,
               const CommandList& recvList)
    : m_version(version), m_header(header), m_payload(payload)
{
    std::string reason = Init(recvList);
    if (!reason.empty()) ThrowBadPacket(reason);
}

// An empty result means success. The command is looked up with At only after IsValid has accepted
// it.
std::string Packet::Init(const CommandList& recvList)
{
    try {
        if ((m_header.isRequest != 0) != recvList.IsRequestList()) return "Bad req/resp in packet";
        if (m_header.ver != m_version) return "Bad version " + std::to_string(m_header.ver);
        const CommandId cmd(m_header.cmd);
        if (!recvList.IsValid(cmd)) return "bad command";
        const CommandList::Info& info = recvList.At(cmd);
        // Set before decoding, so that when Create throws, the error text already names the type
        // and keeps a hidden payload out of the dump.
        m_commandType = info.m_typeName;
        m_hideData = info.m_hideData;
        m_data = recvList.Create(cmd, m_payload);
        ESS_ASSERT(m_data);
    } catch (const ESS::BaseException& e) {
        return Utils::UnicodeToUtf8(e.Message());
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

void Packet::ThrowBadPacket(const std::string& reason) const
{
    const std::string text = "Bad incoming packet " + ToString(true) + "; " + reason;
    ESS_THROW_MSG(BadIncomingPacket, Utils::Utf8ToUnicode(text));
}

std::string Packet::ShortTypeName(const std::string& typeName)
{
    std::string name = Platform::CleanTypeName(typeName.c_str());
    // HvProtocolTest::ReqText becomes ReqText; a name without a colon is kept whole.
    const size_t pos = name.rfind(':');
    return pos == std::string::npos ? name : name.substr(pos + 1);
}

std::string Packet::ToString(const PackHeader& header, const Utils::ByteArray& bytes,
                             const std::string& typeName, bool withData, bool bytesHaveHeader,
                             bool hideData)
{
    // Only payload bytes are counted and dumped: a 28-byte buffer that includes its 26-byte header
    // prints data[2].
    const unsigned payloadOffset = bytesHaveHeader ? HeaderSize() : 0;
    ESS_ASSERT(payloadOffset <= bytes.Size());
    std::string res = "PACKET ";
    res += header.isRequest ? "req" : "resp";
    res += " cmd = " + std::to_string(header.cmd);
    if (!typeName.empty()) res += " [" + ShortTypeName(typeName) + "]";
    res += " contextToDispatch = " + std::to_string(header.contextToDispatch);
    res += " contextToReply = " + std::to_string(header.contextToReply);
    res += " ver = " + std::to_string(header.ver);
    res += " data[" + std::to_string(bytes.Size() - payloadOffset) + "]";
    if (withData) res += hideData ? " {hidden}" : " {" + bytes.ToString(16, payloadOffset) + "}";
    return res;
}

std::string Packet::ToString(bool withData) const
{
    return ToString(m_header, m_payload, m_commandType, withData, false, m_hideData);
}

void Packet::WriteToLog(std::string prefix, const KtLogV2::Log& log) const
{
    // The emptiness test comes first because back() needs a non-empty string.
    if (prefix.empty() || prefix.back() != ' ') prefix += ' ';
    if (log.Active(PacketTag())) {
        log.Put(PacketTag(), Utils::Utf8ToUnicode(prefix + ToString(true)), false);
    } else if (log.Active(KtLogV2::StdTags::Info)) {
        log.Put(KtLogV2::StdTags::Info, Utils::Utf8ToUnicode(prefix + ToString(false)), false);
    }
}

} // namespace HvProtocol
