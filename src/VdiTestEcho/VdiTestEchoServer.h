#pragma once
#include <cstdint>
#include <memory>

#include "KtLogV2/KtLogNodeV2.h"
#include "VdiCommon/VdiCommon.h"
#include "iCore/MsgObject.h"

namespace Tests::Vdi::Client {

// Checks the raw channel: packets of consecutive 32-bit little-endian numbers (0 ..
// 9999, then again) are verified, their progress reported (log and standard output) and
// each packet echoed unchanged, cut at the channel's maximum length. Lives on its own
// message thread, which owns it.
class VdiTestEchoServer : public iCore::MsgObject, public VdiCommon::ILowLevelTransportEvents
{
public:
    static constexpr uint32_t CCycle = 10000;

    // Fatal "llCreateCallback" for an empty callable. Without a transport the thread is
    // stopped.
    explicit VdiTestEchoServer(const VdiCommon::LlCreateFn& llCreateCallback);
    ~VdiTestEchoServer() override;

    void OnEvent(bool connected, uint32_t maxPacketSize) override;
    void OnDataRecv(const Utils::ByteArray& data) override;

private:
    void Verify(const Utils::ByteArray& data);
    void SendBack(const Utils::ByteArray& data);
    void Say(const std::string& text);

    KtLogV2::Log m_log;
    std::unique_ptr<VdiCommon::ILowLevelTransport> m_transport;
    uint32_t m_next = 0;
    uint32_t m_maxLen = 0;
};

} // namespace Tests::Vdi::Client
