#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "KtMeta/KtMetaEnum.h"
#include "Utils/Core/ByteArray.h"
#include "Utils/Core/IBasicInterface.h"

namespace iCore { class MsgThread; }
namespace KtLogV2 { class Log; }

namespace VdiCommon {

// Result of one send on the channel.
class SendDataRes : public KtMeta::SmartEnumT<SendDataRes>
{
public:
    enum Value : int32_t { Failed = 0, Ok = 1, TryLater = 2, RemoteNotReady = 3 };
    using SmartEnumT::SmartEnumT;
    static const KtMeta::EnumRawInfo& Table();
};

// What the user of a packet pipe implements. Called on the transport's thread.
class ILowLevelTransportEvents : public Utils::IBasicInterface
{
public:
    virtual void OnEvent(bool connected, uint32_t maxPacketSize) = 0;
    virtual void OnDataRecv(const Utils::ByteArray& data) = 0;
    // The channel signalled that it can take more: sends it answered "try later" may go
    // again now, without waiting for the user's own pause.
    virtual void OnSendReady() {}
    // Arrivals waited past the transport's bound and were dropped: the session they
    // belonged to cannot go on.
    virtual void OnRecvOverflow() {}
};

// A packet pipe under the session layer or the echo test. Used on its thread.
class ILowLevelTransport : public Utils::IBasicInterface
{
public:
    // Sends one buffer (never null) and calls done with the result before returning.
    virtual void Send(const Utils::ByteArray& data, const std::function<void(const SendDataRes&)>& done) = 0;
    // Asks for the connected event; returns at once.
    virtual void Start() = 0;
    // Holds arrivals back (true) or delivers them again; while held, the transport
    // keeps a bounded amount: past it what waits is dropped and OnRecvOverflow follows.
    virtual void SetRecvPaused(bool paused) { (void)paused; }
};

struct LlEnvToCreate
{
    iCore::MsgThread* m_thread = nullptr;
    const KtLogV2::Log* m_log = nullptr;
    ILowLevelTransportEvents* m_events = nullptr;  // not owned
};

using LlCreateFn = std::function<std::unique_ptr<ILowLevelTransport>(const LlEnvToCreate&)>;

namespace AppPath {
// The full path of the shared object holding this code (the plug-in's own file), found
// once, thread-safely, through dladdr; empty when it cannot be found.
const std::string& GetModulePath();
} // namespace AppPath

} // namespace VdiCommon
