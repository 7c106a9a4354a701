#include "KtNet/LogUdpOutput.h"

#include <chrono>
#include <future>

#include "ESS/Assert.h"
#include "KtLogV2/KtLogNodeV2.h"
#include "KtLogV2/KtLogRootV2.h"
#include "KtLogV2/KtLogTagV2.h"
#include "KtLogV2/RootMutex.h"
#include "KtNet/UdpSocket.h"
#include "Utils/Core/LexicalCastV2.h"
#include "Utils/Core/StringUtils.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/ThreadRunnerFunc.h"

namespace KtNet {

using KtLogV2::LogDirections;
using KtLogV2::LogRoot;
using KtLogV2::RootLog;
namespace StdTags = KtLogV2::StdTags;

namespace {

std::wstring Wide(const std::string& text) { return Utils::LocaleStringToUnicode(text); }

// "host:port" split at the last ':'.
KtNet::HostAddr ParseDestination(const std::string& text)
{
    const auto n = text.rfind(':');
    if (n == std::string::npos || n == 0)
        ESS_THROW_MSG(LogUdpDestinationError, L"UDP log destination '" + Wide(text) + L"' is not host:port");
    const int port = Utils::LexicalCastImpl<int>(text.substr(n + 1));
    if (port < 0 || port > 65535)
        ESS_THROW_MSG(LogUdpDestinationError, L"UDP log destination '" + Wide(text) + L"' has a bad port");
    return KtNet::HostAddr(text.substr(0, n), port);
}

bool IsV6Literal(const std::string& host)
{
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address(host, ec);
    return !ec && ip.is_v6();
}

} // namespace

// Lives on the output's thread, which owns and finally deletes it.
class LogUdpOutput::Body : public iCore::MsgObject, public KtNet::IUdpSocketToUser
{
public:
    Body(iCore::MsgThread& thread, const KtNet::HostAddr& destination, std::shared_ptr<State> state)
        : iCore::MsgObject(thread, OwnedByThread),
          m_socket(thread, Utils::SafeRef<KtNet::IUdpSocketToUser>(this)),
          m_destination(destination),
          m_state(std::move(state))
    {
        const auto any = IsV6Literal(destination.Host()) ? KtNet::HostAddr::AnyV6 : KtNet::HostAddr::AnyV4;
        // Nothing is ever read from the log socket: no reception is armed on it.
        if (!m_socket.Bind(KtNet::HostAddr(any, 0), KtNet::UdpSocket::BindMode::SendOnly)) {
            m_state->m_bindFailed = true;
            m_state->m_blocked = true;
        }
    }

    void Post(const std::wstring& text)
    {
        PutMsgToThread(iCore::MakeFunctorMsg(this, [this, text] { SendText(text); }), false);
    }

    // Behind the texts queued so far: once they are handed to the network thread, a
    // round there behind their sends, then done is set.
    void PostFlush(const std::shared_ptr<std::promise<void>>& done)
    {
        PutMsgToThread(iCore::MakeFunctorMsg(this, [done] {
                           KtNet::ExecOnNetThreadSync(KtNet::NetThread::Instance(), boost::function<void()>([] {}));
                           done->set_value();
                       }),
                       false);
    }

private:
    void SendText(const std::wstring& text)
    {
        m_state->m_queued.fetch_sub(1);
        if (!m_state->m_enabled.load() || m_state->m_blocked.load()) return;
        const std::string bytes = Utils::UnicodeToUtf8(text);
        static const std::string more = "[...]";
        std::size_t pos = 0;
        while (pos < bytes.size()) {
            const std::size_t n = std::min<std::size_t>(PieceBytes, bytes.size() - pos);
            std::string piece = bytes.substr(pos, n);
            pos += n;
            if (pos < bytes.size()) piece += more;
            m_socket.SendData(Utils::ByteArray(piece), m_destination);
        }
    }

    void OnDataReceived(boost::shared_ptr<KtNet::SocketData>) override {}

    void OnSocketError(boost::shared_ptr<KtNet::SocketError> error) override
    {
        if (m_state->m_blocked.exchange(true)) return;
        RootLog().Add(StdTags::LogError, L"UDP device error '{}'", error->m_message);
    }

