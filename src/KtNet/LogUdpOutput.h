#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "KtLogV2/KtLogDirectionsV2.h"
#include "KtLogV2/KtLogOutputV2.h"
#include "KtNet/NetThread.h"
#include "Utils/Core/IBasicInterface.h"
#include "Utils/Core/ThreadContextChecker.h"

namespace iCore { class ThreadRunnerFunc; }

namespace KtLogV2 { class LogRoot; }

namespace KtNet {

// A bad "host:port" destination of the UDP log output.
class LogUdpDestinationError : public ESS::Exception
{
public:
    using ESS::Exception::Exception;
};

// Sends each text as UTF-8 datagrams to one "host:port" destination (split at the last
// ':', so "::1:514" is host ::1, port 514) from its own low-priority thread
// "log-udp-sock"; Write only hands a copy over. A text is cut into pieces of 512 bytes,
// every piece but the last followed by "[...]"; an empty text sends nothing.
// The first socket error blocks the output for good and writes one "UDP device error
// '<text>'" record at LogError on the root node. While disabled or blocked nothing is
// posted; past MaxQueuedTexts texts waiting for the thread, texts are dropped and counted.
// The release sends what is still queued (waiting up to ReleaseFlushMs) before it stops.
// Threads: construct and destroy it on one thread (fatal otherwise), never under the
// log root's lock for the destruction (the thread may be logging); Write under the
// root's lock from any thread; SetEnabled, Describe and DroppedCount from any thread.
// Its destruction sends the texts written before it (it waits for its thread and the
// network thread to take them).
// It keeps the network thread referenced, so it must go before NetThread::Shutdown.
class LogUdpOutput : public KtLogV2::IOutputDevice
{
public:
    static constexpr unsigned MaxQueuedTexts = 4096;
    static constexpr unsigned PieceBytes = 512;
    // How long the release waits for queued texts to be sent.
    static constexpr unsigned ReleaseFlushMs = 2000;

    // Throws LogUdpDestinationError for a text without ':', an empty host or a port
    // outside 0..65535 (BadLexicalCast for a port that is no number), and when the
    // socket cannot be bound; the thread is gone again when it throws. Binds to any
    // address of the destination's family (IPv4 for names).
    explicit LogUdpOutput(const std::string& destination);
    ~LogUdpOutput() override;
    LogUdpOutput(const LogUdpOutput&) = delete;
    LogUdpOutput& operator=(const LogUdpOutput&) = delete;

    void Write(const std::wstring& text) override;
    // "<destination> enabled|disabled ok|blocked", plus " dropped <n>" once texts were dropped.
    std::wstring Describe() override;
    // Returns the previous value.
    bool SetEnabled(bool on);
    std::uint64_t DroppedCount() const { return m_state->m_dropped.load(); }

    // The state that the output's thread shares with it.
    struct State
    {
        std::atomic<bool> m_enabled{true};
        std::atomic<bool> m_blocked{false};
        std::atomic<unsigned> m_queued{0};
        std::atomic<std::uint64_t> m_dropped{0};
        bool m_bindFailed = false;  // written on the output's thread before creation returns
    };

    class Body;

private:
    std::string m_destinationText;
    std::shared_ptr<State> m_state;
    Utils::ThreadContextChecker m_creator;
    Utils::SafeRef<KtNet::NetThread> m_net;  // outlives the thread and its socket
    Body* m_body = nullptr;                  // owned by the output's thread
    std::unique_ptr<iCore::ThreadRunnerFunc> m_runner;
};

// The output for a "LogToUdp" text: "host:port", optionally followed by ";off" (the
// output then starts disabled). Throws what the LogUdpOutput constructor throws.
std::shared_ptr<LogUdpOutput> CreateUdpOutputFromConfig(const std::string& config);

// Adds the direction "udp" (quick formatter, the output). Inside a change of directions.
void AddUdpDirection(KtLogV2::LogDirections& dirs, const std::shared_ptr<LogUdpOutput>& output);

// Held by whoever set the "udp" direction up, on the output's creating thread. Its
// destruction (on that thread, outside the root's lock) removes the direction and lets
// the output go there, so the output's thread is joined by its creator and never while
// the root's lock is held.
class UdpDirectionShutdown : public Utils::IVirtualDestroy
{
public:
    UdpDirectionShutdown(KtLogV2::LogRoot& root, std::shared_ptr<LogUdpOutput> output);
    ~UdpDirectionShutdown() override;

private:
    KtLogV2::LogRoot& m_root;
    std::shared_ptr<LogUdpOutput> m_output;
};

} // namespace KtNet
