/*
 * Forwards the public connection calls to an implementation object that it owns, and keeps the
 * process-wide sources of session ids, source ids and first packet numbers. All connections draw
 * from one random generator behind a mutex, while the first packet number is a separate atomic.
 */
#include "SessTranspLayer/StlConnection.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "SessTranspLayer/StlConnectionImpl.h"
#include "Utils/Core/TimerTicks.h"

namespace SessTranspLayer {

namespace {

std::mutex g_randomMutex;
std::optional<Utils::Random> g_random;  // guarded by g_randomMutex
std::atomic<uint16_t> g_firstPacketNum{0};

// The caller must hold g_randomMutex. The tick seed is used only if no generator exists yet, so a
// seed set earlier by a test stays in force.
Utils::Random& RandomLocked()
{
    if (!g_random) g_random.emplace(Utils::GetTickCount());
    return *g_random;
}

} // namespace

const KtMeta::EnumRawInfo& DiscCause::Table()
{
    static const char* const names[] = {"dcTranspErr", "dcWrongHeader", "dcRspTimeout", "dcDiscRemote",
                                        "dcDiscByUser", "dcRxOverflow", "dcBrokenFrame"};
    // Names and values pair up by position and must follow DiscCause::Value.
    static const int32_t values[] = {0, 1, 2, 3, 4, 5, 6};
    static const KtMeta::EnumRawInfo info = KtMeta::MakeEnumRawInfo(names, values);
    return info;
}

Utils::Random& RandomInstance()
{
    std::lock_guard<std::mutex> lock(g_randomMutex);
    return RandomLocked();
}

uint32_t NextSessionId()
{
    std::lock_guard<std::mutex> lock(g_randomMutex);
    // The + 1 keeps 0 out: a client refuses a cmdConnected whose session id is 0.
    return RandomLocked().Next(0xFFFFFFFF) + 1;
}

uint64_t NextSrcId()
{
    std::lock_guard<std::mutex> lock(g_randomMutex);
    // Both draws happen under one lock, so another thread cannot draw between them and a seeded
    // sequence stays reproducible.
    const uint64_t a = RandomLocked().Next(0xFFFFFFFF);
    const uint64_t b = RandomLocked().Next(0xFFFFFFFF);
    // The sums are made in 64 bits and cannot wrap to 0; draws of 0 and 0 give 1. Both ends refuse
    // a source id of 0.
    return (a + 1) * (b + 1);
}

void SetRandomSeedForTest(unsigned seed)
{
    std::lock_guard<std::mutex> lock(g_randomMutex);
    g_random.emplace(seed);
}

void SetFirstPacketNumberForTest(uint16_t num) { g_firstPacketNum = num; }

uint16_t FirstPacketNumber() { return g_firstPacketNum; }

StlConnection::StlConnection(const StlConnectionEnv& env, const KtLogV2::Log& parentLog, IStl2Owner& owner,
                             IStlTransport& transport)
    : m_impl(new StlConnectionImpl(env, parentLog, owner, transport))
{
}

StlConnection::~StlConnection() { delete m_impl; }

void StlConnection::Connect() { m_impl->Connect(); }
void StlConnection::Disconnect() { m_impl->Disconnect(); }
void StlConnection::CloseOnError(const DiscCause& cause) { m_impl->CloseOnError(cause); }
void StlConnection::SendData(const Utils::ByteArray& data) { m_impl->SendData(data); }
bool StlConnection::IsConnected() const { return m_impl->IsConnected(); }
bool StlConnection::IsConnecting() const { return m_impl->IsConnecting(); }
StlStatistics StlConnection::GetStatistics() const { return m_impl->GetStatistics(); }
uint64_t StlConnection::SrcId() const { return m_impl->SrcId(); }
std::string StlConnection::StateName() const { return StlConnectionImpl::St::Name(m_impl->State()); }

} // namespace SessTranspLayer