    KtNet::UdpSocket m_socket;
    KtNet::HostAddr m_destination;
    std::shared_ptr<State> m_state;
};

LogUdpOutput::LogUdpOutput(const std::string& destination)
    : m_destinationText(destination), m_state(std::make_shared<State>())
{
    // Refused here, where the log set-up can catch it, not on the output's thread.
    const KtNet::HostAddr dest = ParseDestination(destination);
    // Made here first: the network thread's log node needs the root's lock, which this
    // thread may hold while it waits for the output's thread.
    m_net = KtNet::NetThread::Instance();

    iCore::ThreadRunnerFuncProfile profile;
    profile.m_selfStop = 0;
    profile.m_threadName = "log-udp-sock";
    profile.m_priority = Platform::Thread::LowPriority;
    profile.m_creationTimeoutMs = 0;
    profile.m_joinTimeoutMs = 0;
    profile.m_anyThreadWaits = false;
    std::shared_ptr<State> state = m_state;
    m_runner = std::make_unique<iCore::ThreadRunnerFunc>(
        profile, [this, dest, state](iCore::MsgThread& thread) { m_body = new Body(thread, dest, state); });
    if (m_state->m_bindFailed) {
        m_runner.reset();
        ESS_THROW_MSG(LogUdpDestinationError, L"UDP log output for '" + Wide(destination) + L"' cannot bind a socket");
    }
}

LogUdpOutput::~LogUdpOutput()
{
    if (!m_creator.Current()) ESS_HALT(L"LogUdpOutput released on another thread than its creator");
    if (KtLogV2::RootMutexHeldByThisThread()) ESS_HALT(L"LogUdpOutput destroyed under the log root's lock");
    // Records still queued, and sends already handed to the network thread, go out first,
    // within a short bound: a record written just before the release (often the last
    // words of the program) is not lost.
    if (m_body && !m_state->m_blocked.load()) {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> flushed = done->get_future();
        m_body->PostFlush(done);
        flushed.wait_for(std::chrono::milliseconds(ReleaseFlushMs));
    }
    m_runner.reset();  // stops the thread, which deletes the body and its socket
}

void LogUdpOutput::Write(const std::wstring& text)
{
    if (!m_state->m_enabled.load() || m_state->m_blocked.load()) return;
    if (m_state->m_queued.fetch_add(1) >= MaxQueuedTexts) {
        m_state->m_queued.fetch_sub(1);
        m_state->m_dropped.fetch_add(1);
        return;
    }
    m_body->Post(text);
}

std::wstring LogUdpOutput::Describe()
{
    std::wstring text = Wide(m_destinationText) + (m_state->m_enabled.load() ? L" enabled" : L" disabled") +
                        (m_state->m_blocked.load() ? L" blocked" : L" ok");
    if (const auto dropped = m_state->m_dropped.load()) text += L" dropped " + std::to_wstring(dropped);
    return text;
}

bool LogUdpOutput::SetEnabled(bool on) { return m_state->m_enabled.exchange(on); }

std::shared_ptr<LogUdpOutput> CreateUdpOutputFromConfig(const std::string& config)
{
    std::string address = config;
    bool enabled = true;
    const auto semi = config.find(';');
    if (semi != std::string::npos) {
        address = config.substr(0, semi);
        enabled = config.substr(semi + 1) != "off";
    }
    auto output = std::make_shared<LogUdpOutput>(address);
    if (!enabled) output->SetEnabled(false);
    return output;
}

void AddUdpDirection(LogDirections& dirs, const std::shared_ptr<LogUdpOutput>& output)
{
    dirs.Add({"udp", KtLogV2::CreateQuickFormatter(), output});
}

UdpDirectionShutdown::UdpDirectionShutdown(LogRoot& root, std::shared_ptr<LogUdpOutput> output)
    : m_root(root), m_output(std::move(output))
{
}

UdpDirectionShutdown::~UdpDirectionShutdown()
{
    m_root.ChangeDirections([](LogDirections& dirs) {
        auto it = dirs.Find("udp");
        if (it != dirs.m_items.end()) dirs.m_items.erase(it);
    });
    // The root released its references after its lock; the last one goes here.
    m_output.reset();
}

} // namespace KtNet
