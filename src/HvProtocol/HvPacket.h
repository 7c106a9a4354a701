#pragma once
#include <memory>
#include <string>

#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "HvProtocol/HvCommand.h"
#include "HvProtocol/HvStream.h"
#include "KtLogV2/KtLogNodeV2.h"
#include "KtLogV2/KtLogTagV2.h"
#include "Utils/Core/ByteArray.h"

namespace HvProtocol {

// A well-framed received packet that failed validation or decoding.
class BadIncomingPacket : public ESS::Exception
{
public:
    using ESS::Exception::Exception;
};

// The user tag (level 16, "Packet") that adds the hex dump to packet records.
class TagPacket : public KtLogV2::UserTag
{
};
const TagPacket& PacketTag();

// One received, validated and decoded packet; unchanged after construction. Used on
// the thread of the endpoint that received it.
class Packet
{
public:
    // Validates the header against the receive list and decodes the payload; throws
    // BadIncomingPacket ("Bad incoming packet <text>; <reason>") when that fails.
    Packet(int version, const StreamPackHeader& header, const Utils::ByteArray& payload,
           const CommandList& recvList);

    const PackHeader& Header() const { return m_header; }
    const Utils::ByteArray& Payload() const { return m_payload; }
    const std::string& CommandType() const { return m_commandType; }
    const MsgPtr& Data() const { return m_data; }

    // The message as T, or empty when the packet carries another type.
    template<class T>
    std::shared_ptr<T> As() const
    {
        ESS_ASSERT(!m_commandType.empty() && m_data);
        if (m_commandType != CommandList::TypeNameOf<T>()) return {};
        auto res = std::dynamic_pointer_cast<T>(m_data);
        ESS_ASSERT(res != 0);
        return res;
    }

    // "PACKET req|resp cmd = N [Type] contextToDispatch = N contextToReply = N ver = N
    // data[N] {hex of 16 bytes}". bytes holds the header first when bytesHaveHeader;
    // hideData replaces the dump by "{hidden}".
    static std::string ToString(const PackHeader& header, const Utils::ByteArray& bytes,
                                const std::string& typeName, bool withData, bool bytesHaveHeader,
                                bool hideData = false);
    std::string ToString(bool withData) const;

    // prefix + text: with the dump at the packet tag when that level is active, else
    // without it at Info when that is active, else nothing.
    void WriteToLog(std::string prefix, const KtLogV2::Log& log) const;

    // The unqualified readable name of a registered type name ("DtmfData").
    static std::string ShortTypeName(const std::string& typeName);

private:
    std::string Init(const CommandList& recvList);
    [[noreturn]] void ThrowBadPacket(const std::string& reason) const;

    int m_version;
    PackHeader m_header;
    Utils::ByteArray m_payload;
    std::string m_commandType;
    MsgPtr m_data;
    bool m_hideData = false;
};

} // namespace HvProtocol
